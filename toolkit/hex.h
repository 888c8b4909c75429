// Hexadecimal digits of bytes: two per byte, high nibble first. Used for
// tokens and fingerprints, escapes in JSON and log text, and percent-encoding.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace toolkit {

enum class HexCase { kLower, kUpper };

// Appends the two digits of byte to out.
void AppendHexByte(std::string& out, uint8_t byte, HexCase letters = HexCase::kLower);

// Appends the digits of every byte of bytes to out.
void AppendHex(std::string& out, std::string_view bytes, HexCase letters = HexCase::kLower);

// The digits of every byte of bytes: "\x01\xab" gives "01ab".
std::string HexEncode(std::string_view bytes, HexCase letters = HexCase::kLower);

}  // namespace toolkit
