// ExportChannel.h: what the passes of the export share: one channel as it goes through them, the
// file it is read from, the format's limits, and the failure every pass reports with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/dump-to-edf/DumpName.h"
#include "tools/dump-to-edf/DumpSamples.h"
#include "tools/dump-to-edf/EdfLayout.h"
#include "tools/dump-to-edf/Export.h"
#include "tools/dump-to-edf/Timeline.h"

namespace dump2edf {

// Header fields that bound what one file can hold.
constexpr std::int64_t kMaxRecords = 99'999'999;  // the 8-character record count
constexpr std::int64_t kMaxSamplesPerRecord = 99'999'999;
constexpr std::int64_t kMaxRecordBytes =
    10 * 1024 * 1024;  // the writer's limit for EDF (BDF: 15 MB)
constexpr int kMaxAnnotationSignals = 64;

[[noreturn]] void Fail(ExitStatus status, const std::string& message);

// A dump file mapped read-only for both passes.
class MappedFile {
 public:
  explicit MappedFile(const std::string& path);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // Maps every page now, when that fits the budget (bytes that may still be mapped so), and takes
  // the file's size from it: that costs much less than a fault on each page, while a recording
  // larger than the budget is left to faults rather than read into memory before the scan.
  void Populate(std::size_t& budget);

  const char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  int fd_ = -1;
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

struct Channel {
  std::string path;
  DumpName name;
  Rate rate;
  std::string unit;
  std::unique_ptr<MappedFile> file;
  Form form = Form::Binary;
  ScanResult scan;
  Scaling scaling;
  std::string label;
  std::int64_t perRecord = 0;
  // Its place in time: pads and runs of its samples, and their length together.
  std::vector<Piece> pieces;
  std::uint64_t length = 0;
  std::size_t piece = 0;  // the second pass's piece, and its position in the file
  std::size_t at = 0;
  double last = 0;  // the last sample read (the first before any), repeated by a pad
  std::uint64_t clipped = 0;
};

// "channel 3 (EEG)", as messages and notes name a channel.
std::string ChannelText(const DumpName& n);

}  // namespace dump2edf
