#pragma once

// Where this build keeps what the tests read and start. The values come from
// a source that CMake writes for each test binary, not from -D flags on every
// test source, so that the test sources compile alike in every clone and a
// compiler cache can share them. CMake includes this header in every test
// source.
namespace testutil {
extern const char* const kFixturesDir;
extern const char* const kAgentBinary;
extern const char* const kLocalControllerBinary;
extern const char* const kFuzzCorpusDir;
}  // namespace testutil

#define TEST_FIXTURES_DIR (::testutil::kFixturesDir)
#define AGENT_BINARY (::testutil::kAgentBinary)
#define LOCAL_CONTROLLER_BINARY (::testutil::kLocalControllerBinary)
#define FUZZ_CORPUS_DIR (::testutil::kFuzzCorpusDir)
