/*
 * Reduces a requested permission mode to one of two canonical texts, with full access for anything
 * it does not recognise.
 */
#include "model/conversation.h"

#include <cctype>

namespace model {

std::string NormalizePermissionMode(std::string_view mode) {
  // Converting to unsigned char first keeps std::isspace away from negative char values.
  auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!mode.empty() && is_space(mode.front())) mode.remove_prefix(1);
  while (!mode.empty() && is_space(mode.back())) mode.remove_suffix(1);
  std::string upper(mode);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Empty or unknown text, a misspelling included, gives kFullAccess.
  return upper == kAutoEdit ? std::string(kAutoEdit) : std::string(kFullAccess);
}

}  // namespace model
