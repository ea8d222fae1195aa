// DumpFileName.h: the names of the dump files and the connection stamp, as plain strings.
//
// A dump file lives at   <directory>,<id>-<name>-<rate>-<stamp>.txt
// for example            C:\Data\,3-EEG1-256.0-20240131_235959.txt
// or before any successful connection (empty stamp)   C:\Data\,3-EEG1-256.0-.txt
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace dumper {

// The most characters a dump path may have: its slot holds 260 bytes with the terminator.
constexpr std::size_t kMaxDumpPathChars = 259;
// Characters of a connection stamp, e.g. "20240131_235959".
constexpr std::size_t kConnectStampChars = 15;

// The directory part of every dump path: the output box's text with one backslash appended
// unless it already ends in one. Only the backslash counts: "C:\Data/" gives "C:\Data/\", and an
// empty box gives "\" (the root of the current drive).
std::string DumpDirectory(std::string_view outputBoxText);

// The whole path, as "%s,%d-%s-%0.1lf-%s.txt" makes it of directory, id, name, rate and stamp,
// in a string that grows as needed (the rate always with a decimal point, whatever the locale).
// directory is what DumpDirectory gave; stamp is empty before the first successful connection.
std::string ComposeDumpPath(std::string_view directory, std::int32_t id, std::string_view name,
                            double sampleRate, std::string_view stamp);

// True when the path fits its 260-byte slot: at most kMaxDumpPathChars characters. A path that
// does not fit is refused whole, never cut.
bool DumpPathFits(std::string_view path);

// True when a channel name may become part of a file name. Refused: the separators \ and /, the
// characters Windows forbids in a file name (< > : " | ? *) and the control characters 1 to 31.
// A colon would otherwise open an alternate stream of another file, and a separator would put the
// file into another directory. An empty name is accepted.
bool IsChannelNameUsableInPath(std::string_view name);

// The connection stamp "%04d%02d%02d_%02d%02d%02d" of a local time: fifteen characters for every
// calendar time (years 0 to 9999).
std::string FormatConnectStamp(int year, int month, int day, int hour, int minute, int second);

}  // namespace dumper
