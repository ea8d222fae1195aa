// SessionRecord.cpp: reading a session record line by line.
#include "tools/dump-to-edf/SessionRecord.h"

#include <algorithm>
#include <cstdlib>

#include "tools/dump-to-edf/JsonLine.h"

namespace dump2edf {

namespace {

// Takes the record's lines in order, since the meaning of an id depends on the lines before it. A
// channel line ties an id to a dump file, a removed line or a channel line without a file unties
// it, and a connection line unties them all. Unit, time, rate, form and event lines find their
// file through that tie. Needed fields are checked before anything is stored, so a line answered
// with false leaves the record as it was.
class RecordReader {
 public:
  explicit RecordReader(SessionRecord& record) : r_(record) {}

  // One line's object; false when a field that its kind needs is missing.
  bool Take(const JsonValue& line) {
    const auto rec = line.Text("rec");
    if (!rec) return true;  // not a line of the record's kinds
    if (*rec == "connection") return Connection(line);
    if (*rec == "channel") return Channel(line);
    if (*rec == "removed") {
      const auto id = line.Integer("id");
      if (id) files_.erase(*id);
      return bool(id);
    }
    if (*rec == "form") return Form(line);
    if (*rec == "event") return Event(line);
    RecordFile* file = FileOf(line);
    if (*rec == "unit" || *rec == "time" || *rec == "rate") {
      // The two cases differ: a line without an id is reported as lacking a field, while an id
      // without a dump file is passed over silently. Both must return before file is dereferenced
      // below.
      if (!line.Integer("id")) return false;
      if (!file) return true;  // a channel without a dump file
    }
    if (*rec == "unit") return Unit(*file, line);
    if (*rec == "time") return Time(*file, line);
    if (*rec == "rate") return Rate(*file, line);
    return true;  // renames, play states, write errors, the end and kinds still to come
  }

 private:
  RecordFile* FileOf(const JsonValue& line) {
    const auto id = line.Integer("id");
    if (!id) return nullptr;
    const auto it = files_.find(*id);
    // Channel made this entry when it tied the id, so the lookup adds nothing new. Entries of a
    // map stay in place, so the pointer holds while others are added.
    return it == files_.end() ? nullptr : &r_.files[it->second.name];
  }

  // The length of the file, at its open, that the line's channel writes into now.
  std::uint64_t OffsetOf(const JsonValue& line) const {
    const auto it = files_.find(line.Integer("id").value_or(-1));
    return it == files_.end() ? 0 : it->second.offset;
  }

  bool Connection(const JsonValue& line) {
    RecordConnection c;
    c.server = line.Text("server").value_or("");
    if (const auto offset = line.Integer("local_offset_min")) c.localOffsetMin = int(*offset);
    r_.connections.push_back(c);
    // Ids hold for one connection. Without this, a time line could reach the file that the same id
    // had before. What was gathered in r_.files stays.
    files_.clear();
    return true;
  }

  bool Channel(const JsonValue& line) {
    const auto id = line.Integer("id");
    if (!id) return false;
    const auto file = line.Text("file");
    if (!file) {
      files_.erase(*id);
      return true;
    }
    // Asked before the next line, which creates the entry when it is absent. A file announced
    // again keeps its first rate and form, while each announcement adds an entry to opens.
    const bool known = r_.files.count(*file) > 0;
    RecordFile& f = r_.files[*file];
    f.id = int(*id);
    if (!known) {
      f.rate = line.Number("rate").value_or(0);
      f.form = line.Text("form").value_or("");
    }
    // A missing or negative offset counts as 0; converted as it is, -1 would become a huge
    // unsigned length.
    const std::uint64_t offset =
        std::uint64_t(std::max<std::int64_t>(0, line.Integer("file_offset").value_or(0)));
    f.opens.push_back({offset, line.Number("rate").value_or(0), line.Text("form").value_or("")});
    files_[*id] = {*file, offset};
    return true;
  }

  bool Unit(RecordFile& f, const JsonValue& line) {
    const auto unit = line.Text("unit");
    if (!unit) return false;
    f.units.push_back(*unit);
    return true;
  }

  bool Time(RecordFile& f, const JsonValue& line) {
    const auto sample = line.Integer("sample");
    if (!sample || *sample < 0) return false;
    RecordTimePoint t;
    t.sample = std::uint64_t(*sample);
    t.serverNs = line.Integer("server_ns");
    t.receiveNs = line.Integer("receive_ns");
    t.why = line.Text("why").value_or("");
    // The index of the latest connection, or -1 when no connection line has come yet.
    t.connection = int(r_.connections.size()) - 1;
    // The sample is counted from the latest open, so the offset of that open is stored with it;
    // without it, points of two opens of one file could not be told apart.
    t.fileOffset = OffsetOf(line);
    f.times.push_back(t);
    return true;
  }

  bool Rate(RecordFile& f, const JsonValue& line) {
    const auto rate = line.Number("rate");
    const auto count = line.Integer("count");
    if (!rate || !count || *count < 0) return false;
    f.rateChanges.push_back({std::uint64_t(*count), OffsetOf(line), *rate, ""});
    return true;
  }

  // One line can switch many channels: counts of {"3": 500, "4": 250} add a switch after 500
  // samples to the file of channel 3 and one after 250 to that of channel 4.
  bool Form(const JsonValue& line) {
    const auto form = line.Text("form");
    const JsonValue* counts = line.Member("counts");
    if (!form || !counts || counts->kind != JsonValue::kObject) return false;
    for (const auto& [idText, count] : counts->members) {
      char* end = nullptr;
      const long id = std::strtol(idText.c_str(), &end, 10);
      const auto it = files_.find(id);
      // strtol stops at the first character it cannot use, so "3x" leaves end at the x. An empty
      // key leaves end at its terminator and needs its own test. An unfit entry is passed over
      // alone; the rest of the line still counts.
      if (*end != '\0' || idText.empty() || !count.integer || it == files_.end()) continue;
      r_.files[it->second.name].formSwitches.push_back(
          {std::uint64_t(*count.integer), it->second.offset, 0, *form});
    }
    return true;
  }

  bool Event(const JsonValue& line) {
    RecordEvent e;
    const auto text = line.Text("text");
    // Text is the one field an event cannot do without. Missing times stay empty, and a missing id
    // leaves the event to the whole session.
    if (!text) return false;
    e.text = *text;
    e.serverNs = line.Integer("server_ns");
    e.receiveNs = line.Integer("receive_ns");
    e.durationNs = line.Integer("duration_ns");
    if (const auto id = line.Integer("id")) {
      e.id = int(*id);
      const auto it = files_.find(*id);
      // An event of a channel without a dump file keeps its id but names no file.
      if (it != files_.end()) e.file = it->second.name;
    }
    r_.events.push_back(e);
    return true;
  }

  SessionRecord& r_;
  struct Open {
    std::string name;
    std::uint64_t offset;
  };
  std::map<std::int64_t, Open> files_;  // the dump file of each channel id, this connection
};

}  // namespace

std::string SessionRecordName(const std::string& stamp) { return "session-" + stamp + ".jsonl"; }

SessionRecord ParseSessionRecord(std::string_view text) {
  SessionRecord record;
  RecordReader reader(record);
  std::size_t number = 0;
  while (!text.empty()) {
    // Blank lines are counted too, so the numbers in the notes match the lines of the file.
    ++number;
    const std::size_t lf = text.find('\n');
    // No line feed is left, so this is the last line. It is still used if it parses; the flag only
    // changes the note when it does not.
    const bool cut = lf == text.npos;
    const std::string_view line = text.substr(0, lf);
    // The empty view ends the loop after a last line without a line feed, where lf + 1 would wrap
    // to 0 and give the same text again.
    text = cut ? std::string_view() : text.substr(lf + 1);
    if (line.find_first_not_of(" \t\r") == line.npos) continue;
    std::string why;
    const auto value = ParseJsonLine(line, &why);
    const std::string where = "line " + std::to_string(number);
    if (!value) {
      // A bad line costs a note and nothing more: reading goes on with the next one.
      record.skipped.push_back(where + (cut ? " is cut (" : " is not JSON (") + why + ")");
    } else if (value->kind != JsonValue::kObject) {
      record.skipped.push_back(where + " is not a JSON object");
    } else if (!reader.Take(*value)) {
      record.skipped.push_back(where + " lacks a field that its kind needs");
    }
  }
  return record;
}

}  // namespace dump2edf
