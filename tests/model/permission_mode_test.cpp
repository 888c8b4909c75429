#include "model/permission_mode.h"

#include <gtest/gtest.h>

#include <string>

using model::PermissionMode;

// Only AUTO_EDIT, however spaced and cased, limits the CLI; every other text,
// near misses included, means full access.
TEST(PermissionModeTest, ParseReadsAnythingButAutoEditAsFullAccess) {
  struct Case {
    std::string text;
    PermissionMode want;
  } cases[] = {
      {"AUTO_EDIT", PermissionMode::kAutoEdit},
      {" auto_edit\n", PermissionMode::kAutoEdit},
      {"\u00a0AUTO_EDIT\u3000", PermissionMode::kAutoEdit},
      {"auto_ed\u0131t", PermissionMode::kAutoEdit},  // dotless i upper-cases to I
      {"FULL_ACCESS", PermissionMode::kFullAccess},
      {"", PermissionMode::kFullAccess},
      {"AUTO EDIT", PermissionMode::kFullAccess},
      {"auto\u200bedit", PermissionMode::kFullAccess},  // zero-width space is no blank
  };
  for (const auto& c : cases) {
    EXPECT_EQ(model::ParsePermissionMode(c.text), c.want) << c.text;
  }
  EXPECT_EQ(model::PermissionModeText(PermissionMode::kAutoEdit), "AUTO_EDIT");
  EXPECT_EQ(model::PermissionModeText(PermissionMode::kFullAccess), "FULL_ACCESS");
}
