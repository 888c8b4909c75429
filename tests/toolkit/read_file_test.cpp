/*
 * Tests ReadFile and ReadAll against an 8-byte ReadLimit, with files made in a temporary directory
 * owned by the fixture. Each error message names the failing step ("open" or "read") and the path
 * or name, then gives the reason.
 */
#include "toolkit/read_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/temp_dir.h"
#include "toolkit/fd.h"

namespace {

// The limit's text becomes the reason after "read <path>: ". Exactly 8 bytes is accepted, and a
// ninth byte fails the read.
constexpr toolkit::ReadLimit kLimit{8, "too large for the test"};

class ReadFileTest : public ::testing::Test {
 protected:
  testutil::TempDir dir_;
};

TEST_F(ReadFileTest, WholeFilesUpToTheLimit) {
  struct Case {
    const char* name;
    std::string content;
    bool ok;
  } cases[] = {
      {"empty", "", true},
      {"short", "abc", true},
      {"exactly the limit", "12345678", true},
      {"one byte over", "123456789", false},
      {"far over", std::string(200000, 'x'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_.Write("f", c.content);
    auto got = toolkit::ReadFile(path, kLimit);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.content);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "read " + path + ": too large for the test");
    }
  }
}

TEST_F(ReadFileTest, OpenAndReadFailuresNameThePath) {
  std::string missing = dir_.Path("missing");
  auto got = toolkit::ReadFile(missing, kLimit);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "open " + missing + ": No such file or directory");

  // A directory opens without error but fails on reading with EISDIR, so its message says "read",
  // not "open".
  std::string sub = dir_.Make("sub");
  got = toolkit::ReadFile(sub, kLimit);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "read " + sub + ": Is a directory");
}

// Opening a FIFO nobody writes to must not hang the caller.
TEST_F(ReadFileTest, FifoWithoutWriterReadsAsEmpty) {
  std::string fifo = dir_.Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The result is a success with empty content, not an error.
  auto got = toolkit::ReadFile(fifo, kLimit);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "");
}

// ReadAll reads from where the caller's descriptor stands and leaves it open.
TEST_F(ReadFileTest, ReadAllLeavesTheDescriptorToItsOwner) {
  std::string path = dir_.Write("f", "header:body");
  toolkit::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  // Seeking past the 7 bytes of "header:" shows that ReadAll starts at the descriptor's current
  // offset and does not rewind.
  ASSERT_EQ(::lseek(fd.get(), 7, SEEK_SET), 7);
  auto got = toolkit::ReadAll(fd.get(), "named", kLimit);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "body");
  // F_GETFD succeeds only on an open descriptor, so this checks both that ReadAll left fd open and
  // that its close-on-exec flag is unchanged.
  EXPECT_EQ(::fcntl(fd.get(), F_GETFD), FD_CLOEXEC);
}

}  // namespace
