// What an Error keeps when it is wrapped, joined or flagged: the text, the
// detail As<D>() finds, and the flags callers decide by.
#include "toolkit/error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using toolkit::Error;

namespace {

struct Verdict : toolkit::ErrorDetail {
  int code = 0;
};

Error WithVerdict(std::string text, int code, unsigned flags) {
  auto detail = std::make_shared<Verdict>();
  detail->code = code;
  return Error::WithDetail(std::move(text), detail, flags);
}

}  // namespace

TEST(ErrorTest, FlagsSurviveWrappingJoiningAndFlagging) {
  const Error refused = WithVerdict("refused", 7, Error::kRefused);
  const Error offline("offline", Error::kRetryable);
  struct Case {
    const char* name;
    Error err;
    std::string text;
    unsigned flags;
    int verdict;  // 0: no Verdict found
  } cases[] = {
      {"plain", Error("plain"), "plain", 0, 0},
      {"detail with flags", refused, "refused", Error::kRefused, 7},
      {"wrapped", Error::Wrap("poll: ", refused), "poll: refused", Error::kRefused, 7},
      {"wrapped twice", Error::Wrap("a: ", Error::Wrap("b: ", offline)), "a: b: offline",
       Error::kRetryable, 0},
      {"joined", Error::Join(offline, refused), "offline\nrefused",
       Error::kRetryable | Error::kRefused, 7},
      {"flags added", refused.WithFlags(Error::kAuthentication | Error::kRetryable), "refused",
       Error::kRefused | Error::kAuthentication | Error::kRetryable, 7},
      {"flags added to a wrap", Error::Wrap("x: ", Error("y")).WithFlags(Error::kRetryable), "x: y",
       Error::kRetryable, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.message(), c.text);
    EXPECT_EQ(c.err.flags(), c.flags);
    EXPECT_EQ(c.err.Has(Error::kAuthentication), (c.flags & Error::kAuthentication) != 0);
    EXPECT_EQ(c.err.Has(Error::kRetryable), (c.flags & Error::kRetryable) != 0);
    EXPECT_EQ(c.err.Has(Error::kRefused), (c.flags & Error::kRefused) != 0);
    const Verdict* verdict = c.err.As<Verdict>();
    EXPECT_EQ(verdict != nullptr ? verdict->code : 0, c.verdict);
  }
}

// Flagging makes a new error: the original, which other holders may compare
// by identity, is left as it was.
TEST(ErrorTest, WithFlagsLeavesTheOriginalAlone) {
  const Error original("boom");
  const Error flagged = original.WithFlags(Error::kRetryable);
  EXPECT_EQ(original.flags(), 0u);
  EXPECT_FALSE(flagged.Same(original));
  EXPECT_TRUE(original.Same(Error(original)));
}
