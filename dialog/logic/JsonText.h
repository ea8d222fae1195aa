// JsonText.h: the pieces of the session record's lines: JSON strings, numbers and times, and one
// whole line of fields at a time.
//
//   AppendJsonString  a text as a JSON string, escaped, every character kept
//   FormatUtcMillis   nanoseconds since 1970 as "2026-12-25T08:11:56.123Z"
//   FormatHresult     an HRESULT as "0x80072746"
//   JsonLine          one object of fields on one line, ended by a line feed
//
// Texts come from outside (a server's names, units and event texts): they are written whole,
// whatever they hold, and always as valid JSON in UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dumper {

// Appends the text as a JSON string with its quotes. '"' and '\' are escaped with a backslash,
// the control characters 0 to 31 and 127 as \u00XX; valid UTF-8 is kept as it is. A byte that
// is not part of valid UTF-8 (a stray continuation byte, a cut sequence, an overlong form, a
// surrogate) becomes U+FFFD, so that the line stays readable JSON; nothing is dropped or cut.
void AppendJsonString(std::string& line, std::string_view text);

// The UTC time of ns nanoseconds since 1970-01-01 (negative: before it), to the millisecond,
// rounded down: "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string FormatUtcMillis(std::int64_t ns);

// "0x" and the HRESULT's 32 bits as eight lower-case hexadecimal digits.
std::string FormatHresult(std::int32_t hresult);

// One line of the record: {"rec":"<kind>","receive_ns":<ns>, ...fields...}\n. Fields are added
// in order; End gives the finished line.
class JsonLine {
 public:
  JsonLine(std::string_view kind, std::int64_t receiveNs);

  JsonLine& Text(std::string_view key, std::string_view value);
  // The text, or null when there is none.
  JsonLine& OptText(std::string_view key, const std::optional<std::string>& value);
  JsonLine& Int(std::string_view key, std::int64_t value);
  JsonLine& OptInt(std::string_view key, const std::optional<std::int64_t>& value);
  JsonLine& Unsigned(std::string_view key, std::uint64_t value);
  // A double in the shortest form that reads back exactly; null when it is not finite (JSON has
  // no infinity or not-a-number).
  JsonLine& Number(std::string_view key, double value);
  JsonLine& Null(std::string_view key);
  // A value already in JSON form (an object of counts).
  JsonLine& Raw(std::string_view key, std::string_view json);

  std::string End();

 private:
  void Key(std::string_view key);
  std::string m_line;
};

// Appends an unsigned decimal.
void AppendUnsigned(std::string& text, std::uint64_t value);

}  // namespace dumper
