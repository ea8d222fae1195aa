/*
 * Joins the output box's text, a channel's id, name and rate, and a connection stamp into the path
 * of a text file, by string appends alone. What DumpDirectory and FormatConnectStamp return serves
 * as the first and last argument of ComposeDumpPath, which checks nothing itself. The name
 * therefore goes through IsChannelNameUsableInPath and the finished path through DumpPathFits as
 * separate calls. No state is kept between calls.
 */
#include "dialog/logic/DumpFileName.h"

#include <charconv>

#include "dialog/logic/NumberText.h"

namespace dumper {

std::string DumpDirectory(std::string_view outputBoxText) {
  std::string directory(outputBoxText);
  // The empty test has to come first, because back() on an empty string is undefined.
  if (directory.empty() || directory.back() != '\\') directory += '\\';
  return directory;
}

std::string ComposeDumpPath(std::string_view directory, std::int32_t id, std::string_view name,
                            double sampleRate, std::string_view stamp) {
  std::string path;
  // Separators and extension take 8 of the 32 and the id at most 11, leaving 13 for the rate; a
  // longer rate only costs a reallocation.
  path.reserve(directory.size() + name.size() + stamp.size() + 32);
  path.append(directory);
  path += ',';
  AppendDecimal(path, id);
  path += '-';
  path.append(name);
  path += '-';
  AppendFixed1(path, sampleRate);
  path += '-';
  path.append(stamp);
  path += ".txt";
  return path;
}

bool DumpPathFits(std::string_view path) { return path.size() <= kMaxDumpPathChars; }

bool IsChannelNameUsableInPath(std::string_view name) {
  for (const char c : name) {
    // Where char is signed, bytes from 0x80 up would be negative; they pass this range test, so
    // non-ASCII names are accepted.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 1 && byte <= 31) return false;
    switch (c) {
      case '\\':
      case '/':
      case '<':
      case '>':
      case ':':
      case '"':
      case '|':
      case '?':
      case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

namespace {

// "%0Nd": at least width characters, zeros between the sign and the digits.
void AppendZeroPadded(std::string& text, int value, std::size_t width) {
  char digits[16];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  std::string_view formatted(digits, static_cast<std::size_t>(result.ptr - digits));
  if (!formatted.empty() && formatted.front() == '-') {
    text += '-';
    formatted.remove_prefix(1);
    // The sign uses up one place of the width, as in printf: -5 at width 4 gives -005.
    if (width > 0) --width;
  }
  if (formatted.size() < width) text.append(width - formatted.size(), '0');
  text.append(formatted);
}

}  // namespace

std::string FormatConnectStamp(int year, int month, int day, int hour, int minute, int second) {
  std::string stamp;
  stamp.reserve(kConnectStampChars);
  AppendZeroPadded(stamp, year, 4);
  AppendZeroPadded(stamp, month, 2);
  AppendZeroPadded(stamp, day, 2);
  stamp += '_';
  AppendZeroPadded(stamp, hour, 2);
  AppendZeroPadded(stamp, minute, 2);
  AppendZeroPadded(stamp, second, 2);
  return stamp;
}

}  // namespace dumper
