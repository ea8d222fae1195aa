// A measurement, not a test: the converter's throughput against simply reading the same files,
// side by side in one run. Build it without sanitizers (see docs/performance.md):
//
//   export_bench [DIRECTORY [SECONDS]]
//
// writes a recording shaped like the demo one (eight channels at 256 Hz, one at 1 kHz) of SECONDS
// (default 1800) in both forms into DIRECTORY (default a new one under /tmp), then times, in turn
// and five times each: reading the files' bytes; reading their samples (through a buffer of 1 MB:
// lines through std::from_chars, raw doubles as they are); and converting them to BDF+. Prints the
// medians and the converter's ratio to each reading.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "dialog/logic/DumpFileName.h"
#include "dialog/logic/SampleText.h"
#include "tools/dump-to-edf/Export.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRepetitions = 5;
const char kStamp[] = "20261222_140312";

double g_sink = 0;  // keeps what is read from being optimised away

std::vector<std::string> WriteRecording(const fs::path& dir, int seconds, bool text) {
  fs::create_directories(dir);
  std::vector<std::string> files;
  const char* names[] = {"Fp1", "Fp2", "C3", "C4", "P3", "P4", "O1", "O2", "ECG"};
  for (int id = 0; id < 9; ++id) {
    const double rate = id == 8 ? 1000 : 256;
    const std::size_t n = std::size_t(rate * seconds);
    std::vector<double> samples(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double t = double(i) / rate;
      samples[i] = 4e-5 * std::sin(2 * M_PI * (8 + id) * t) + 1e-5 * std::sin(2 * M_PI * 50 * t) +
                   3e-6 * std::sin(double(i) * 12.9898 + id);  // some noise
    }
    const std::string path =
        (dir / dumper::ComposeDumpPath("", id, names[id], rate, kStamp)).string();
    std::ofstream out(path, std::ios::binary);
    if (text) {
      std::string lines;
      dumper::AppendSampleLines(lines, samples.data(), samples.size());
      out << lines;
    } else {
      out.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(n * 8));
    }
    files.push_back(path);
  }
  return files;
}

std::uint64_t TotalBytes(const std::vector<std::string>& files) {
  std::uint64_t total = 0;
  for (const auto& f : files) total += fs::file_size(f);
  return total;
}

void ReadBytes(const std::vector<std::string>& files) {
  std::vector<char> buffer(1 << 20);
  for (const auto& f : files) {
    const int fd = open(f.c_str(), O_RDONLY);
    for (ssize_t n; (n = read(fd, buffer.data(), buffer.size())) > 0;) g_sink += buffer[n - 1];
    close(fd);
  }
}

// Every sample of the files, read through one buffer of 1 MB: lines by std::from_chars (a line
// cut by the buffer's end is carried over to the next read), raw doubles as they are.
void ReadSamples(const std::vector<std::string>& files, bool text) {
  constexpr std::size_t kBuffer = 1 << 20;
  std::vector<char> buffer(kBuffer);
  for (const auto& f : files) {
    const int fd = open(f.c_str(), O_RDONLY);
    double sum = 0;
    std::size_t kept = 0;  // bytes of a cut line or sample at the buffer's start
    for (ssize_t n; (n = read(fd, buffer.data() + kept, kBuffer - kept)) > 0;) {
      const char* p = buffer.data();
      const char* const end = p + kept + std::size_t(n);
      if (text) {
        for (const char* eol;
             (eol = static_cast<const char*>(std::memchr(p, '\n', std::size_t(end - p)))) !=
             nullptr;
             p = eol + 1) {
          double v;
          std::from_chars(p, eol, v);
          sum += v;
        }
      } else {
        for (; end - p >= 8; p += 8) {
          double v;
          std::memcpy(&v, p, 8);
          sum += v;
        }
      }
      kept = std::size_t(end - p);
      std::memmove(buffer.data(), p, kept);
    }
    close(fd);
    g_sink += sum;
  }
}

void Convert(const fs::path& dir, const fs::path& output) {
  dump2edf::ExportOptions o;
  o.directory = dir.string();
  o.output = output.string();
  o.force = true;
  std::ostringstream notes;
  dump2edf::Export(o, notes, nullptr);
}

double Seconds(const std::function<void()>& job) {
  const auto start = std::chrono::steady_clock::now();
  job();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path top = argc > 1 && argv[1][0] ? fs::path(argv[1])
                                              : fs::temp_directory_path() /
                                                    ("export-bench-" + std::to_string(getpid()));
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 1800;
  bool pass = true;
  std::printf("recording: 8 channels at 256 Hz and one at 1000 Hz, %d s; medians of %d runs\n",
              seconds, kRepetitions);
  std::printf("%-7s %9s %14s %16s %12s %10s %10s\n", "form", "MB", "read bytes", "read samples",
              "convert", "/bytes", "/samples");
  for (const bool text : {true, false}) {
    const fs::path dir = top / (text ? "text" : "binary");
    const auto files = WriteRecording(dir, seconds, text);
    const double mb = double(TotalBytes(files)) / 1e6;
    const fs::path output = top / "out.bdf";
    std::vector<double> bytes, samples, convert;
    Convert(dir, output);  // once to warm up
    for (int r = 0; r < kRepetitions; ++r) {
      bytes.push_back(Seconds([&] { ReadBytes(files); }));
      samples.push_back(Seconds([&] { ReadSamples(files, text); }));
      fs::remove(output);  // outside the time: freeing the last output's pages is no part of it
      convert.push_back(Seconds([&] { Convert(dir, output); }));
    }
    const double b = Median(bytes), s = Median(samples), c = Median(convert);
    const double ratio = s / c;  // the converter's throughput over that of reading the samples
    pass &= ratio >= 0.5;
    std::printf("%-7s %9.1f %9.0f MB/s %11.0f MB/s %7.0f MB/s %10.2f %10.2f  %s\n",
                text ? "text" : "binary", mb, mb / b, mb / s, mb / c, b / c, ratio,
                ratio >= 0.5 ? "PASS (>= 0.5 of reading the samples)" : "MISS (< 0.5)");
  }
  if (argc <= 1 || !argv[1][0]) fs::remove_all(top);
  std::fprintf(stderr, "%s", g_sink == 12345.678 ? " " : "");
  return pass ? 0 : 1;
}
