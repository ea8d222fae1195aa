// JsonLine.h: one line of a JSON-lines file read into values: what the session record needs and
// no more. Integers keep all 64 bits (nanoseconds since 1970 do not fit a double exactly).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dump2edf {

struct JsonValue {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  bool boolean = false;
  double number = 0;
  std::optional<std::int64_t> integer;  // a number written without fraction or exponent
  std::string text;                     // a string, decoded to UTF-8
  std::vector<JsonValue> items;
  std::map<std::string, JsonValue> members;

  // The member of an object, or nullptr (also when this is not an object).
  const JsonValue* Member(const std::string& name) const;
  // The member as an integer, a number or a string; nothing when absent, null or of another kind.
  std::optional<std::int64_t> Integer(const std::string& name) const;
  std::optional<double> Number(const std::string& name) const;
  std::optional<std::string> Text(const std::string& name) const;
};

// The value that the whole line holds (surrounding white space allowed), or nothing with why set.
std::optional<JsonValue> ParseJsonLine(std::string_view line, std::string* why);

}  // namespace dump2edf
