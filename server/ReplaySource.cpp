#include "server/ReplaySource.h"

#include <biosig.h>
#include <edflib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "protocol/NameRules.h"
#include "protocol/Protocol.h"
#include "server/Log.h"

namespace server {
namespace {

constexpr int kProbeRefused = 10;  // the probe's exit status for a file it could not read
constexpr auto kProbeTimeout = std::chrono::seconds(30);
constexpr double kChunkSeconds = 1.0;  // records read at a time: about this much of the file

// The message of libbiosig's error state, or "" when there is none.
std::string BiosigError(HDRTYPE* hdr) {
  if (!hdr || !biosig_check_error(hdr)) return "";
  char* text = biosig_get_errormsg(hdr);
  std::string message = text ? text : "unknown error";
  std::free(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  return message.empty() ? "unknown error" : message;
}

// sread of libbiosig 2.5 reads the blocks into the start of its raw buffer but decodes them from
// block (START - hdr->AS.first) of it, and leaves AS.first as it was (0): every read that does not
// start at block 0 decodes past the blocks read. Naming the requested block as the buffer's first
// makes that offset 0; an empty buffer (length 0) still makes it read from the file.
size_t ReadRecords(HDRTYPE* hdr, size_t first, size_t count) {
  hdr->AS.first = first;
  hdr->AS.length = 0;
  return sread(nullptr, first, count, hdr);
}

// A text of the file as the protocol takes it: UTF-8 (a text that is not is taken as Latin-1, the
// code page of older files), a control character as a space, at most maxLength bytes (cut before
// a character that would not fit whole).
std::string ProtocolText(const char* text, size_t maxLength) {
  std::string in = text ? text : "";
  if (!protocol::IsUtf8(in)) {
    std::string utf8;
    for (unsigned char c : in) {
      if (c < 0x80) {
        utf8 += char(c);
      } else {
        utf8 += char(0xC0 | (c >> 6));
        utf8 += char(0x80 | (c & 0x3F));
      }
    }
    in = utf8;
  }
  for (char& c : in)
    if (protocol::IsControlCharacter(static_cast<unsigned char>(c))) c = ' ';
  in.resize(protocol::CutAtCharacter(in, maxLength).size());
  return in;
}

// The file's start as "2026-12-24 09:30:15.000" (its own clock, whose zone the file does not
// say), from libbiosig's time: days since year 0 in the upper 32 bits, the fraction of the day
// in the lower.
std::string StartText(HDRTYPE* hdr) {
  const uint64_t t = biosig_get_startdatetime_gdf(hdr);
  if (t == 0) return "unknown";
  constexpr int64_t kDaysTo1970 = 719529;
  const double dayFraction = double(t & 0xFFFFFFFFu) / 4294967296.0;
  const int64_t ms =
      (int64_t(t >> 32) - kDaysTo1970) * 86400000 + int64_t(std::llround(dayFraction * 86400000.0));
  const std::time_t seconds = std::time_t(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  std::tm tm{};
  if (!gmtime_r(&seconds, &tm)) return "unknown";
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                int(ms - int64_t(seconds) * 1000));
  return text;
}

// libbiosig turns the status channel of a BDF file (the trigger lines) into events without a text
// and leaves the channel out; it is sent as a channel of its own instead.
void KeepStatusChannel(HDRTYPE* hdr) {
  if (biosig_get_filetype(hdr) != BDF) return;
  for (int k = 0; k < hdr->NS; ++k) {
    CHANNEL_TYPE& c = hdr->CHANNEL[k];
    if (!c.OnOff && std::strncmp(c.Label, "Status", 6) == 0) c.OnOff = 1;
  }
}

void Close(HDRTYPE* hdr) {
  if (!hdr) return;
  sclose(hdr);
  destructHDR(hdr);
}

// "" when libbiosig opens the file and reads its first and last record.
std::string CheckReadable(const char* path) {
  HDRTYPE* hdr = sopen(path, "r", nullptr);
  if (!hdr) return "libbiosig cannot open it";
  std::string error = BiosigError(hdr);
  const size_t records = biosig_get_number_of_records(hdr);
  if (error.empty() && biosig_get_number_of_channels(hdr) <= 0) error = "it has no signals";
  if (error.empty() && records == 0) error = "it has no samples";
  if (error.empty() && ReadRecords(hdr, 0, 1) != 1) error = "cannot read its first record";
  if (error.empty() && ReadRecords(hdr, records - 1, 1) != 1)
    error = "it is truncated: record " + std::to_string(records) + " of " +
            std::to_string(records) + " cannot be read";
  Close(hdr);
  return error;
}

void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += size_t(n);
  }
}

// libbiosig may read past its own buffers, and crash, on a damaged file (a truncated EDF+ file
// makes it do so). The file is therefore first opened and read at both ends in a child process;
// only a file that passes there is opened by the server itself.
bool ProbeInChild(const std::string& path, std::string& error) {
  int fds[2];
  if (pipe(fds) != 0) {
    error = std::string("cannot start the probe: ") + std::strerror(errno);
    return false;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    error = std::string("cannot start the probe: ") + std::strerror(errno);
    return false;
  }
  if (pid == 0) {
    close(fds[0]);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);  // libbiosig's warnings about a file it is about to refuse
    dup2(null, STDERR_FILENO);
    const std::string why = CheckReadable(path.c_str());
    WriteAll(fds[1], why);
    _exit(why.empty() ? 0 : kProbeRefused);
  }
  close(fds[1]);
  std::string message;
  const auto deadline = std::chrono::steady_clock::now() + kProbeTimeout;
  bool timedOut = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    const int r = left.count() > 0 ? poll(&p, 1, int(left.count())) : 0;
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      timedOut = true;
      break;
    }
    char buffer[512];
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    message.append(buffer, size_t(n));
  }
  close(fds[0]);
  if (timedOut) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) {
    error = "libbiosig did not finish reading it within 30 s";
    return false;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  if (WIFEXITED(status) && WEXITSTATUS(status) == kProbeRefused)
    error = message;
  else
    error = "libbiosig failed on it: the file is damaged or truncated";
  return false;
}

// What EDFlib reads of an EDF(+) or BDF(+) file beside libbiosig: the annotations, and each
// signal's unit as the file writes it.
//
// libbiosig derives events of its own from a BDF file's status channel, appends them to the
// file's annotations and names them by the annotations' codes (a status value of 1 became a
// "Stimulus A"); the status channel is sent as a channel of its own, so the annotations of these
// formats come from EDFlib, which reads them alone. Other formats' come from libbiosig.
struct EdfSideInfo {
  bool read = false;
  std::vector<std::string> labels, units;  // of each signal, annotation signals left out
  std::vector<RecordedEvent> annotations;
};

std::string Trimmed(const char* text) {
  std::string s = text;
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

EdfSideInfo ReadWithEdflib(const std::string& path) {
  EdfSideInfo info;
  auto header = std::make_unique<edf_hdr_struct>();
  if (edfopen_file_readonly(path.c_str(), header.get(), EDFLIB_READ_ANNOTATIONS) != 0) {
    Log("EDFlib cannot read the file (error %d): annotations and units from libbiosig",
        header->filetype);
    return info;
  }
  info.read = true;
  for (int i = 0; i < header->edfsignals; ++i) {
    info.labels.push_back(Trimmed(header->signalparam[i].label));
    info.units.push_back(Trimmed(header->signalparam[i].physdimension));
  }
  for (long long n = 0; n < header->annotations_in_file; ++n) {
    edf_annotation_struct a{};
    if (edf_get_annotation(header->handle, int(n), &a) != 0) continue;
    RecordedEvent e;
    e.onsetSeconds = double(a.onset) / EDFLIB_TIME_DIMENSION;
    if (a.duration_l >= 0) e.durationSeconds = double(a.duration_l) / EDFLIB_TIME_DIMENSION;
    e.text = ProtocolText(a.annotation, protocol::kMaxEventTextLength);
    info.annotations.push_back(e);
  }
  edfclose_file(header->handle);
  return info;
}

class BiosigRecording : public Recording {
 public:
  ~BiosigRecording() override { Close(hdr_); }

  bool Open(const std::string& path, std::string& error);

  const std::vector<ChannelConfig>& Signals() const override { return signals_; }
  std::vector<RecordedEvent> Events() const override { return events_; }
  uint64_t SampleCount(size_t signal) const override {
    return uint64_t(records_) * perRecord_[signal];
  }
  bool Read(size_t signal, uint64_t first, uint32_t count, double* out,
            std::string& error) override;

 private:
  bool Load(size_t record, std::string& error);
  void ReadEvents();
  void ReadBiosigEvents();
  std::string FileUnit(size_t k, const std::string& label) const;
  void LogWhatIsNotSent();

  HDRTYPE* hdr_ = nullptr;
  std::vector<ChannelConfig> signals_;
  std::vector<RecordedEvent> events_;
  EdfSideInfo edf_;
  std::vector<size_t> column_;     // of each signal in what sread returns
  std::vector<size_t> perRecord_;  // samples of each signal in one record
  std::vector<double> toVolts_;    // factor to volts, 1 for a unit that is not a voltage
  size_t records_ = 0;
  size_t columns_ = 0;
  size_t chunkRecords_ = 1;
  // Samples of records [cacheFirst_, cacheFirst_ + cacheRecords_), per signal.
  size_t cacheFirst_ = 0;
  size_t cacheRecords_ = 0;
  std::vector<std::vector<double>> cache_;
};

bool BiosigRecording::Open(const std::string& path, std::string& error) {
  hdr_ = sopen(path.c_str(), "r", nullptr);
  error = hdr_ ? BiosigError(hdr_) : "libbiosig cannot open it";
  if (!error.empty()) return false;
  // Physical values, one column per signal, every value as the file has it.
  biosig_reset_flag(
      hdr_, BIOSIG_FLAG_UCAL | BIOSIG_FLAG_OVERFLOWDETECTION | BIOSIG_FLAG_ROW_BASED_CHANNELS);
  KeepStatusChannel(hdr_);
  const FileFormat format = biosig_get_filetype(hdr_);
  if (format == EDF || format == BDF) edf_ = ReadWithEdflib(path);
  records_ = biosig_get_number_of_records(hdr_);
  const long count = biosig_get_number_of_channels(hdr_);
  columns_ = count > 0 ? size_t(count) : 0;
  const uint16_t voltBase = PhysDimCode("V") & 0xFFE0;  // the low five bits are the prefix
  for (size_t k = 0; k < columns_; ++k) {
    CHANNEL_TYPE* channel = biosig_get_channel(hdr_, int(k));
    const char* label = channel ? biosig_channel_get_label(channel) : nullptr;
    const std::string name = label ? label : "";
    const size_t perRecord = channel ? biosig_channel_get_samples_per_record(channel) : 0;
    const double rate = biosig_get_channel_samplerate(hdr_, int(k));
    if (perRecord == 0 || !std::isfinite(rate) || !(rate > 0)) {
      Log("signal %u \"%s\": no fixed sample rate, left out", unsigned(k), name.c_str());
      continue;
    }
    const uint16_t unit = biosig_channel_get_physdimcode(channel);
    const bool volts = (unit & 0xFFE0) == voltBase;
    const std::string fileUnit = unit ? biosig_channel_get_physdim(channel) : FileUnit(k, name);
    const char* unitText = fileUnit.empty() ? nullptr : fileUnit.c_str();
    // What the samples are sent in: volts for a voltage, otherwise the file's unit.
    const std::string sentUnit = volts ? "V" : ProtocolText(unitText, protocol::kMaxNameLength);
    signals_.push_back({int32_t(k), name, rate, protocol::Waveform::Sine, sentUnit});
    column_.push_back(k);
    perRecord_.push_back(perRecord);
    toVolts_.push_back(volts ? PhysDimScale(unit) : 1.0);
    Log("signal %u \"%s\": %g Hz, %llu samples, unit %s%s", unsigned(k), name.c_str(), rate,
        (unsigned long long)(uint64_t(records_) * perRecord), unitText ? unitText : "unknown",
        volts ? ", sent in V" : ", sent as it is");
  }
  if (signals_.empty()) {
    error = "it has no signal with a fixed sample rate";
    return false;
  }
  const double recordSeconds = double(perRecord_[0]) / signals_[0].sampleRate;
  chunkRecords_ = size_t(std::max(1.0, std::ceil(kChunkSeconds / recordSeconds)));
  cache_.resize(signals_.size());
  ReadEvents();
  LogWhatIsNotSent();
  return true;
}

void BiosigRecording::ReadEvents() {
  if (edf_.read)
    events_ = edf_.annotations;
  else
    ReadBiosigEvents();
  Log("%u annotations, sent as events at their onsets", unsigned(events_.size()));
}

// Annotations: the events that have a text. libbiosig numbers a channel from 1 (0: every
// channel) and counts positions and durations in samples of the event table's rate.
void BiosigRecording::ReadBiosigEvents() {
  const double rate = hdr_->EVENT.SampleRate;
  const size_t count = biosig_get_number_of_events(hdr_);
  size_t textless = 0;
  for (size_t n = 0; n < count; ++n) {
    uint16_t type = 0, chn = 0;
    uint32_t pos = 0, dur = 0;
    const char* desc = nullptr;
    if (biosig_get_nth_event(hdr_, n, &type, &pos, &chn, &dur, nullptr, &desc) != 0) continue;
    if (!desc || !*desc || !(rate > 0)) {
      ++textless;
      continue;
    }
    RecordedEvent e;
    e.onsetSeconds = pos / rate;
    e.durationSeconds = dur > 0 ? dur / rate : -1;
    for (const ChannelConfig& c : signals_)
      if (chn > 0 && c.id == int32_t(chn) - 1) e.hasChannel = true, e.channelId = c.id;
    e.text = ProtocolText(desc, protocol::kMaxEventTextLength);
    events_.push_back(e);
  }
  if (textless)
    Log("%u events without a text (codes of the status channel or of the format): not sent",
        unsigned(textless));
}

// The unit the file writes for signal k, when libbiosig does not know it (its table lacks
// "degC", for one): EDFlib's, whose signals are libbiosig's in the same order.
std::string BiosigRecording::FileUnit(size_t k, const std::string& label) const {
  if (k >= edf_.labels.size() || edf_.labels[k] != label) return "";
  return edf_.units[k];
}

void BiosigRecording::LogWhatIsNotSent() {
  Log("recording started %s by its own clock: not sent (clients get the time each sample is "
      "played)",
      StartText(hdr_).c_str());
  Log("not sent: the file's patient and recording fields, and each signal's physical range, "
      "filter and transducer");
}

bool BiosigRecording::Load(size_t record, std::string& error) {
  const size_t wanted = std::min(chunkRecords_, records_ - record);
  const size_t got = ReadRecords(hdr_, record, wanted);
  biosig_data_type* data = nullptr;
  size_t rows = 0, columns = 0;
  if (got != wanted || biosig_get_datablock(hdr_, &data, &rows, &columns) != 0 || !data) {
    const std::string why = BiosigError(hdr_);
    error = "record " + std::to_string(record + 1) + " cannot be read" +
            (why.empty() ? "" : ": " + why);
    return false;
  }
  if (columns != columns_ || rows % got != 0) {
    error = "libbiosig returned " + std::to_string(columns) + " columns of " +
            std::to_string(rows) + " rows for " + std::to_string(got) + " records";
    return false;
  }
  // libbiosig repeats each sample of a slower signal to the rate of the fastest one.
  const size_t rowsPerRecord = rows / got;
  for (size_t s = 0; s < signals_.size(); ++s) {
    if (rowsPerRecord % perRecord_[s] != 0) {
      error = "signal " + std::to_string(signals_[s].id) + " does not divide the record";
      return false;
    }
    const size_t step = rowsPerRecord / perRecord_[s];
    const double* column = data + column_[s] * rows;
    std::vector<double>& samples = cache_[s];
    samples.resize(got * perRecord_[s]);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = column[i * step] * toVolts_[s];
  }
  cacheFirst_ = record;
  cacheRecords_ = got;
  return true;
}

bool BiosigRecording::Read(size_t signal, uint64_t first, uint32_t count, double* out,
                           std::string& error) {
  const uint64_t perRecord = perRecord_[signal];
  while (count > 0) {
    const size_t record = size_t(first / perRecord);
    if (record >= records_) {
      error = "past the end of the file";
      return false;
    }
    if (record < cacheFirst_ || record >= cacheFirst_ + cacheRecords_) {
      if (!Load(record, error)) return false;
    }
    const uint64_t offset = first - uint64_t(cacheFirst_) * perRecord;
    const uint64_t available = uint64_t(cacheRecords_) * perRecord - offset;
    const uint32_t n = uint32_t(std::min<uint64_t>(count, available));
    std::memcpy(out, cache_[signal].data() + offset, n * sizeof(double));
    out += n;
    first += n;
    count -= n;
  }
  return true;
}

}  // namespace

std::unique_ptr<Recording> OpenRecording(const std::string& path, std::string& error) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) {
    error = std::strerror(errno);
    return nullptr;
  }
  std::fclose(file);
  if (!ProbeInChild(path, error)) return nullptr;
  auto recording = std::make_unique<BiosigRecording>();
  if (!recording->Open(path, error)) return nullptr;
  return recording;
}

}  // namespace server
