// Export.cpp: one recording's dump files through the passes, each in a file of its own: finding
// the files (RecordingFiles), the first pass (FirstPass), the session record's times and events
// (FromRecord, Timeline), the header (Header) and the writing (Writing).
#include "tools/dump-to-edf/Export.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "tools/dump-to-edf/ExportChannel.h"
#include "tools/dump-to-edf/FirstPass.h"
#include "tools/dump-to-edf/FromRecord.h"
#include "tools/dump-to-edf/Header.h"
#include "tools/dump-to-edf/RecordingFiles.h"
#include "tools/dump-to-edf/Writing.h"

namespace fs = std::filesystem;

namespace dump2edf {

namespace {

// Files are mapped with all their pages at once while together they stay below this size.
constexpr std::size_t kPopulateBytes = std::size_t(1) << 30;

std::string DefaultOutput(const ExportOptions& o, const std::vector<Channel>& channels,
                          const std::string& stamp) {
  const fs::path dir = DirectoryOf(o, channels);
  const std::string base = stamp.empty() ? "recording" : "recording-" + stamp;
  return (dir / (base + (o.edf ? ".edf" : ".bdf"))).string();
}

}  // namespace

std::string Export(const ExportOptions& o, std::ostream& notes, const ProgressReport& progress) {
  const ShrinkGuard guard;
  std::string stamp;
  std::vector<Channel> channels = FilesOfRecording(o, stamp);
  if (channels.empty()) Fail(kExitNotFound, "no dump files given");
  const auto record = LoadSessionRecord(DirectoryOf(o, channels), stamp, notes);
  CheckChannels(channels, o, record ? &*record : nullptr, notes);

  std::vector<Rate> rates;
  for (const Channel& c : channels) rates.push_back(c.rate);
  std::size_t culprit = 0;
  const auto length = ChooseRecordLength(rates, &culprit);
  if (!length) {
    const Channel& c = channels[culprit];
    Fail(kExitBadInput, ChannelText(c.name) + ": at " + c.rate.Text() +
                            " Hz no data record of up to " + std::to_string(kMaxRecordSeconds) +
                            " s holds a whole number of its samples together with the channels "
                            "before it; give its exact rate with --rate " +
                            std::to_string(c.name.id) +
                            "=RATE, or convert it on its own with "
                            "--files");
  }
  const int bytes = o.edf ? 2 : 3;
  std::int64_t recordBytes = 0;
  for (std::size_t i = 0; i < channels.size(); ++i) {
    channels[i].perRecord = length->samplesPerRecord[i];
    recordBytes += channels[i].perRecord * bytes;
    if (channels[i].perRecord > kMaxSamplesPerRecord || recordBytes > kMaxRecordBytes) {
      Fail(kExitBadInput, ChannelText(channels[i].name) + ": its rate " + rates[i].Text() +
                              " Hz makes data records larger than the format allows");
    }
  }

  const std::string output = o.output.empty() ? DefaultOutput(o, channels, stamp) : o.output;
  std::error_code ec;
  if (!o.force && fs::exists(output, ec)) {
    Fail(kExitOutput, output +
                          " exists already; give --force to replace it, or --output another "
                          "name");
  }

  unsigned long long total = 0, done = 0;
  for (const Channel& c : channels) {
    struct stat st;
    if (stat(c.path.c_str(), &st) == 0) total += 2ULL * (unsigned long long)st.st_size;
  }
  std::size_t populateBudget = kPopulateBytes;
  for (Channel& c : channels) Open(c, populateBudget);
  ScanAll(channels, total, progress);
  for (Channel& c : channels) Judge(c);
  done = total / 2;

  for (Channel& c : channels) {
    if (const RecordFile* f = RecordOf(record ? &*record : nullptr, c)) CheckRecordedChanges(c, *f);
    c.label = Label(c, notes);
    ChooseChannelScaling(c, o, o.edf ? 16 : 24);
    c.last = FirstSample(c);
  }
  // Each channel in time by the record, or every one from the start as the files stand.
  Timing timing;
  if (record) {
    timing = PlaceChannels(channels, *record, notes);
  } else {
    for (Channel& c : channels) {
      c.pieces = {{0, c.scan.samples}};
      c.length = c.scan.samples;
    }
  }
  if (timing.start.known && (timing.start.year < 1985 || timing.start.year > 2084)) {
    // A clock far off: the header cannot state that year, and the stamp is the dumper's clock.
    notes << "note: the session record's times are of the year " << timing.start.year
          << ", which the header cannot state; the start is the stamp's\n";
    timing.start = StartTime();
  }
  if (!timing.start.known) timing.start = StartOfStamp(stamp);

  std::int64_t records = 0;
  for (const Channel& c : channels) {
    records = std::max<std::int64_t>(
        records, std::int64_t((c.length + c.perRecord - 1) / std::uint64_t(c.perRecord)));
  }
  if (records > kMaxRecords) {
    Fail(kExitBadInput, "the channels placed in time need " + std::to_string(records) +
                            " data records, more than the " + std::to_string(kMaxRecords) +
                            " one file can hold");
  }
  auto annotations = Annotations(channels, timing.start, records, length->seconds);
  annotations.insert(annotations.end(), timing.annotations.begin(), timing.annotations.end());
  std::stable_sort(annotations.begin(), annotations.end(),
                   [](const Annotation& a, const Annotation& b) { return a.onset < b.onset; });
  if (std::int64_t(annotations.size()) > records * kMaxAnnotationSignals) {
    notes << "note: only " << records * kMaxAnnotationSignals << " of the " << annotations.size()
          << " annotations fit so short a file\n";
  }

  TempOutput temp(output);
  WriteFile(temp.path(), channels, o, timing.start, length->seconds, records, annotations, done,
            total, progress);
  CheckWrittenLimits(temp.path(), channels);
  if (std::rename(temp.path().c_str(), output.c_str()) != 0) {
    Fail(kExitOutput,
         "cannot rename " + temp.path() + " to " + output + ": " + std::strerror(errno));
  }
  temp.Keep();
  for (const Channel& c : channels) {
    if (c.clipped > 0) {
      notes << "note: " << ChannelText(c.name) << ": " << c.clipped
            << " samples lay outside the given range and were clipped to it\n";
    }
  }
  return output;
}

}  // namespace dump2edf
