/*
 * Each function formats into a fixed stack buffer and appends just the characters produced, so no
 * terminator is involved.
 */
#include "dialog/logic/NumberText.h"

#include <charconv>
#include <cmath>

namespace dumper {

void AppendDecimal(std::string& text, std::int32_t value) {
  char digits[16];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  text.append(digits, result.ptr);
}

void AppendFixed1(std::string& text, double value) {
  // std::to_chars may spell a NaN with a sign or a suffix, such as "-nan".
  if (std::isnan(value)) {
    text += "nan";
    return;
  }
  // Fixed notation of DBL_MAX has 309 digits before the point.
  char digits[320];
  const auto result =
      std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, 1);
  text.append(digits, result.ptr);
}

void AppendHex8(std::string& text, std::uint32_t value) {
  static const char kHexDigits[] = "0123456789abcdef";
  char digits[8];
  // Filled from the right, lowest four bits first: 0x1a gives "0000001a".
  for (int i = 7; i >= 0; --i) {
    digits[i] = kHexDigits[value & 0xFu];
    value >>= 4;
  }
  text.append(digits, sizeof digits);
}

}  // namespace dumper
