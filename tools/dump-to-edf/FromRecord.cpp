// FromRecord.cpp: the session record's rates, units, changes, times and events for the export.
#include "tools/dump-to-edf/FromRecord.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tools/dump-to-edf/DumpSamples.h"

namespace fs = std::filesystem;

namespace dump2edf {

namespace {

// Lines passed over are named up to this many, then counted.
constexpr std::size_t kSkippedNamed = 5;

std::string RateText(double rate) {
  std::ostringstream s;
  // Ten significant digits instead of a stream's usual six, which would show 1234.5678 as 1234.57;
  // a whole rate still prints plainly, as 250.
  s.precision(10);
  s << rate;
  return s.str();
}

// The byte of the file at which sample n begins.
std::uint64_t ByteOfSample(const Channel& c, std::uint64_t n) {
  if (c.form == Form::Binary) return n * 8;
  const char* data = c.file->data();
  const char* end = data + c.file->size();
  std::uint64_t at = 0;
  double ignored;
  // Text lines differ in length, so the position is found by walking n lines from the start: after
  // "1.5" and "-2", with their newlines, sample 2 begins at byte 4 + 3 = 7. The cost grows with n,
  // which is bearable because the callers are about to fail.
  for (std::uint64_t k = 0; k < n; ++k) {
    const std::size_t line = ParseTextLine(data + at, end, &ignored);
    if (line == 0) break;
    at += line;
  }
  return at;
}

std::string FileNameOf(const std::string& path) { return fs::path(path).filename().string(); }

// The samples that the file holds before byte offset: where the samples of an open of the file
// at that length begin.
std::uint64_t SamplesBefore(const Channel& c, std::uint64_t offset) {
  // The offset comes from the record and may lie past the end of the file, for instance after it
  // was cut; the clamp keeps the count inside the mapping.
  const std::size_t end = std::size_t(std::min<std::uint64_t>(offset, c.file->size()));
  if (c.form == Form::Binary) return end / 8;
  // One line holds one sample, so the newlines before the offset count the complete ones.
  return std::uint64_t(std::count(c.file->data(), c.file->data() + end, '\n'));
}

// The sample of the file that a count since an open stands for; bases caches each open's.
std::uint64_t InFile(const Channel& c, std::uint64_t offset, std::uint64_t count,
                     std::map<std::uint64_t, std::uint64_t>& bases) {
  // For a text file each base means counting newlines from the start of the file, and many changes
  // or time points share an open, so it is worked out once per offset. The cache holds for one
  // channel; callers keep a separate map for each. In a binary file an open at byte 8000 has base
  // 1000, and count 5 since then is sample 1005.
  const auto known = bases.find(offset);
  const std::uint64_t base =
      known != bases.end() ? known->second : (bases[offset] = SamplesBefore(c, offset));
  return base + count;
}

}  // namespace

std::optional<SessionRecord> LoadSessionRecord(const std::string& directory,
                                               const std::string& stamp, std::ostream& notes) {
  // Without a stamp there is no record name to look for.
  if (stamp.empty()) return std::nullopt;
  const fs::path path = fs::path(directory) / SessionRecordName(stamp);
  std::error_code ec;
  // With the error code the test does not throw; a directory that cannot be examined counts as
  // having no record, and the export goes on without one.
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // A record that exists but does not open costs a note, not the export.
  if (!in) {
    notes << "note: cannot read the session record " << path.string()
          << "; converted as without one\n";
    return std::nullopt;
  }
  SessionRecord record = ParseSessionRecord(text.str());
  // With 8 lines skipped, five are named here and the note below counts the other 3.
  for (std::size_t i = 0; i < record.skipped.size() && i < kSkippedNamed; ++i) {
    notes << "note: session record " << path.string() << ": " << record.skipped[i]
          << "; passed over\n";
  }
  if (record.skipped.size() > kSkippedNamed) {
    notes << "note: session record " << path.string() << ": "
          << record.skipped.size() - kSkippedNamed << " more lines passed over\n";
  }
  return record;
}

const RecordFile* RecordOf(const SessionRecord* record, const Channel& c) {
  if (!record) return nullptr;
  const auto it = record->files.find(FileNameOf(c.path));
  // The id has to agree as well as the file name, or the entry is taken as another channel's. The
  // pointer leads into the record's own map, so the record must outlive it.
  return it == record->files.end() || it->second.id != c.name.id ? nullptr : &it->second;
}

std::optional<Rate> RecordRate(const RecordFile& f, const DumpName& name, std::ostream& notes) {
  char text[64];
  // The announced rate is put in the file name's form, one decimal, and compared as text: 250.04
  // gives "250.0" and agrees with a name that says 250.0, and the finer value is then used.
  std::snprintf(text, sizeof text, "%0.1f", f.rate);
  if (name.rateText != text) {
    notes << "note: " << ChannelText(name) << ": the session record gives the rate "
          << RateText(f.rate) << " Hz, which its file name (" << name.rateText
          << ") does not show; the record's rate is not used\n";
    return std::nullopt;
  }
  double rate = f.rate;
  // The name is compared with the announced rate, before these changes are applied. Of several
  // changes ahead of the first sample the last one holds; later ones are left to
  // CheckRecordedChanges.
  for (const RecordChange& change : f.rateChanges) {
    if (change.count == 0 && change.fileOffset == 0) rate = change.rate;  // before any sample
  }
  return RateOfValue(rate, kMaxRecordSeconds);
}

std::optional<std::string> RecordUnit(const RecordFile& f, const DumpName& name,
                                      std::ostream& notes) {
  // The first unit that is not empty wins. A different one later on brings a note and ends the
  // loop, so there is one such note at most.
  std::optional<std::string> first;
  for (const std::string& unit : f.units) {
    if (unit.empty()) continue;
    if (!first) {
      first = unit;
    } else if (unit != *first) {
      notes << "note: " << ChannelText(name) << ": its unit changed from " << *first << " to "
            << unit << " during the recording; the header states " << *first << "\n";
      break;
    }
  }
  if (!first) return std::nullopt;
  // No result here means that the unit does not fit the header; failing names the option that
  // replaces it instead of writing a wrong unit.
  const auto written = HeaderUnit(*first);
  if (!written) {
    Fail(kExitBadInput, ChannelText(name) + ": its unit \"" + *first +
                            "\" (from the session record) cannot be written in the header's 8 "
                            "characters of ASCII; give it with --unit " +
                            std::to_string(name.id) + "=UNIT");
  }
  return written;
}

namespace {

[[noreturn]] void FailRateChange(const Channel& c, double from, double to, std::uint64_t at) {
  // The byte where sample at begins is also the size of a file holding just the samples before it,
  // hence its use with truncate: for raw doubles, sample 1000 gives 8000.
  const std::uint64_t byte = ByteOfSample(c, at);
  Fail(kExitBadInput, c.path + ": the rate changed from " + RateText(from) + " to " + RateText(to) +
                          " Hz at sample " + std::to_string(at) + " (counting from 0), byte " +
                          std::to_string(byte) +
                          ", as the session record says; one signal holds one rate: convert the "
                          "samples before it from a copy cut with truncate -s " +
                          std::to_string(byte));
}

[[noreturn]] void FailFormSwitch(const Channel& c, const std::string& form, std::uint64_t at) {
  const std::uint64_t byte = ByteOfSample(c, at);
  Fail(kExitBadInput, c.path + ": the form was switched to " + form + " at sample " +
                          std::to_string(at) + " (counting from 0), byte " + std::to_string(byte) +
                          ", as the session record says; one file holds one form: convert the "
                          "samples before it from a copy cut with truncate -s " +
                          std::to_string(byte));
}

}  // namespace

// Walks the opens in order, carrying the rate and form of the samples so far, and fails at the
// first sample that departs from them. Needs c.form and c.scan, so it belongs after Judge.
void CheckRecordedChanges(const Channel& c, const RecordFile& f) {
  // Each open's samples run from where the file ended then to where the next open found it; a
  // change counts where samples of the same open follow it.
  const std::uint64_t samples = c.scan.samples;
  std::map<std::uint64_t, std::uint64_t> bases;
  // The state after the samples walked so far; an empty form means that no open has added any yet.
  double rate = 0;
  std::string form;
  for (std::size_t j = 0; j < f.opens.size(); ++j) {
    const RecordOpen& open = f.opens[j];
    const std::uint64_t begin = InFile(c, open.fileOffset, 0, bases);
    const std::uint64_t end =
        j + 1 < f.opens.size() ? InFile(c, f.opens[j + 1].fileOffset, 0, bases) : samples;
    // Skipping leaves rate and form as they were, so the settings of an open without samples are
    // never compared. It also leaves just the last of several opens at one offset, so the changes
    // matched by offset below are applied once.
    if (begin >= end) continue;  // an open that added no samples
    // At the start of the file there is nothing before to differ from, and the open's settings are
    // simply taken.
    if (begin > 0 && !form.empty()) {
      if (open.rate != rate) FailRateChange(c, rate, open.rate, begin);
      if (open.form != form) FailFormSwitch(c, open.form, begin);
    }
    rate = open.rate;
    form = open.form;
    for (const RecordChange& change : f.rateChanges) {
      if (change.fileOffset != open.fileOffset) continue;
      const std::uint64_t at = begin + change.count;
      // For an open covering samples 1000 to 2999, a change at count 500 fails at sample 1500,
      // while one at count 2000 passes, since no sample of this open follows it. A change at
      // sample 0 just sets the rate, in line with RecordRate.
      if (at > 0 && at < end && change.rate != rate) FailRateChange(c, rate, change.rate, at);
      rate = change.rate;
    }
    for (const RecordChange& change : f.formSwitches) {
      if (change.fileOffset != open.fileOffset) continue;
      const std::uint64_t at = begin + change.count;
      // A switch to the form already in force passes, as does one with no samples after it in this
      // open.
      if (change.form != form && at < end) FailFormSwitch(c, change.form, at);
      form = change.form;
    }
  }
}

Timing PlaceChannels(std::vector<Channel>& channels, const SessionRecord& record,
                     std::ostream& notes) {
  // The data server's clock when every channel has its times, the dumper's otherwise (a server
  // or component of version 1.0): then the first block of each connection is all there is.
  std::vector<const RecordFile*> files;
  bool serverClock = true;
  for (const Channel& c : channels) {
    files.push_back(RecordOf(&record, c));
    if (!files.back()) {
      notes << "note: " << ChannelText(c.name) << ": the session record has no channel line for "
            << FileNameOf(c.path) << "; it starts at the file's start\n";
    }
    // One channel whose first time point lacks a server time moves all of them to the dumper's
    // clock, because times from two clocks cannot share one timeline. Channels without time points
    // have no say.
    if (files.back() && !files.back()->times.empty() && !files.back()->times.front().serverNs) {
      serverClock = false;
    }
  }
  std::vector<TimelineChannel> timeline;
  for (std::size_t i = 0; i < channels.size(); ++i) {
    TimelineChannel t;
    t.rate = channels[i].rate;
    t.samples = channels[i].scan.samples;
    t.label = channels[i].label;
    if (files[i]) {
      std::map<std::uint64_t, std::uint64_t> bases;
      for (const RecordTimePoint& p : files[i]->times) {
        // On the dumper's clock just the points marked "first" count; the others yield no time and
        // are dropped.
        const auto ns = serverClock ? p.serverNs : p.why == "first" ? p.receiveNs : std::nullopt;
        // Time points count samples since an open, whereas the timeline wants positions in the
        // whole file.
        if (ns) t.points.push_back({InFile(channels[i], p.fileOffset, p.sample, bases), *ns});
      }
    }
    timeline.push_back(t);
  }
  std::vector<TimelineEvent> events;
  std::size_t unplaced = 0;
  for (const RecordEvent& e : record.events) {
    const auto ns = serverClock ? e.serverNs : e.receiveNs;
    if (!ns) {
      ++unplaced;
      continue;
    }
    // The channel stays -1 for an event that names no file, or a file that is not among those
    // exported.
    TimelineEvent t{*ns, e.durationNs, -1, e.text};
    for (std::size_t i = 0; i < channels.size() && e.file; ++i) {
      if (FileNameOf(channels[i].path) == *e.file) t.channel = int(i);
    }
    events.push_back(t);
  }
  if (unplaced > 0) {
    notes << "note: " << unplaced << " events of the session record have no time and are left "
          << "out\n";
  }

  // Pieces and lengths come back by index, so timeline has to hold one entry per channel, in the
  // same order, even for those without points.
  Placement placement = Place(timeline, events);
  for (const std::string& note : placement.notes) notes << "note: " << note << "\n";
  for (std::size_t i = 0; i < channels.size(); ++i) {
    channels[i].pieces = placement.pieces[i];
    channels[i].length = placement.lengths[i];
    // Channels without a record entry were noted above already, and without any start there is no
    // time that the others could be set against.
    if (placement.startNs && files[i] && timeline[i].points.empty()) {
      notes << "note: " << ChannelText(channels[i].name)
            << ": the session record gives no time for its samples; it starts at the file's "
               "start\n";
    }
  }
  Timing timing;
  timing.annotations = std::move(placement.annotations);
  // When no start was found, timing.start keeps its default, which is unknown.
  if (placement.startNs) {
    // The offset of the first connection serves for the whole recording, since the header states a
    // single start.
    const auto offset =
        record.connections.empty() ? std::nullopt : record.connections.front().localOffsetMin;
    if (!offset) notes << "note: the session record gives no local time offset; the start is UTC\n";
    timing.start = StartOfClock(*placement.startNs, offset.value_or(0));
  }
  return timing;
}

}  // namespace dump2edf
