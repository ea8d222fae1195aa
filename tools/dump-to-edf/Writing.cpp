// Writing.cpp: converting the samples record by record and writing them through EDFlib.
//
// Records are converted in batches of about a megabyte into two buffers in turn, while a thread
// of its own writes the batch before. Files are mapped, so no more than two batches of records
// are held in memory.
#include "tools/dump-to-edf/Writing.h"

#include <edflib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

namespace dump2edf {

namespace {

// Records are converted and written in batches of about this size.
constexpr std::size_t kBatchBytes = std::size_t(1) << 20;
// Progress is reported after about this many bytes of input.
constexpr std::size_t kProgressBytes = 8 << 20;

// The temporary output, removed on every failure and on the signals that end the program: Ctrl+C
// and Ctrl+\ at the terminal, a closed terminal, kill. A signal ignored from the start (nohup)
// stays ignored.
char g_tempPath[4096] = "";
constexpr int kEndingSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};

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

// Converts up to n of the channel's samples that are due, from where the second pass stands in
// its file, to digital values at out; returns how many.
std::size_t PackSamples(Channel& c, std::size_t n, int bytes, unsigned char* out,
                        std::vector<double>& samples) {
  // Raw doubles are converted where they lie in the mapped file (8-byte aligned: the mapping
  // begins on a page); text is decoded into the buffer first.
  const double* from = samples.data();
  if (c.form == Form::Binary) {
    n = std::min(n, (c.file->size() - c.at) / 8);
    from = reinterpret_cast<const double*>(c.file->data() + c.at);
    c.at += n * 8;
  } else {
    n = DecodeSamples(c.form, c.file->data(), c.file->size(), c.at, samples.data(), n);
  }
  if (n > 0) c.last = from[n - 1];
  c.clipped += c.scaling.Pack(from, n, bytes, out);
  return n;
}

// n copies of the sample before at out.
void PackPad(Channel& c, std::size_t n, int bytes, unsigned char* out,
             std::vector<double>& samples) {
  std::fill(samples.begin(), samples.begin() + std::ptrdiff_t(n), c.last);
  c.clipped += c.scaling.Pack(samples.data(), n, bytes, out);
}

// Converts the next count records' samples of one channel into its place in each record (at
// out, then every recordBytes), its pieces in turn and its last sample again past them; returns
// the input bytes used.
std::size_t PackChannel(Channel& c, std::int64_t count, int bytes, unsigned char* out,
                        std::size_t recordBytes, std::vector<double>& samples) {
  const std::size_t before = c.at;
  const std::size_t wanted = std::size_t(c.perRecord);
  for (std::int64_t r = 0; r < count; ++r, out += recordBytes) {
    for (std::size_t done = 0; done < wanted;) {
      const std::size_t room = wanted - done;
      unsigned char* at = out + done * std::size_t(bytes);
      Piece* p = c.piece < c.pieces.size() ? &c.pieces[c.piece] : nullptr;
      std::size_t n;
      if (p && p->pad > 0) {
        n = std::size_t(std::min<std::uint64_t>(room, p->pad));
        PackPad(c, n, bytes, at, samples);
        p->pad -= n;
      } else if (p && p->samples > 0) {
        n = PackSamples(c, std::size_t(std::min<std::uint64_t>(room, p->samples)), bytes, at,
                        samples);
        p->samples = n > 0 ? p->samples - n : 0;  // a file shorter than its scan: its end
      } else if (p) {
        ++c.piece;
        continue;
      } else {
        n = room;  // past the channel's end
        PackPad(c, n, bytes, at, samples);
      }
      done += n;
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

}  // namespace

ShrinkGuard::ShrinkGuard() { previous_ = std::signal(SIGBUS, FileShrankAndExit); }

ShrinkGuard::~ShrinkGuard() { std::signal(SIGBUS, previous_); }

TempOutput::TempOutput(const std::string& output)
    : path_(output + ".tmp-" + std::to_string(getpid())) {
  std::snprintf(g_tempPath, sizeof g_tempPath, "%s", path_.c_str());
  for (int sig : kEndingSignals) {
    if (std::signal(sig, RemoveTempAndExit) == SIG_IGN) std::signal(sig, SIG_IGN);
  }
}

TempOutput::~TempOutput() {
  if (!kept_) unlink(path_.c_str());
  g_tempPath[0] = '\0';
  for (int sig : kEndingSignals) {
    if (std::signal(sig, SIG_DFL) == SIG_IGN) std::signal(sig, SIG_IGN);
  }
}

void WriteFile(const std::string& path, std::vector<Channel>& channels, const ExportOptions& o,
               const StartTime& start, std::int64_t seconds, std::int64_t records,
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

  SetHeader(handle, channels, start, seconds, records, annotations.size());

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
    EdfCall(edfwrite_annotation_utf8(handle, a.onset, a.duration, a.text.c_str()), "an annotation");
  }
  closer.open = false;
  if (edfclose_file(handle) < 0) Fail(kExitOutput, "cannot finish " + path);
  if (progress) progress(done, total);
}

}  // namespace dump2edf
