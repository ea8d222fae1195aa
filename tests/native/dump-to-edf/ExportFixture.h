// ExportFixture.h: what the converter's tests share: a directory of their own, dump files
// written as the dumper writes them, the converter run as a user runs it, and its output read back
// through libbiosig.
#pragma once

#include <biosig.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dialog/logic/DumpFileName.h"
#include "dialog/logic/SampleText.h"

namespace export_fixture {

namespace fs = std::filesystem;

inline const char kStamp[] = "20261222_140312";

class Dir {
 public:
  Dir() {
    char pattern[] = "/tmp/dump-to-edf-test-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~Dir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& file) const { return path_ + "/" + file; }
  // The converter's output in it, finished or temporary, if any.
  std::vector<std::string> Outputs() const {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(path_)) {
      const std::string name = e.path().filename().string();
      if (name.find(".bdf") != name.npos || name.find(".edf") != name.npos) found.push_back(name);
    }
    return found;
  }

 private:
  std::string path_;
};

inline std::string DumpName(int id, const std::string& name, double rate,
                            const std::string& stamp = kStamp) {
  return dumper::ComposeDumpPath("", id, name, rate, stamp);
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string TextForm(const std::vector<double>& samples) {
  std::string text;
  dumper::AppendSampleLines(text, samples.data(), samples.size());
  return text;
}

// The samples as the text form holds them.
inline std::vector<double> AsText(const std::vector<double>& samples) {
  std::vector<double> held;
  const std::string text = TextForm(samples);
  for (const char* p = text.c_str(); *p; p = std::strchr(p, '\n') + 1) {
    held.push_back(std::strtod(p, nullptr));
  }
  return held;
}

inline std::string BinaryForm(const std::vector<double>& samples) {
  return std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * 8);
}

struct Outcome {
  int status;
  std::string out, err;
};

inline std::string Quote(const std::string& s) { return "'" + s + "'"; }

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline Outcome Convert(const Dir& dir, const std::string& args) {
  const std::string cmd = std::string(DUMP_TO_EDF_PATH) + " " + args + " >" +
                          Quote(dir / "stdout") + " 2>" + Quote(dir / "stderr") + " </dev/null";
  const int raw = std::system(cmd.c_str());
  Outcome r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadAll(dir / "stdout"),
            ReadAll(dir / "stderr")};
  fs::remove(dir / "stdout");
  fs::remove(dir / "stderr");
  return r;
}

inline std::vector<double> Wave(std::size_t n, double rate, double amplitude, double hz,
                                double offset = 0) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = offset + amplitude * std::sin(2 * M_PI * hz * double(i) / rate) +
           amplitude * 0.1 * std::cos(2 * M_PI * 7.3 * hz * double(i) / rate);
  }
  return v;
}

// ---- reading back through libbiosig

struct Signal {
  std::string label, unit;
  double rate = 0;
  double step = 0;            // physical units per digital step
  std::vector<double> volts;  // the physical values in the file's unit, to volts where a voltage
  double toBase = 1;
};

struct Readback {
  std::vector<Signal> signals;
  std::vector<std::pair<double, std::string>> events;  // onset in seconds, text
  std::tm start{};
};

inline double UnitFactor(const std::string& unit) {
  if (unit == "uV") return 1e-6;
  if (unit == "mV") return 1e-3;
  return 1;
}

inline Readback ReadBack(const std::string& path) {
  Readback rb;
  HDRTYPE* hdr = sopen(path.c_str(), "r", nullptr);
  EXPECT_TRUE(hdr && !biosig_check_error(hdr)) << path;
  if (!hdr) return rb;
  // Physical values, one column per signal, with the digital limits kept as values.
  biosig_reset_flag(
      hdr, BIOSIG_FLAG_UCAL | BIOSIG_FLAG_OVERFLOWDETECTION | BIOSIG_FLAG_ROW_BASED_CHANNELS);
  const size_t records = biosig_get_number_of_records(hdr);
  const long channels = biosig_get_number_of_channels(hdr);
  EXPECT_EQ(sread(nullptr, 0, records, hdr), records);
  biosig_data_type* data = nullptr;
  size_t rows = 0, columns = 0;
  EXPECT_EQ(biosig_get_datablock(hdr, &data, &rows, &columns), 0);
  for (long k = 0; k < channels; ++k) {
    CHANNEL_TYPE* ch = biosig_get_channel(hdr, int(k));
    Signal s;
    s.label = biosig_channel_get_label(ch);
    const char* unit = biosig_channel_get_physdim(ch);
    s.unit = unit ? unit : "";
    s.rate = biosig_get_channel_samplerate(hdr, int(k));
    s.step = biosig_channel_get_cal(ch);
    s.toBase = UnitFactor(s.unit);
    // libbiosig repeats each sample of a slower signal to the rate of the fastest one.
    const size_t perRecord = biosig_channel_get_samples_per_record(ch);
    const size_t every = rows / (records * perRecord);
    for (size_t i = 0; i < records * perRecord; ++i) s.volts.push_back(data[k * rows + i * every]);
    rb.signals.push_back(s);
  }
  const double eventRate = biosig_get_eventtable_samplerate(hdr);
  for (size_t n = 0; n < biosig_get_number_of_events(hdr); ++n) {
    uint32_t pos = 0;
    const char* desc = nullptr;
    biosig_get_nth_event(hdr, n, nullptr, &pos, nullptr, nullptr, nullptr, &desc);
    rb.events.emplace_back(pos / eventRate, desc ? desc : "");
  }
  biosig_get_startdatetime(hdr, &rb.start);
  sclose(hdr);
  destructHDR(hdr);
  return rb;
}

}  // namespace export_fixture
