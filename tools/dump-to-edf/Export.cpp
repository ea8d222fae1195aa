// Export.cpp: finding a recording's dump files, reading them, and writing them through EDFlib.
//
// Two passes over the input: the first tells each file's form, finds its faults before anything
// is written, and measures its length and range (the header needs both); the second converts the
// samples record by record. Files are mapped, so neither pass holds more than two batches of
// records (about 1 MB each) in memory.
#include "tools/dump-to-edf/Export.h"

#include <edflib.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "tools/dump-to-edf/DumpSamples.h"
#include "tools/dump-to-edf/EdfLayout.h"

namespace fs = std::filesystem;

namespace dump2edf {

namespace {

// Header fields that bound what one file can hold.
constexpr std::int64_t kMaxRecords = 99'999'999;  // the 8-character record count
constexpr std::int64_t kMaxSamplesPerRecord = 99'999'999;
constexpr std::int64_t kMaxRecordBytes =
    10 * 1024 * 1024;  // the writer's limit for EDF (BDF: 15 MB)
constexpr std::size_t kLabelChars = 16;
constexpr int kMaxAnnotationSignals = 64;
// Records are converted and written in batches of about this size.
constexpr std::size_t kBatchBytes = std::size_t(1) << 20;
// Files are mapped with all their pages at once while together they stay below this size.
constexpr std::size_t kPopulateBytes = std::size_t(1) << 30;
// Progress is reported after about this many bytes of input.
constexpr std::size_t kProgressBytes = 8 << 20;

[[noreturn]] void Fail(ExitStatus status, const std::string& message) {
  throw Failure{status, message};
}

// A dump file mapped read-only for both passes.
class MappedFile {
 public:
  explicit MappedFile(const std::string& path) {
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) Fail(kExitNotFound, "cannot open " + path + ": " + std::strerror(errno));
    struct stat st;
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd_);
      Fail(kExitNotFound, path + " is not a regular file");
    }
    size_ = std::size_t(st.st_size);
    if (size_ > 0) {
      void* p = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
      if (p == MAP_FAILED) {
        close(fd_);
        Fail(kExitNotFound, "cannot read " + path + ": " + std::strerror(errno));
      }
      madvise(p, size_, MADV_SEQUENTIAL);
      data_ = static_cast<const char*>(p);
    }
  }
  // Maps every page now, when that fits the budget (bytes that may still be mapped so), and takes
  // the file's size from it: that costs much less than a fault on each page, while a recording
  // larger than the budget is left to faults rather than read into memory before the scan.
  void Populate(std::size_t& budget) {
    if (!data_ || size_ > budget) return;
    budget -= size_;
#ifdef MADV_POPULATE_READ
    madvise(const_cast<char*>(data_), size_, MADV_POPULATE_READ);  // a hint: failure is harmless
#endif
  }
  ~MappedFile() {
    if (data_) munmap(const_cast<char*>(data_), size_);
    close(fd_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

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
  std::size_t at = 0;  // the second pass's position in the file
  double last = 0;     // the last sample read, repeated past the channel's end
  std::uint64_t clipped = 0;
};

std::string ChannelText(const DumpName& n) {
  return "channel " + std::to_string(n.id) + " (" + n.name + ")";
}

// ---- finding the files

std::string FileName(const std::string& path) { return fs::path(path).filename().string(); }

std::vector<Channel> FilesOfRecording(const ExportOptions& o, std::string& stamp) {
  std::vector<Channel> channels;
  auto add = [&](const std::string& path, DumpName name) {
    Channel c;
    c.path = path;
    c.name = std::move(name);
    channels.push_back(std::move(c));
  };

  if (!o.files.empty()) {
    for (const std::string& path : o.files) {
      std::string why;
      auto name = ParseDumpFileName(FileName(path), &why);
      if (!name) Fail(kExitBadInput, path + ": not a dump file name (" + why + ")");
      if (&path != &o.files.front() && name->stamp != stamp) {
        Fail(kExitBadInput, path + " belongs to another recording (stamp \"" + name->stamp +
                                "\", not \"" + stamp + "\")");
      }
      stamp = name->stamp;
      add(path, std::move(*name));
    }
    return channels;
  }

  std::error_code ec;
  if (!fs::is_directory(o.directory, ec)) Fail(kExitNotFound, "no such directory: " + o.directory);
  // Every dump-like name: a comma first, .txt last. Those of the chosen stamp must all parse.
  std::vector<std::pair<std::string, std::optional<DumpName>>> found;
  std::vector<std::string> stamps;
  for (const auto& entry : fs::directory_iterator(o.directory, ec)) {
    const std::string file = entry.path().filename().string();
    if (file.size() < 5 || file[0] != ',' || file.substr(file.size() - 4) != ".txt") continue;
    auto name = ParseDumpFileName(file, nullptr);
    if (name) stamps.push_back(name->stamp);
    found.emplace_back(entry.path().string(), std::move(name));
  }
  if (ec) Fail(kExitNotFound, "cannot list " + o.directory + ": " + ec.message());
  std::sort(stamps.begin(), stamps.end());
  stamps.erase(std::unique(stamps.begin(), stamps.end()), stamps.end());
  if (stamps.empty()) Fail(kExitNotFound, "no dump files in " + o.directory);
  if (o.stamp) {
    stamp = *o.stamp;
    if (!std::binary_search(stamps.begin(), stamps.end(), stamp)) {
      std::string list;
      for (const auto& s : stamps) list += (list.empty() ? "" : ", ") + (s.empty() ? "(none)" : s);
      Fail(kExitNotFound, "no recording with stamp \"" + stamp + "\" in " + o.directory +
                              " (recordings there: " + list + ")");
    }
  } else {
    stamp = stamps.back();  // stamps sort as the times they are
  }
  const std::string suffix = "-" + stamp + ".txt";
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [path, name] : found) {
    const std::string file = FileName(path);
    if (file.size() < suffix.size() || file.substr(file.size() - suffix.size()) != suffix) continue;
    if (!name) {
      std::string why;
      ParseDumpFileName(file, &why);
      Fail(kExitBadInput, path + ": not a dump file name (" + why + ")");
    }
    if (name->stamp == stamp) add(path, std::move(*name));
  }
  return channels;
}

// ---- checking names and rates

void CheckChannels(std::vector<Channel>& channels, const ExportOptions& o) {
  std::sort(channels.begin(), channels.end(),
            [](const Channel& a, const Channel& b) { return a.name.id < b.name.id; });
  for (size_t i = 1; i < channels.size(); ++i) {
    if (channels[i].name.id == channels[i - 1].name.id) {
      Fail(kExitBadInput, "two files for channel " + std::to_string(channels[i].name.id) + ": " +
                              channels[i - 1].path + " and " + channels[i].path +
                              "; list the files to convert after --files");
    }
  }
  for (Channel& c : channels) {
    const auto given = o.rates.find(c.name.id);
    if (given != o.rates.end()) {
      c.rate = given->second;
    } else if (c.name.rateExact) {
      c.rate = c.name.rate;
    } else {
      Fail(kExitBadInput,
           ChannelText(c.name) + ": its rate " + c.name.rateText +
               " is rounded to one decimal in the file name, so its exact rate is not known; "
               "give it with --rate " +
               std::to_string(c.name.id) + "=RATE (for instance --rate " +
               std::to_string(c.name.id) + "=" + c.name.rateText + " or a fraction such as 100/3)");
    }
    const auto unit = o.units.find(c.name.id);
    c.unit = unit != o.units.end() ? unit->second : o.unit;
  }
  for (const auto& [id, rate] : o.rates) {
    if (std::none_of(channels.begin(), channels.end(),
                     [id = id](const Channel& c) { return c.name.id == id; })) {
      Fail(kExitUsage, "--rate " + std::to_string(id) + "=...: the recording has no channel " +
                           std::to_string(id));
    }
  }
}

// ---- the first pass

std::size_t Processors() { return std::max(1u, std::thread::hardware_concurrency()); }

// Maps the file and refuses raw doubles too many for the header by their size alone, before
// they are read.
void Open(Channel& c, std::size_t& populateBudget) {
  c.file = std::make_unique<MappedFile>(c.path);
  const char* data = c.file->data();
  const std::size_t size = c.file->size();
  double first;
  if (size > 0 && ParseTextLine(data, data + size, &first) == 0) {
    const std::uint64_t records = (size / 8 + c.perRecord - 1) / c.perRecord;
    if (records > std::uint64_t(kMaxRecords)) {
      Fail(kExitBadInput, c.path + ": " + std::to_string(size / 8) + " samples at " +
                              c.rate.Text() + " Hz need " + std::to_string(records) +
                              " data records, more than the " + std::to_string(kMaxRecords) +
                              " one file can hold");
    }
  }
  c.file->Populate(populateBudget);
}

// The files are scanned side by side, a thread each up to the number of processors; what the
// scans found is judged afterwards, in id order, so that the same recording always gives the same
// message.
void ScanAll(std::vector<Channel>& channels, unsigned long long total,
             const ProgressReport& progress) {
  std::atomic<std::uint64_t> scanned{0};
  std::atomic<std::size_t> next{0}, finished{0};
  std::mutex mutex;
  std::condition_variable allDone;
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < channels.size();) {
      Channel& c = channels[i];
      c.scan = ScanDumpContent(c.file->data(), c.file->size(), &scanned);
      std::lock_guard<std::mutex> lock(mutex);
      if (++finished == channels.size()) allDone.notify_one();
    }
  };
  const std::size_t threads = std::min<std::size_t>(channels.size(), Processors());
  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < threads; ++t) workers.emplace_back(work);
  {
    std::unique_lock<std::mutex> lock(mutex);
    while (!allDone.wait_for(lock, std::chrono::milliseconds(200),
                             [&] { return finished == channels.size(); })) {
      if (progress) progress(scanned.load(), total);
    }
  }
  for (std::thread& w : workers) w.join();
  if (progress) progress(scanned.load(), total);
}

void Judge(Channel& c) {
  const ScanResult& s = c.scan;
  switch (s.kind) {
    case ScanResult::kText:
      c.form = Form::Text;
      break;
    case ScanResult::kBinary:
      c.form = Form::Binary;
      break;
    case ScanResult::kEmpty:
      Fail(kExitBadInput, c.path +
                              ": the file is empty (the channel got no samples); leave it out "
                              "by listing the other files after --files");
    case ScanResult::kMixed: {
      double first;
      const bool textFirst =
          ParseTextLine(c.file->data(), c.file->data() + c.file->size(), &first) > 0;
      Fail(kExitBadInput, c.path +
                              ": the file holds both forms (the format was switched while "
                              "recording): the form changes at byte " +
                              std::to_string(s.offset) +
                              (textFirst ? ", from text lines to raw doubles (or other bytes)"
                                         : ", from raw doubles to text lines"));
    }
    case ScanResult::kCutLine:
      Fail(kExitBadInput,
           c.path + ": the file is cut inside a line at byte " + std::to_string(s.offset) +
               "; drop the partial line with: truncate -s " + std::to_string(s.offset) +
               " FILE (unless the dumper is still writing it)");
    case ScanResult::kCutSample:
      Fail(kExitBadInput,
           c.path + ": the file is cut inside a sample at byte " + std::to_string(s.offset) +
               " (its size is not a multiple of 8); drop "
               "the partial sample with: truncate -s " +
               std::to_string(s.offset) + " FILE (unless the dumper is still writing it)");
  }
  if (s.firstNonFinite != UINT64_MAX) {
    Fail(kExitBadInput, c.path + ": sample " + std::to_string(s.firstNonFinite) +
                            " (counting from 0) is infinite or not a number, which the file "
                            "format cannot hold");
  }
  const std::uint64_t records = (s.samples + c.perRecord - 1) / c.perRecord;
  if (records > std::uint64_t(kMaxRecords)) {
    Fail(kExitBadInput, c.path + ": " + std::to_string(s.samples) + " samples need " +
                            std::to_string(records) + " data records, more than the " +
                            std::to_string(kMaxRecords) + " one file can hold");
  }
}

// ---- the header

std::string Label(Channel& c, std::ostream& notes) {
  std::string label;
  bool replaced = false;
  for (char ch : c.name.name) {
    const bool printable = ch >= 0x20 && ch < 0x7f;
    label += printable ? ch : '_';
    replaced |= !printable;
  }
  if (replaced) {
    notes << "note: " << ChannelText(c.name)
          << ": characters other than printable ASCII became '_' in its label\n";
  }
  if (label.size() > kLabelChars) {
    notes << "note: " << ChannelText(c.name) << ": the label keeps " << kLabelChars
          << " characters: \"" << label.substr(0, kLabelChars) << "\" (\""
          << label.substr(kLabelChars) << "\" is cut)\n";
    label.resize(kLabelChars);
  }
  return label;
}

void ChooseChannelScaling(Channel& c, const ExportOptions& o, int bits) {
  double lo = c.scan.min, hi = c.scan.max;
  const auto one = o.ranges.find(c.name.id);
  if (one != o.ranges.end()) {
    std::tie(lo, hi) = one->second;
  } else if (o.range) {
    std::tie(lo, hi) = *o.range;
  }
  const auto scaling = ChooseScaling(lo, hi, c.unit, bits);
  if (!scaling) {
    std::ostringstream range;
    range << lo << " to " << hi;
    Fail(kExitBadInput, ChannelText(c.name) + ": its range " + range.str() + " " + c.unit +
                            " does not fit the header's 8-character fields; give its unit with "
                            "--unit " +
                            std::to_string(c.name.id) + "=UNIT and the samples in it");
  }
  c.scaling = *scaling;
}

struct Annotation {
  long long onset;  // in units of 100 microseconds
  std::string text;
};

std::vector<Annotation> Annotations(const std::vector<Channel>& channels, const std::string& stamp,
                                    std::int64_t records) {
  std::vector<Annotation> list;
  if (stamp.empty()) {
    list.push_back({0, "Recording start (time unknown)"});
  } else {
    list.push_back({0, "Recording start " + stamp.substr(0, 4) + "-" + stamp.substr(4, 2) + "-" +
                           stamp.substr(6, 2) + " " + stamp.substr(9, 2) + ":" +
                           stamp.substr(11, 2) + ":" + stamp.substr(13, 2)});
  }
  // A channel ends early when its samples stop before the last data record: the rest of it is
  // its last sample repeated.
  for (const Channel& c : channels) {
    const std::uint64_t n = c.scan.samples;
    if (n < std::uint64_t(records - 1) * std::uint64_t(c.perRecord)) {
      const long long onset = static_cast<long long>(
          std::llround(double(n) * double(c.rate.den) * 10000.0 / double(c.rate.num)));
      list.push_back({onset, c.label + " ends"});
    }
  }
  return list;
}

// ---- writing

// The temporary output, removed on every failure and on SIGINT or SIGTERM.
char g_tempPath[4096] = "";

void RemoveTempAndExit(int sig) {
  if (g_tempPath[0]) unlink(g_tempPath);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// The files are read through mappings: a file cut shorter while it is read (a dumper cutting a
// failed write back, or another program) raises SIGBUS on the pages past its new end. That is
// bad input like any other, reported in one line, with the temporary output removed.
void FileShrankAndExit(int) {
  static const char kMessage[] =
      "dump-to-edf: a dump file became shorter while it was being read; nothing was written\n";
  if (g_tempPath[0]) unlink(g_tempPath);
  ssize_t ignored = write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
  (void)ignored;
  _exit(kExitBadInput);
}

class ShrinkGuard {
 public:
  ShrinkGuard() { previous_ = std::signal(SIGBUS, FileShrankAndExit); }
  ~ShrinkGuard() { std::signal(SIGBUS, previous_); }
  ShrinkGuard(const ShrinkGuard&) = delete;
  ShrinkGuard& operator=(const ShrinkGuard&) = delete;

 private:
  void (*previous_)(int) = SIG_DFL;
};

class TempOutput {
 public:
  explicit TempOutput(const std::string& output)
      : path_(output + ".tmp-" + std::to_string(getpid())) {
    std::snprintf(g_tempPath, sizeof g_tempPath, "%s", path_.c_str());
    std::signal(SIGINT, RemoveTempAndExit);
    std::signal(SIGTERM, RemoveTempAndExit);
  }
  ~TempOutput() {
    if (!kept_) unlink(path_.c_str());
    g_tempPath[0] = '\0';
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
  }
  const std::string& path() const { return path_; }
  void Keep() { kept_ = true; }

 private:
  std::string path_;
  bool kept_ = false;
};

// The header as written must state the limits the samples were scaled with.
void CheckWrittenLimits(const std::string& path, const std::vector<Channel>& channels) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  std::string header(256, '\0');
  bool ok = f && std::fread(&header[0], 1, 256, f) == 256;
  const int signals = ok ? std::atoi(header.substr(252, 4).c_str()) : 0;
  std::string fields(std::size_t(signals) * 256, '\0');
  ok = ok && signals > 0 && std::fread(&fields[0], 1, fields.size(), f) == fields.size();
  if (f) std::fclose(f);
  if (!ok) Fail(kExitOutput, "cannot read back the header of " + path);
  // The fields of all signals follow one another: 16 label bytes each, 80 transducer, 8 unit,
  // 8 physical minimum, 8 physical maximum.
  auto field = [&](std::size_t before, std::size_t i) {
    return fields.substr(before * std::size_t(signals) + i * 8, 8);
  };
  for (std::size_t i = 0; i < channels.size(); ++i) {
    const Scaling& s = channels[i].scaling;
    const std::string lo = field(16 + 80 + 8, i), hi = field(16 + 80 + 8 + 8, i);
    if (std::strtod(lo.c_str(), nullptr) != s.physMin.value ||
        std::strtod(hi.c_str(), nullptr) != s.physMax.value) {
      Fail(kExitOutput, "the writer stated the physical range of " + ChannelText(channels[i].name) +
                            " as \"" + lo + "\" to \"" + hi + "\", not " + s.physMin.text + " to " +
                            s.physMax.text + " as its samples were scaled");
    }
  }
}

// The writer cuts the digits of a limit that do not fit rather than rounding them, and 109.9674
// is a little less as a double: a nudge away from zero, far below the last digit, keeps the text
// the limit was chosen as (CheckWrittenLimits makes sure).
double ForHeader(double limit) { return limit + limit * 1e-12; }

void EdfCall(int result, const char* what) {
  if (result < 0) Fail(kExitOutput, std::string("the writer refused ") + what);
}

// Converts the next count records' samples of one channel into its place in each record (at
// out, then every recordBytes); returns the input bytes used.
std::size_t PackChannel(Channel& c, std::int64_t count, int bytes, unsigned char* out,
                        std::size_t recordBytes, std::vector<double>& samples) {
  const std::size_t before = c.at;
  const std::size_t wanted = std::size_t(c.perRecord);
  for (std::int64_t r = 0; r < count; ++r, out += recordBytes) {
    // Raw doubles are converted where they lie in the mapped file (8-byte aligned: the mapping
    // begins on a page); text is decoded into the buffer first.
    const double* from = samples.data();
    std::size_t n;
    if (c.form == Form::Binary) {
      n = std::min(wanted, (c.file->size() - c.at) / 8);
      from = reinterpret_cast<const double*>(c.file->data() + c.at);
      c.at += n * 8;
    } else {
      n = DecodeSamples(c.form, c.file->data(), c.file->size(), c.at, samples.data(), wanted);
    }
    if (n > 0) c.last = from[n - 1];
    c.clipped += c.scaling.Pack(from, n, bytes, out);
    if (n < wanted) {  // past the channel's end: its last sample again
      std::fill(samples.begin(), samples.begin() + std::ptrdiff_t(wanted - n), c.last);
      c.clipped += c.scaling.Pack(samples.data(), wanted - n, bytes, out + n * bytes);
    }
  }
  return c.at - before;
}

// Converts count records into out, channel by channel; returns the input bytes used.
std::size_t PackBatch(std::vector<Channel>& channels, std::int64_t count, int bytes,
                      unsigned char* out, std::size_t recordBytes, std::vector<double>& samples) {
  std::size_t used = 0;
  for (Channel& c : channels) {
    used += PackChannel(c, count, bytes, out, recordBytes, samples);
    out += std::size_t(c.perRecord) * std::size_t(bytes);
  }
  return used;
}

// Writes batches of records on a thread of its own while the next batch is converted; the
// writer is only ever called from that thread while it runs.
class BatchWriter {
 public:
  BatchWriter(int handle, int bytes, std::size_t recordBytes)
      : handle_(handle), bytes_(bytes), recordBytes_(recordBytes), thread_([this] { Run(); }) {}
  ~BatchWriter() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // Waits until the batch before has been written, then hands this one over; returns the error
  // number of a failed write (0 when none failed).
  int Write(const unsigned char* data, std::int64_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return pending_ == nullptr; });
    if (error_) return error_;
    pending_ = data;
    count_ = count;
    changed_.notify_all();
    return 0;
  }
  // Waits until every batch handed over has been written.
  int Finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return pending_ == nullptr; });
    return error_;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return pending_ != nullptr || stop_; });
      if (!pending_) return;
      const unsigned char* data = pending_;
      const std::int64_t count = count_;
      lock.unlock();
      int error = 0;
      for (std::int64_t r = 0; r < count && !error; ++r) {
        // The writer takes the record as writable memory but only reads it.
        auto* record = const_cast<unsigned char*>(data + std::size_t(r) * recordBytes_);
        const int written = bytes_ == 2 ? edf_blockwrite_digital_short_samples(
                                              handle_, reinterpret_cast<short*>(record))
                                        : edf_blockwrite_digital_3byte_samples(handle_, record);
        if (written < 0) error = errno ? errno : EIO;
      }
      lock.lock();
      if (error && !error_) error_ = error;
      pending_ = nullptr;
      changed_.notify_all();
    }
  }

  const int handle_, bytes_;
  const std::size_t recordBytes_;
  std::mutex mutex_;
  std::condition_variable changed_;
  const unsigned char* pending_ = nullptr;
  std::int64_t count_ = 0;
  int error_ = 0;
  bool stop_ = false;
  std::thread thread_;  // last: it starts once the rest is ready
};

void WriteFile(const std::string& path, std::vector<Channel>& channels, const ExportOptions& o,
               const std::string& stamp, std::int64_t seconds, std::int64_t records,
               const std::vector<Annotation>& annotations, unsigned long long& done,
               unsigned long long total, const ProgressReport& progress) {
  const int bytes = o.edf ? 2 : 3;
  const int handle = edfopen_file_writeonly(
      path.c_str(), o.edf ? EDFLIB_FILETYPE_EDFPLUS : EDFLIB_FILETYPE_BDFPLUS,
      int(channels.size()));
  if (handle < 0)
    Fail(kExitOutput, "cannot create " + path + " (writer error " + std::to_string(handle) + ")");
  struct Closer {
    int handle;
    bool open = true;
    ~Closer() {
      if (open) edfclose_file(handle);
    }
  } closer{handle};

  EdfCall(edf_set_datarecord_duration(handle, int(seconds * 100000)), "the record length");
  for (std::size_t i = 0; i < channels.size(); ++i) {
    const Channel& c = channels[i];
    const int s = int(i);
    EdfCall(edf_set_samplefrequency(handle, s, int(c.perRecord)), "a sample count");
    EdfCall(edf_set_physical_minimum(handle, s, ForHeader(c.scaling.physMin.value)),
            "a physical minimum");
    EdfCall(edf_set_physical_maximum(handle, s, ForHeader(c.scaling.physMax.value)),
            "a physical maximum");
    EdfCall(edf_set_digital_minimum(handle, s, c.scaling.digMin), "a digital minimum");
    EdfCall(edf_set_digital_maximum(handle, s, c.scaling.digMax), "a digital maximum");
    EdfCall(edf_set_label(handle, s, c.label.c_str()), "a label");
    EdfCall(edf_set_physical_dimension(handle, s, c.scaling.dimension.c_str()), "a unit");
  }
  if (stamp.empty()) {
    EdfCall(edf_set_startdatetime(handle, 1985, 1, 1, 0, 0, 0), "the start time");
  } else {
    auto num = [&](size_t at, size_t n) { return std::stoi(stamp.substr(at, n)); };
    EdfCall(edf_set_startdatetime(handle, num(0, 4), num(4, 2), num(6, 2), num(9, 2), num(11, 2),
                                  num(13, 2)),
            "the start time (a year outside 1985 to 2084)");
  }
  // Each record holds one annotation per annotation signal.
  const std::int64_t perRecord = (std::int64_t(annotations.size()) + records - 1) / records;
  EdfCall(edf_set_number_of_annotation_signals(
              handle, int(std::clamp<std::int64_t>(perRecord, 1, kMaxAnnotationSignals))),
          "the annotation signals");
  EdfCall(edf_set_equipment(handle, "dump-to-edf"), "the equipment");

  std::int64_t recordSamples = 0, longest = 0;
  for (const Channel& c : channels) {
    recordSamples += c.perRecord;
    longest = std::max(longest, c.perRecord);
  }
  // Records are converted in batches of about kBatchBytes into two buffers in turn; the writer
  // thread writes one batch while the next one is converted.
  const std::size_t recordBytes = std::size_t(recordSamples * bytes);
  const std::int64_t batch = std::max<std::int64_t>(1, std::int64_t(kBatchBytes / recordBytes));
  std::vector<unsigned char> buffers[2] = {
      std::vector<unsigned char>(std::size_t(batch) * recordBytes),
      std::vector<unsigned char>(std::size_t(batch) * recordBytes)};
  std::vector<double> samples(static_cast<std::size_t>(longest));
  std::optional<BatchWriter> writer(std::in_place, handle, bytes, recordBytes);
  auto check = [&](int error) {
    if (error) Fail(kExitOutput, "cannot write " + path + ": " + std::strerror(error));
  };
  std::size_t sinceReport = 0;
  int current = 0;
  for (std::int64_t first = 0; first < records; first += batch) {
    const std::int64_t count = std::min(batch, records - first);
    // This buffer's last batch was written before the Write of the batch in between returned.
    sinceReport += PackBatch(channels, count, bytes, buffers[current].data(), recordBytes, samples);
    check(writer->Write(buffers[current].data(), count));
    current ^= 1;
    if (sinceReport >= kProgressBytes && progress) {
      done += sinceReport;
      sinceReport = 0;
      progress(done, total);
    }
  }
  check(writer->Finish());
  writer.reset();
  done += sinceReport;
  for (const Annotation& a : annotations) {
    EdfCall(edfwrite_annotation_utf8(handle, a.onset, -1, a.text.c_str()), "an annotation");
  }
  closer.open = false;
  if (edfclose_file(handle) < 0) Fail(kExitOutput, "cannot finish " + path);
  if (progress) progress(done, total);
}

std::string DefaultOutput(const ExportOptions& o, const std::vector<Channel>& channels,
                          const std::string& stamp) {
  const fs::path dir =
      o.files.empty() ? fs::path(o.directory) : fs::path(channels[0].path).parent_path();
  const std::string base = stamp.empty() ? "recording" : "recording-" + stamp;
  return (dir / (base + (o.edf ? ".edf" : ".bdf"))).string();
}

}  // namespace

std::string Export(const ExportOptions& o, std::ostream& notes, const ProgressReport& progress) {
  const ShrinkGuard guard;
  std::string stamp;
  std::vector<Channel> channels = FilesOfRecording(o, stamp);
  if (channels.empty()) Fail(kExitNotFound, "no dump files given");
  CheckChannels(channels, o);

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

  std::int64_t records = 0;
  for (Channel& c : channels) {
    records = std::max<std::int64_t>(records, (c.scan.samples + c.perRecord - 1) / c.perRecord);
    c.label = Label(c, notes);
    ChooseChannelScaling(c, o, o.edf ? 16 : 24);
  }
  const auto annotations = Annotations(channels, stamp, records);
  if (std::int64_t(annotations.size()) > records * kMaxAnnotationSignals) {
    notes << "note: only " << records * kMaxAnnotationSignals << " of the " << annotations.size()
          << " annotations fit so short a file\n";
  }

  TempOutput temp(output);
  WriteFile(temp.path(), channels, o, stamp, length->seconds, records, annotations, done, total,
            progress);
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
