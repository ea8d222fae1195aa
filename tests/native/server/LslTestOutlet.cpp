// lsl-test-outlet: one LSL stream of the tests' own, through the liblsl of the tests (loaded at
// run time, like the server's). Arguments: the library's path, then KEY=VALUE:
//
//   name, type, source (source id; empty: none), channels, rate (0: irregular), format (double,
//   float, int32, int16, int8, int64, string), labels (1: desc/channels/channel/label and unit),
//   unit, samples (how many), first (index of the first), chunk (samples a push), linger
//   (seconds the outlet stays after its last push), record (a path prefix: every value pushed is
//   also written to PREFIX.C.f64 for channel C and every timestamp to PREFIX.t.f64, raw doubles)
//
// It waits up to 20 s for a consumer, prints "t0 T" (liblsl's clock at its first sample), pushes
// sample k with timestamp t0 + (k - first) / rate when that time comes (an irregular stream: 10 a
// second) (a string stream: "marker
// k" every 100 ms, each printed as "marker k T"), lingers, prints "done" and exits 0.
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/native/server/LslTestSignal.h"

namespace {

struct Handle;
using H = Handle*;

struct OutletApi {
  H (*create_streaminfo)(const char*, const char*, int32_t, double, int32_t, const char*);
  H (*get_desc)(H);
  H (*append_child)(H, const char*);
  H (*append_child_value)(H, const char*, const char*);
  H (*create_outlet)(H, int32_t, int32_t);
  void (*destroy_outlet)(H);
  void (*destroy_streaminfo)(H);
  int32_t (*wait_for_consumers)(H, double);
  int32_t (*push_chunk_dtn)(H, const double*, unsigned long, const double*);
  int32_t (*push_sample_strt)(H, const char**, double);
  double (*local_clock)();
};

template <typename F>
void Bind(void* lib, const char* name, F& f) {
  f = reinterpret_cast<F>(dlsym(lib, name));
  if (!f) {
    std::fprintf(stderr, "lsl-test-outlet: %s missing\n", name);
    std::exit(2);
  }
}

int FormatCode(const std::string& f) {
  const std::map<std::string, int> codes{{"float", 1}, {"double", 2}, {"string", 3}, {"int32", 4},
                                         {"int16", 5}, {"int8", 6},   {"int64", 7}};
  auto it = codes.find(f);
  return it == codes.end() ? 0 : it->second;
}

void SleepUntilClock(const OutletApi& lsl, double t) {
  const double wait = t - lsl.local_clock();
  if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  void* lib = dlopen(argv[1], RTLD_NOW);
  if (!lib) {
    std::fprintf(stderr, "lsl-test-outlet: %s\n", dlerror());
    return 2;
  }
  OutletApi lsl;
  Bind(lib, "lsl_create_streaminfo", lsl.create_streaminfo);
  Bind(lib, "lsl_get_desc", lsl.get_desc);
  Bind(lib, "lsl_append_child", lsl.append_child);
  Bind(lib, "lsl_append_child_value", lsl.append_child_value);
  Bind(lib, "lsl_create_outlet", lsl.create_outlet);
  Bind(lib, "lsl_destroy_outlet", lsl.destroy_outlet);
  Bind(lib, "lsl_destroy_streaminfo", lsl.destroy_streaminfo);
  Bind(lib, "lsl_wait_for_consumers", lsl.wait_for_consumers);
  Bind(lib, "lsl_push_chunk_dtn", lsl.push_chunk_dtn);
  Bind(lib, "lsl_push_sample_strt", lsl.push_sample_strt);
  Bind(lib, "lsl_local_clock", lsl.local_clock);

  std::map<std::string, std::string> a{
      {"name", "Test"},     {"type", "EEG"}, {"source", ""}, {"channels", "1"},  {"rate", "100"},
      {"format", "double"}, {"labels", "0"}, {"unit", "uV"}, {"samples", "100"}, {"first", "0"},
      {"chunk", "10"},      {"linger", "1"}, {"record", ""}};
  for (int i = 2; i < argc; ++i) {
    const std::string kv = argv[i];
    const size_t eq = kv.find('=');
    if (eq == std::string::npos || !a.count(kv.substr(0, eq))) return 2;
    a[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  const std::string format = a["format"];
  const int channels = std::atoi(a["channels"].c_str());
  const double rate = std::atof(a["rate"].c_str());
  const double period = rate > 0 ? 1.0 / rate : 0.1;  // an irregular stream: 10 samples a second
  const uint64_t samples = std::strtoull(a["samples"].c_str(), nullptr, 10);
  const uint64_t first = std::strtoull(a["first"].c_str(), nullptr, 10);
  const uint64_t chunk = std::max<uint64_t>(1, std::strtoull(a["chunk"].c_str(), nullptr, 10));

  H info = lsl.create_streaminfo(a["name"].c_str(), a["type"].c_str(), channels, rate,
                                 FormatCode(format), a["source"].c_str());
  if (a["labels"] == "1") {
    H list = lsl.append_child(lsl.get_desc(info), "channels");
    for (int c = 0; c < channels; ++c) {
      H ch = lsl.append_child(list, "channel");
      lsl.append_child_value(ch, "label", (a["name"] + "-L" + std::to_string(c)).c_str());
      lsl.append_child_value(ch, "unit", a["unit"].c_str());
    }
  }
  H outlet = lsl.create_outlet(info, 0, 360);
  lsl.destroy_streaminfo(info);  // the outlet keeps a copy
  if (!lsl.wait_for_consumers(outlet, 20.0)) {
    std::puts("no consumer");
    return 1;
  }
  const double t0 = lsl.local_clock();
  std::printf("t0 %.9f\n", t0);
  std::fflush(stdout);
  if (format == "string") {
    for (uint64_t k = first; k < first + samples; ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const std::string text = "marker " + std::to_string(k);
      std::vector<const char*> values(size_t(channels), text.c_str());
      const double t = lsl.local_clock();
      lsl.push_sample_strt(outlet, values.data(), t);
      std::printf("marker %llu %.9f\n", (unsigned long long)k, t);
      std::fflush(stdout);
    }
  } else {
    std::vector<std::FILE*> files;
    if (!a["record"].empty()) {
      for (int c = 0; c < channels; ++c)
        files.push_back(std::fopen((a["record"] + "." + std::to_string(c) + ".f64").c_str(), "wb"));
      files.push_back(std::fopen((a["record"] + ".t.f64").c_str(), "wb"));
      for (std::FILE* f : files)
        if (!f) return 2;
    }
    std::vector<double> values, times;
    const bool doubles = format == "double";  // the benchmark's case, without a compare a value
    for (uint64_t k = first; k < first + samples; k += chunk) {
      const uint64_t n = std::min(chunk, first + samples - k);
      values.clear();
      times.clear();
      for (uint64_t j = k; j < k + n; ++j) {
        for (int c = 0; c < channels; ++c)
          values.push_back(doubles ? lsltest::DoubleValue(c, j)
                                   : lsltest::OutletValue(format, c, j));
        times.push_back(t0 + double(j - first) * period);
      }
      SleepUntilClock(lsl, times.back());
      lsl.push_chunk_dtn(outlet, values.data(), (unsigned long)values.size(), times.data());
      for (size_t i = 0; i < files.size() && !values.empty(); ++i)
        for (uint64_t j = 0; j < n; ++j) {
          const double v = i + 1 < files.size() ? values[j * size_t(channels) + i] : times[j];
          std::fwrite(&v, sizeof v, 1, files[i]);
        }
    }
    for (std::FILE* f : files) std::fclose(f);
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(a["linger"].c_str())));
  lsl.destroy_outlet(outlet);
  std::puts("done");
  return 0;
}
