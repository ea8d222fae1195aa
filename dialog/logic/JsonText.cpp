/*
 * Writes JSON objects one per line by appending straight to a growing string, together with the
 * text forms of times and HRESULTs. The JsonLine constructor writes the opening brace and the
 * first two fields, so Key can put a comma before each later field without tracking whether it is
 * the first. The field methods write their key through Key, then the value, and return the object
 * for chaining. End closes the object and gives the string away, so it has to be the last call.
 * Repeated keys are not detected.
 */
#include "dialog/logic/JsonText.h"

#include <charconv>
#include <cmath>

#include "dialog/logic/NumberText.h"
#include "protocol/NameRules.h"

namespace dumper {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

void AppendTwoDigits(std::string& text, unsigned value) {
  text.push_back(static_cast<char>('0' + value / 10 % 10));
  text.push_back(static_cast<char>('0' + value % 10));
}

}  // namespace

void AppendJsonString(std::string& line, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  line.push_back('"');
  while (!text.empty()) {
    const unsigned char c = static_cast<unsigned char>(text[0]);
    std::size_t n = 1;
    if (c == '"' || c == '\\') {
      line.push_back('\\');
      line.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7F) {
      const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      line.append(escape, sizeof escape);
    } else if (c < 0x80) {
      line.push_back(static_cast<char>(c));
    } else if ((n = protocol::Utf8SequenceLength(text)) != 0) {
      line.append(text.substr(0, n));
    } else {
      // The failed length test left n at 0, and removing 0 bytes would loop forever. Stepping by
      // one byte gives each refused byte its own replacement and lets decoding resume at the next
      // byte.
      n = 1;
      line.append(kReplacement);
    }
    text.remove_prefix(n);
  }
  line.push_back('"');
}

std::string FormatUtcMillis(std::int64_t ns) {
  // Floor division, so that times before 1970 count back from their day's start.
  constexpr std::int64_t kNsPerMs = 1000000, kMsPerDay = 86400000;
  // Integer division truncates toward zero, so a negative remainder takes one more off. For ns =
  // -1 both ms and days become -1, and ms then turns into 86399999: 1969-12-31T23:59:59.999Z.
  std::int64_t ms = ns / kNsPerMs - (ns % kNsPerMs < 0 ? 1 : 0);
  std::int64_t days = ms / kMsPerDay - (ms % kMsPerDay < 0 ? 1 : 0);
  ms -= days * kMsPerDay;
  // The civil date of a day count (days since 1970-01-01), in eras of 400 years.
  days += 719468;
  // Days now count from 1 March of year 0. Starting years in March puts the leap day at the end of
  // its year, so month lengths need no leap case. Subtracting 146096 first makes the division
  // round down for negative counts.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0. For 1970-01-01, era is 4, yoe 369 and doy 306, which gives mp
  // 10, day 1 and month 1.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  // January and February still belong to the year that began the previous March, hence the extra
  // 1: 369 + 1600 + 1 = 1970.
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);

  std::string text;
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, year);
  const std::string_view yearText(digits, static_cast<std::size_t>(result.ptr - digits));
  if (year >= 0 && yearText.size() < 4) text.append(4 - yearText.size(), '0');
  text.append(yearText);
  text.push_back('-');
  AppendTwoDigits(text, month);
  text.push_back('-');
  AppendTwoDigits(text, day);
  text.push_back('T');
  const unsigned msOfDay = static_cast<unsigned>(ms);
  AppendTwoDigits(text, msOfDay / 3600000);
  text.push_back(':');
  AppendTwoDigits(text, msOfDay / 60000 % 60);
  text.push_back(':');
  AppendTwoDigits(text, msOfDay / 1000 % 60);
  text.push_back('.');
  text.push_back(static_cast<char>('0' + msOfDay / 100 % 10));
  AppendTwoDigits(text, msOfDay % 100);
  text.push_back('Z');
  return text;
}

std::string FormatHresult(std::int32_t hresult) {
  std::string text = "0x";
  // The cast keeps the bit pattern of a negative value: -2147467259 becomes 0x80004005.
  AppendHex8(text, static_cast<std::uint32_t>(hresult));
  return text;
}

void AppendUnsigned(std::string& text, std::uint64_t value) {
  // The largest 64-bit value has 20 digits, so the conversion cannot run out of room and its error
  // code needs no check.
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  text.append(digits, result.ptr);
}

JsonLine::JsonLine(std::string_view kind, std::int64_t receiveNs) {
  m_line = "{\"rec\":";
  AppendJsonString(m_line, kind);
  Int("receive_ns", receiveNs);
}

void JsonLine::Key(std::string_view key) {
  m_line.push_back(',');
  AppendJsonString(m_line, key);
  m_line.push_back(':');
}

JsonLine& JsonLine::Text(std::string_view key, std::string_view value) {
  Key(key);
  AppendJsonString(m_line, value);
  return *this;
}

JsonLine& JsonLine::OptText(std::string_view key, const std::optional<std::string>& value) {
  // A missing value still writes its key, so the field is present in the line either way.
  return value ? Text(key, std::string_view(*value)) : Null(key);
}

JsonLine& JsonLine::Int(std::string_view key, std::int64_t value) {
  Key(key);
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  m_line.append(digits, result.ptr);
  return *this;
}

JsonLine& JsonLine::OptInt(std::string_view key, const std::optional<std::int64_t>& value) {
  return value ? Int(key, *value) : Null(key);
}

JsonLine& JsonLine::Unsigned(std::string_view key, std::uint64_t value) {
  Key(key);
  AppendUnsigned(m_line, value);
  return *this;
}

JsonLine& JsonLine::Number(std::string_view key, double value) {
  // This test must precede Key, since Null writes the key itself and it would otherwise appear
  // twice.
  if (!std::isfinite(value)) return Null(key);
  Key(key);
  // The shortest round-trip form of a double needs at most 24 characters, as in
  // -1.7976931348623157e+308.
  char digits[40];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  m_line.append(digits, result.ptr);
  return *this;
}

JsonLine& JsonLine::Null(std::string_view key) {
  Key(key);
  m_line.append("null");
  return *this;
}

JsonLine& JsonLine::Raw(std::string_view key, std::string_view json) {
  Key(key);
  // Nothing is checked or escaped here: the caller must pass one complete JSON value, without a
  // line feed that would split the record.
  m_line.append(json);
  return *this;
}

std::string JsonLine::End() {
  m_line.append("}\n");
  // A member is not moved implicitly on return, so std::move avoids a copy; it also leaves the
  // object without a usable line.
  return std::move(m_line);
}

}  // namespace dumper
