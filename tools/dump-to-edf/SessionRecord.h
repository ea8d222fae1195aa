// SessionRecord.h: what a session record (docs/session-record.md) says about each dump file and
// the session: the file's rate, unit, time points, rate changes and form switches, and the
// events. Lines of kinds it does not know, and fields it does not know, are passed over; a line
// that is not JSON is passed over with a note.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dump2edf {

// A sample of a dump file and when it was taken.
struct RecordTimePoint {
  std::uint64_t sample = 0;               // counted from 0 at the file's open (fileOffset)
  std::uint64_t fileOffset = 0;           // the file's length in bytes at that open
  std::optional<std::int64_t> serverNs;   // the data server's clock, ns since 1970
  std::optional<std::int64_t> receiveNs;  // the dumper's clock
  std::string why;                        // "first", "gap", "resume", "rate"
  int connection = 0;                     // counted from 0 in the record
};

// A change that applies from a sample of the file on.
struct RecordChange {
  std::uint64_t count = 0;       // the file's samples before it, since the open
  std::uint64_t fileOffset = 0;  // the file's length in bytes at that open
  double rate = 0;               // a rate change: the new rate
  std::string form;              // a form switch: the new form, "text" or "binary"
};

// Everything the record says about one dump file, over every connection that wrote into it.
// Samples are counted from the open that the channel's `channel` line reports; a file appended to
// (a channel announced again, a second connection in the same second) begins that count at the
// file's length then, `file_offset` bytes.
struct RecordOpen {
  std::uint64_t fileOffset = 0;  // the file's length in bytes then
  double rate = 0;               // as announced
  std::string form;              // the form it was opened in
};

struct RecordFile {
  int id = -1;
  double rate = 0;                 // as first announced
  std::string form;                // the form it was first opened in
  std::vector<RecordOpen> opens;   // every open, in order
  std::vector<std::string> units;  // every unit given, in order
  std::vector<RecordTimePoint> times;
  std::vector<RecordChange> rateChanges;
  std::vector<RecordChange> formSwitches;
};

struct RecordEvent {
  std::optional<std::int64_t> serverNs;
  std::optional<std::int64_t> receiveNs;
  std::optional<std::int64_t> durationNs;
  std::optional<std::string> file;  // the dump file of the event's channel, when it has one
  std::optional<int> id;            // the event's channel, or none: the whole session
  std::string text;
};

struct RecordConnection {
  std::string server;
  std::optional<int> localOffsetMin;
};

struct SessionRecord {
  std::vector<RecordConnection> connections;
  std::map<std::string, RecordFile> files;  // by the dump file's name, without directory
  std::vector<RecordEvent> events;
  std::vector<std::string> skipped;  // one note for each line passed over
};

// Reads a whole record.
SessionRecord ParseSessionRecord(std::string_view text);

// The record's file name for the connection stamp: "session-STAMP.jsonl".
std::string SessionRecordName(const std::string& stamp);

}  // namespace dump2edf
