// Replays every checked-in corpus file under fuzz/corpus/NAME/ through the
// entry point of fuzz/NAME.cpp, compiled into this ordinary test binary, so
// that the fuzz targets' invariants (and every fault they once found, kept as
// a corpus file) hold in each build flavour. A broken invariant aborts with a
// message naming the corpus file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz_targets.h"  // generated: kFuzzTargets, one per fuzz/*.cpp

// Test names and messages show the target's name.
void PrintTo(const FuzzTarget& target, std::ostream* os) { *os << target.name; }

namespace {

std::vector<FuzzTarget> Targets() { return {std::begin(kFuzzTargets), std::end(kFuzzTargets)}; }

class CorpusReplay : public testing::TestWithParam<FuzzTarget> {};

TEST_P(CorpusReplay, EveryFileKeepsTheInvariants) {
  const FuzzTarget& target = GetParam();
  std::filesystem::path dir = std::filesystem::path(FUZZ_CORPUS_DIR) / target.name;
  ASSERT_TRUE(std::filesystem::is_directory(dir))
      << "no corpus for " << target.name << " in " << dir;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty()) << "empty corpus " << dir;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_TRUE(in.good() || in.eof()) << file;
    fuzz::replaying = file.string();
    target.entry(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  }
  fuzz::replaying.clear();
}

INSTANTIATE_TEST_SUITE_P(Fuzz, CorpusReplay, testing::ValuesIn(Targets()),
                         [](const testing::TestParamInfo<FuzzTarget>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
