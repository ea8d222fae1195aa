/*
 * Builds small recordings in memory and writes them as EDF+ or BDF+ files through EDFlib. The
 * samples are kept as digital values, and the expected physical values, tolerances and rates are
 * computed from the same header fields that go into the file. A recording's signals and record
 * count must be set before FillPattern, which sizes the sample arrays that Write then cuts into
 * records.
 */
#include "tests/native/server/TestRecording.h"

#include <edflib.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace testclient {

// Maps the digital range linearly onto the physical one. With 0 to 1000 standing for 30 to 40, a
// step is 0.01 and the digital value 250 gives 32.5.
double TestSignal::Physical(size_t i) const {
  const double step = (physMax - physMin) / (double(digMax) - digMin);
  return physMin + (double(digital[i]) - digMin) * step;
}

// A thousandth of one digital step, in volts: tight enough to tell neighbouring digital values
// apart, with room for rounding.
double TestSignal::Tolerance() const {
  return 1e-3 * (physMax - physMin) / (double(digMax) - digMin) * toVolts;
}

double TestRecording::Rate(size_t signal) const {
  // The duration counts units of 10 microseconds, 1e5 to the second: 50 samples in 25000 units are
  // 200 Hz.
  return signals[signal].samplesPerRecord * 1e5 / recordDuration10us;
}

// Needs at least two samples per signal, as the first two are set to the ends of the digital
// range. The others depend on signal and index: sample 2 of signal 3 with range 0 to 1000 is
// (15838 + 314187 + 17) % 1001 = 713.
void TestRecording::FillPattern() {
  for (size_t s = 0; s < signals.size(); ++s) {
    TestSignal& sig = signals[s];
    const int64_t span = int64_t(sig.digMax) - sig.digMin + 1;
    sig.digital.resize(size_t(records) * sig.samplesPerRecord);
    for (size_t i = 0; i < sig.digital.size(); ++i)
      sig.digital[i] = int(sig.digMin + (int64_t(i) * 7919 + int64_t(s) * 104729 + 17) % span);
    sig.digital[0] = sig.digMin;
    sig.digital[1] = sig.digMax;
  }
}

bool TestRecording::Write(const std::string& path, std::string& error) const {
  const int handle = edfopen_file_writeonly(
      path.c_str(), bdf ? EDFLIB_FILETYPE_BDFPLUS : EDFLIB_FILETYPE_EDFPLUS, int(signals.size()));
  if (handle < 0) {
    error = "edfopen_file_writeonly: " + std::to_string(handle);
    return false;
  }
  // From here on `ok` short-circuits: after the first failure no further EDFlib setter or write
  // runs, but the file is still closed.
  bool ok = edf_set_datarecord_duration(handle, recordDuration10us) == 0;
  for (size_t s = 0; s < signals.size(); ++s) {
    const TestSignal& sig = signals[s];
    const int i = int(s);
    ok = ok && edf_set_samplefrequency(handle, i, sig.samplesPerRecord) == 0 &&
         edf_set_physical_maximum(handle, i, sig.physMax) == 0 &&
         edf_set_physical_minimum(handle, i, sig.physMin) == 0 &&
         edf_set_digital_maximum(handle, i, sig.digMax) == 0 &&
         edf_set_digital_minimum(handle, i, sig.digMin) == 0 &&
         edf_set_label(handle, i, sig.label.c_str()) == 0 &&
         edf_set_physical_dimension(handle, i, sig.unit.c_str()) == 0;
  }
  ok = ok && edf_set_startdatetime(handle, 2026, 12, 24, 9, 30, 15) == 0;
  for (const TestAnnotation& a : annotations) {
    // EDFlib counts annotation times in units of 100 microseconds, so 15.5 s becomes 155000; a
    // duration of -1 means none is given.
    const long long duration =
        a.durationSeconds < 0 ? -1 : (long long)std::llround(a.durationSeconds * 1e4);
    ok = ok && edfwrite_annotation_utf8(handle, std::llround(a.onsetSeconds * 1e4), duration,
                                        a.text.c_str()) == 0;
  }
  // EDFlib takes one record of each signal in turn.
  for (int r = 0; ok && r < records; ++r) {
    for (const TestSignal& sig : signals) {
      std::vector<int> record(sig.digital.begin() + r * sig.samplesPerRecord,
                              sig.digital.begin() + (r + 1) * sig.samplesPerRecord);
      ok = ok && edfwrite_digital_samples(handle, record.data()) == 0;
    }
  }
  if (edfclose_file(handle) != 0) ok = false;
  if (!ok) error = "EDFlib refused a header field or a record";
  return ok;
}

// One second in four records, with two signals at 200 Hz and two at 48 Hz.
TestRecording MixedRateRecording(bool bdf) {
  TestRecording r;
  r.bdf = bdf;
  r.recordDuration10us = 25000;  // 0.25 s
  r.records = 4;
  // Header numbers that EDF's 8-character fields hold exactly.
  const int wide = bdf ? 8000000 : 30000;
  r.signals = {
      {"Fp1", "uV", 1e-6, 50, -3000, 3000, -wide, wide, {}},
      {"EMG left", "mV", 1e-3, 50, -5, 5, -25000, 25000, {}},
      {"Ref", "V", 1.0, 12, -1, 1, -32768, 32767, {}},
      {"Temp", "degC", 1.0, 12, 30, 40, 0, 1000, {}},
  };
  r.FillPattern();
  return r;
}

}  // namespace testclient

namespace testclient {

TestRecording SessionRecording() {
  TestRecording r;
  r.bdf = true;
  r.recordDuration10us = 100000;  // 1 s
  r.records = 16;
  r.signals = {
      {"Fp1", "uV", 1e-6, 256, -3000, 3000, -8000000, 8000000, {}},
      {"Temp", "degC", 1.0, 16, 30, 40, 0, 1000, {}},
      {"Status", "", 1.0, 256, -8388608, 8388607, -8388608, 8388607, {}},
  };
  r.FillPattern();
  // The trigger lines: a pulse of line 1 every half second, line 2 held during "Eyes closed".
  std::vector<int>& status = r.signals[2].digital;
  // Replaces the pattern of FillPattern. At 256 Hz a pulse is 8 samples, 31.25 ms. Sample 2560, at
  // 10 s, has both bits set and is 3; sample 3840, at 15 s, is 1 again.
  for (size_t i = 0; i < status.size(); ++i)
    status[i] = (i % 128 < 8 ? 1 : 0) | (i >= 10 * 256 && i < 15 * 256 ? 2 : 0);
  r.annotations = {{2.0, -1, "Stimulus A"}, {10.0, 5.0, "Eyes closed"}, {15.5, -1, "Stimulus B"}};
  return r;
}

}  // namespace testclient
