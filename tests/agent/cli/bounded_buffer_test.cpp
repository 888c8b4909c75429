/*
 * Checks that BoundedBuffer keeps only its first bytes up to its limit while Write still reports
 * every byte taken, and that BoundedEmitterWriter passes on just the part of each write that was
 * kept.
 */
#include "agent/cli/bounded_buffer.h"

#include <gtest/gtest.h>

namespace agent {
namespace {

TEST(BoundedBufferTest, KeepsFirstBytesAndReportsFullLength) {
  BoundedBuffer buffer(10);
  EXPECT_EQ(buffer.String(), "");
  EXPECT_EQ(buffer.Write("abcdef"), 6u);
  EXPECT_EQ(buffer.Write("ghijkl"), 6u);
  EXPECT_EQ(buffer.String(), "abcdefghij");
  EXPECT_EQ(buffer.Write("more"), 4u);
  EXPECT_EQ(buffer.String(), "abcdefghij");
}

TEST(BoundedBufferTest, EmitterWriterStreamsExactlyWhatIsKept) {
  BoundedBuffer buffer(10);
  std::vector<std::string> streamed;
  BoundedEmitterWriter writer(buffer, [&](std::string_view d) { streamed.emplace_back(d); });
  EXPECT_EQ(writer.Write("abcdef"), 6u);
  EXPECT_EQ(writer.Write("ghijkl"), 6u);
  EXPECT_EQ(writer.Write("mnop"), 4u);
  // The second six-byte write is cut to the 4 bytes left of the 10, and the third, arriving once
  // full, emits nothing.
  EXPECT_EQ(streamed, (std::vector<std::string>{"abcdef", "ghij"}));
  EXPECT_EQ(buffer.String(), "abcdefghij");

  BoundedBuffer quiet(3);
  BoundedEmitterWriter no_emitter(quiet, nullptr);
  EXPECT_EQ(no_emitter.Write("abcd"), 4u);
  EXPECT_EQ(quiet.String(), "abc");
}

}  // namespace
}  // namespace agent
