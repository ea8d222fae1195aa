// LogText.h: the formatted lines of the event log, and the policy that keeps the log bounded.
//
// Each line is composed whole in a growing string: a channel name of any length is kept entire,
// and nothing is written into a fixed buffer. Numbers do not depend on the locale.
//
// Texts that come from outside (server and channel names, paths built from them, the server box)
// are written with each control character as a visible escape, so that no name can end a line
// early or write a line of its own: the log is the user's record of what happened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace dumper {

// The text with each control character (1 to 31, and 127) and each byte that the ANSI code page
// 1252 leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D; the log shows them as nothing) written as
// "\x" and two upper-case hex digits: CR becomes \x0D, LF \x0A, ESC \x1B. Every other byte is kept
// as it is, so a text without such bytes comes back unchanged.
std::string EscapeForLog(std::string_view text);

// The line builders below escape their name or path with EscapeForLog.
// "Channel Added: %d  %s  %0.1f\r\n"
std::string ChannelAddedLine(std::int32_t id, std::string_view name, double sampleRate);
// "Channel Removed: %d\r\n"
std::string ChannelRemovedLine(std::int32_t id);
// "Channel Name Changed: %d  %s\r\n"
std::string ChannelNameChangedLine(std::int32_t id, std::string_view name);
// "Channel Sample Rate Changed: %d  %0.1f\r\n"
std::string ChannelSampleRateChangedLine(std::int32_t id, double sampleRate);
// "Connection failed: 0x%08x\r\n": the HRESULT's 32 bits, so E_FAIL shows as 0x80004005. Always
// 31 characters.
std::string ConnectionFailedLine(std::int32_t hresult);
// "Opened file: <path>\r\n"
std::string OpenedFileLine(std::string_view path);
// "Error opening file: <path>\r\n"
std::string ErrorOpeningFileLine(std::string_view path);
// "Error writing file: <path>\r\n"
std::string ErrorWritingFileLine(std::string_view path);

// How large the log may grow. The defaults come from the rich edit control under Wine, which
// slows down sharply as its text grows (10,000 lines take about 1 s to fill, 30,000 lines about
// 47 s): a few thousand lines keep every append fast on Windows and on Wine alike, and the
// character cap bounds the memory when the lines are long (a channel name may be any length).
struct LogLimits {
  std::size_t maxChars = 256 * 1024;
  std::size_t maxLines = 4000;
  // A trim removes the oldest lines until at most this share of each cap remains, new line
  // included, so that the control (where deleting text is slow) is trimmed once per some
  // thousand lines rather than on every append. 100 trims to just under the caps.
  std::size_t keepPercent = 75;
};

// Size of a text as the log counts it: characters, and lines (line feeds, plus one for a last
// line without its line end). A line of the log ends in CR LF; a name holding line breaks spans
// several lines.
struct LogExtent {
  std::size_t chars;
  std::size_t lines;
};
LogExtent LogExtentOf(std::string_view text);

// True when appending a text of extent incoming to a log of extent current would pass a cap.
// Cheap, so that the log's text only needs to be read when a trim is due; the dialog may keep the
// extent itself (the control is read-only) or take it from the control.
bool LogNeedsTrim(LogExtent current, LogExtent incoming, const LogLimits& limits = {});

// How many characters to delete from the front of the log's text before appending incoming.
// Only whole lines go: the count always ends just after a line feed, or takes the whole text.
// 0 when no cap would be passed. Otherwise the oldest lines go until text and incoming together
// fit keepPercent of both caps; when incoming alone does not fit that share, the whole text goes
// and the new line is still appended whole (the newest line is never cut, even when it alone is
// longer than the cap). The count is in characters of the text, CR and LF one each.
std::size_t LogTrimLength(std::string_view text, std::string_view incoming,
                          const LogLimits& limits = {});

}  // namespace dumper
