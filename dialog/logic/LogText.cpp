/*
 * Composes the event log's lines and works out how much old text must go before a new line is
 * added. The line builders pass names and paths through AppendEscaped and finish with the same
 * line end, which keeps each entry on one line. For trimming, LogExtentOf measures a text,
 * LogNeedsTrim compares the sums with the caps, and LogTrimLength searches the old text for a cut
 * after a line feed. The log itself is not held or changed here: the caller deletes the returned
 * count from the front, then appends.
 */
#include "dialog/logic/LogText.h"

#include <algorithm>

#include "dialog/logic/NumberText.h"

namespace dumper {

namespace {

constexpr std::string_view kLineEnd = "\r\n";

// Control characters could end a line; the five bytes that code page 1252 leaves undefined show
// as nothing, so two names that differ only there would look alike.
bool IsEscaped(unsigned char c) {
  return (c >= 1 && c <= 31) || c == 127 || c == 0x81 || c == 0x8D || c == 0x8F || c == 0x90 ||
         c == 0x9D;
}

void AppendEscaped(std::string& line, std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    // Unsigned, so that the shift below gives a table index from 0 to 15 for bytes above 0x7F as
    // well.
    const unsigned char c = static_cast<unsigned char>(ch);
    if (!IsEscaped(c)) {
      line.push_back(ch);
      continue;
    }
    const char escape[] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
    line.append(escape, sizeof escape);
  }
}

std::string PrefixedPathLine(std::string_view prefix, std::string_view path) {
  std::string line;
  // The path is counted unescaped; each escaped byte grows to four characters, and the string then
  // simply reallocates.
  line.reserve(prefix.size() + path.size() + kLineEnd.size());
  line.append(prefix);
  AppendEscaped(line, path);
  line.append(kLineEnd);
  return line;
}

// percent (at most 100) of amount, rounded down, without overflow for any amount.
std::size_t PercentOf(std::size_t amount, std::size_t percent) {
  percent = std::min<std::size_t>(percent, 100);
  // Whole hundreds and remainder are scaled apart, so amount * percent is never formed. For 262144
  // at 75 percent: 2621 * 75 + 44 * 75 / 100 = 196575 + 33 = 196608.
  return amount / 100 * percent + amount % 100 * percent / 100;
}

}  // namespace

std::string EscapeForLog(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  AppendEscaped(escaped, text);
  return escaped;
}

std::string ChannelAddedLine(std::int32_t id, std::string_view name, double sampleRate) {
  std::string line = "Channel Added: ";
  AppendDecimal(line, id);
  line.append("  ");
  // Only the name can carry control characters; the numbers and fixed text around it need no
  // escaping.
  AppendEscaped(line, name);
  line.append("  ");
  AppendFixed1(line, sampleRate);
  line.append(kLineEnd);
  return line;
}

std::string ChannelRemovedLine(std::int32_t id) {
  std::string line = "Channel Removed: ";
  AppendDecimal(line, id);
  line.append(kLineEnd);
  return line;
}

std::string ChannelNameChangedLine(std::int32_t id, std::string_view name) {
  std::string line = "Channel Name Changed: ";
  AppendDecimal(line, id);
  line.append("  ");
  AppendEscaped(line, name);
  line.append(kLineEnd);
  return line;
}

std::string ChannelSampleRateChangedLine(std::int32_t id, double sampleRate) {
  std::string line = "Channel Sample Rate Changed: ";
  AppendDecimal(line, id);
  line.append("  ");
  AppendFixed1(line, sampleRate);
  line.append(kLineEnd);
  return line;
}

std::string ConnectionFailedLine(std::int32_t hresult) {
  std::string line = "Connection failed: 0x";
  AppendHex8(line, static_cast<std::uint32_t>(hresult));
  line.append(kLineEnd);
  return line;
}

std::string OpenedFileLine(std::string_view path) {
  return PrefixedPathLine("Opened file: ", path);
}

std::string ErrorOpeningFileLine(std::string_view path) {
  return PrefixedPathLine("Error opening file: ", path);
}

std::string ErrorWritingFileLine(std::string_view path) {
  return PrefixedPathLine("Error writing file: ", path);
}

LogExtent LogExtentOf(std::string_view text) {
  std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  // A last line without its line feed counts too: "a\r\nb" is 4 characters and 2 lines, while an
  // empty text has 0 lines.
  if (!text.empty() && text.back() != '\n') ++lines;
  return LogExtent{text.size(), lines};
}

bool LogNeedsTrim(LogExtent current, LogExtent incoming, const LogLimits& limits) {
  // Reaching a cap exactly is allowed: with the default limits, 3999 lines plus one need no trim,
  // 4000 plus one do.
  return current.chars + incoming.chars > limits.maxChars ||
         current.lines + incoming.lines > limits.maxLines;
}

std::size_t LogTrimLength(std::string_view text, std::string_view incoming,
                          const LogLimits& limits) {
  const LogExtent current = LogExtentOf(text);
  const LogExtent added = LogExtentOf(incoming);
  if (!LogNeedsTrim(current, added, limits)) return 0;

  const std::size_t keepChars = PercentOf(limits.maxChars, limits.keepPercent);
  const std::size_t keepLines = PercentOf(limits.maxLines, limits.keepPercent);
  // Besides handling an oversized new line, this return guarantees that the unsigned subtractions
  // below cannot wrap around.
  if (added.chars > keepChars || added.lines > keepLines) return text.size();

  // The old text may keep this much beside the new line; the cut must reach both marks.
  const std::size_t charsLeft = keepChars - added.chars;
  const std::size_t linesLeft = keepLines - added.lines;
  // Zero means that this mark is already met. With the default limits, 4000 old lines and one new
  // one give keepLines 3000, linesLeft 2999 and minLinesCut 1001.
  const std::size_t minCut = current.chars > charsLeft ? current.chars - charsLeft : 0;
  const std::size_t minLinesCut = current.lines > linesLeft ? current.lines - linesLeft : 0;

  std::size_t linesCut = 0;
  // Walks the line feeds from the oldest on and stops at the first one that satisfies both marks,
  // so no more lines go than needed. In the example that is the 1001st line feed, or a later one
  // if the character mark lies further on.
  for (std::size_t pos = text.find('\n'); pos != std::string_view::npos;
       pos = text.find('\n', pos + 1)) {
    ++linesCut;
    const std::size_t cut = pos + 1;
    if (cut >= minCut && linesCut >= minLinesCut) return cut;
  }
  // Reached when the last line has no line feed and the cut would have to go into it; that line is
  // then dropped whole.
  return text.size();
}

}  // namespace dumper
