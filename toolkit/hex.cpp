/*
 * Writes two hex digits per byte, high nibble first, from a 16-character table picked by case.
 * AppendHex reserves room once, and HexEncode starts from an empty string.
 */
#include "toolkit/hex.h"

namespace toolkit {

void AppendHexByte(std::string& out, uint8_t byte, HexCase letters) {
  const char* digits = letters == HexCase::kUpper ? "0123456789ABCDEF" : "0123456789abcdef";
  out += digits[byte >> 4];
  out += digits[byte & 0xF];
}

void AppendHex(std::string& out, std::string_view bytes, HexCase letters) {
  out.reserve(out.size() + 2 * bytes.size());
  for (char c : bytes) AppendHexByte(out, static_cast<uint8_t>(c), letters);
}

std::string HexEncode(std::string_view bytes, HexCase letters) {
  std::string out;
  AppendHex(out, bytes, letters);
  return out;
}

}  // namespace toolkit
