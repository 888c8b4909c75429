/*
 * Checks that model::ParseCliType trims surrounding whitespace, Unicode blanks included, and folds
 * letter case, and that it returns no value for empty, unknown or internally spaced names.
 */
#include "model/cli_type.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using model::CliType;

TEST(CliTypeTest, ParseTrimsAndFoldsCase) {
  struct Case {
    std::string text;
    std::optional<CliType> want;
  } cases[] = {
      {"CODEX", CliType::kCodex},   {" codex\n", CliType::kCodex},
      {"Claude", CliType::kClaude}, {"\u3000claude\u00a0", CliType::kClaude},
      {"", std::nullopt},           {"GEMINI", std::nullopt},
      {"CO DEX", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(model::ParseCliType(c.text), c.want) << c.text;
}

}  // namespace
