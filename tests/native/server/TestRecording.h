// TestRecording.h: recordings of known samples for the replay tests, written with EDFlib
// (EDF+ or BDF+). Each signal keeps the digital values written, so a test can compute the
// physical value a reader must give for each of them.
#pragma once

#include <string>
#include <vector>

namespace testclient {

struct TestSignal {
  std::string label;
  std::string unit;  // the file's physical dimension: "uV", "mV", "V", "degC"...
  double toVolts;    // what the server multiplies by: 1e-6 for uV; 1 for a unit it passes on
  int samplesPerRecord;
  double physMin, physMax;
  int digMin, digMax;
  std::vector<int> digital;  // records x samplesPerRecord values

  // The value of sample i in the file's unit, by the linear map of the signal's two ranges.
  double Physical(size_t i) const;
  // What the server must send for sample i, and the tolerance: a thousandth of a step.
  double Volts(size_t i) const { return Physical(i) * toVolts; }
  double Tolerance() const;
};

// An annotation, at EDFlib's resolution of 0.1 ms.
struct TestAnnotation {
  double onsetSeconds;
  double durationSeconds;  // below 0: none
  std::string text;        // UTF-8
};

struct TestRecording {
  bool bdf = false;                 // BDF+ (24-bit samples) instead of EDF+ (16-bit)
  int recordDuration10us = 100000;  // in EDFlib's unit of 10 microseconds
  int records = 1;
  std::vector<TestSignal> signals;
  std::vector<TestAnnotation> annotations;

  double Rate(size_t signal) const;
  // Fills every signal's digital values with a pattern that reaches both ends of its range.
  void FillPattern();
  // Writes the file; false with `error` set on failure.
  bool Write(const std::string& path, std::string& error) const;
};

// Four signals at two rates (200 Hz and 48 Hz) in four records of 0.25 s: uV, mV, V and a unit
// that is not a voltage.
TestRecording MixedRateRecording(bool bdf);

// A session as a lab records it, as BDF+: 16 s of an EEG signal (uV, 256 Hz), a temperature
// (degC, 16 Hz) and the status channel of the trigger lines ("Status", 256 Hz, the lines as
// values), with three annotations: "Stimulus A" at 2 s, "Eyes closed" at 10 s (for 5 s) and
// "Stimulus B" at 15.5 s. Starts 2026-12-24 09:30:15.
TestRecording SessionRecording();

}  // namespace testclient
