// write-test-recording: the recording of the replay end-to-end test, and what the dumper must make
// of it.
//
//   write-test-recording [--session] DIR
//
// Writes DIR/recording.edf (EDF+, written with EDFlib) and, for each signal i, DIR/expected-i.f64:
// the volts the server must send for every sample, as the dumper's Binary form holds them (raw
// doubles in the machine's order). Prints one line per signal,
//
//   ID<TAB>LABEL<TAB>RATE<TAB>SAMPLES<TAB>FULL_SCALE
//
// with RATE as the dumper writes it in file names ("%.1f") and FULL_SCALE the larger magnitude of
// the signal's physical range in volts, the scale a comparison's tolerance is taken from.
//
// With --session it writes DIR/session.bdf instead: 16 s of BDF+ with a status channel and three
// annotations, "Stimulus A" at 2 s, "Eyes closed" at 10 s (for 5 s) and "Stimulus B" at 15.5 s
// (SessionRecording in TestRecording.h), and the same expected files and lines.
#include <cmath>
#include <cstdio>
#include <string>

#include "tests/native/server/TestRecording.h"

namespace {

// Two rates, voltages in two prefixes, a range that is not symmetric about zero (an offset the
// reader must apply) and a unit that is not a voltage, over two seconds.
testclient::TestRecording EndToEndRecording() {
  testclient::TestRecording r;
  r.recordDuration10us = 50000;  // 0.5 s
  r.records = 4;
  r.signals = {
      {"Fp1", "uV", 1e-6, 100, -3000, 3000, -30000, 30000, {}},
      {"Cz", "uV", 1e-6, 100, -200, 800, -32768, 32767, {}},
      {"EMG left", "mV", 1e-3, 25, -5, 5, -25000, 25000, {}},
      {"Temp", "degC", 1.0, 25, 30, 40, 0, 1000, {}},
  };
  r.FillPattern();
  return r;
}

bool WriteExpected(const std::string& path, const testclient::TestSignal& signal) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  bool ok = true;
  for (size_t i = 0; i < signal.digital.size() && ok; ++i) {
    const double volts = signal.Volts(i);
    ok = std::fwrite(&volts, sizeof volts, 1, file) == 1;
  }
  return std::fclose(file) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  const bool session = argc == 3 && std::string(argv[1]) == "--session";
  if (argc != 2 && !session) {
    std::fprintf(stderr, "usage: write-test-recording [--session] DIR\n");
    return 2;
  }
  const std::string dir = argv[argc - 1];
  const testclient::TestRecording recording =
      session ? testclient::SessionRecording() : EndToEndRecording();
  std::string error;
  if (!recording.Write(dir + (session ? "/session.bdf" : "/recording.edf"), error)) {
    std::fprintf(stderr, "write-test-recording: %s\n", error.c_str());
    return 1;
  }
  for (size_t s = 0; s < recording.signals.size(); ++s) {
    const testclient::TestSignal& signal = recording.signals[s];
    const std::string path = dir + "/expected-" + std::to_string(s) + ".f64";
    if (!WriteExpected(path, signal)) {
      std::fprintf(stderr, "write-test-recording: cannot write %s\n", path.c_str());
      return 1;
    }
    const double fullScale =
        std::fmax(std::fabs(signal.physMin), std::fabs(signal.physMax)) * signal.toVolts;
    std::printf("%zu\t%s\t%.1f\t%zu\t%.17g\n", s, signal.label.c_str(), recording.Rate(s),
                signal.digital.size(), fullScale);
  }
  return 0;
}
