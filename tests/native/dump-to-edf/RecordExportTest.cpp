// The converter with a session record beside the dump files, as the dumper leaves one: channels
// placed in time (read back through EDFlib's reader and libbiosig), the start, events and the end
// as annotations, units and exact rates from the record, a record of two connections, and what
// one signal cannot hold refused with its sample.
#include <edflib.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tests/native/dump-to-edf/ExportFixture.h"

namespace {

using namespace export_fixture;

// 2026-12-25 08:00:00.250 UTC, and the local stamp of a connection at UTC+1.
constexpr std::int64_t kT0 = 1'798'185'600'250'000'000;
constexpr std::int64_t kMs = 1'000'000;
const char kLocalStamp[] = "20261225_090000";

// ---- writing a record

std::string Json(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string Opt(std::optional<std::int64_t> v) { return v ? std::to_string(*v) : "null"; }

struct Record {
  std::string text;
  Record& Connection(int offsetMin = 60) {
    text += R"({"rec":"connection","receive_ns":1,"server":"Demo Server","address":null,)"
            R"("protocol":"1.1","utc":"2026-12-25T08:00:00.000Z","local_offset_min":)" +
            std::to_string(offsetMin) + R"(,"stamp":")" + kLocalStamp +
            R"(","dumper":"1.1.0","form":"binary"})"
            "\n";
    return *this;
  }
  // A channel and its dump file, opened at fileOffset bytes (appended to when not 0).
  Record& Channel(int id, const std::string& name, double rate, const std::string& form = "binary",
                  std::uint64_t fileOffset = 0) {
    char r[32];
    std::snprintf(r, sizeof r, "%.17g", rate);
    text += R"({"rec":"channel","receive_ns":2,"id":)" + std::to_string(id) + R"(,"name":)" +
            Json(name) + R"(,"rate":)" + r + R"(,"file":)" +
            Json(DumpName(id, name, rate, kLocalStamp)) + R"(,"file_offset":)" +
            std::to_string(fileOffset) + R"(,"form":")" + form + "\"}\n";
    return *this;
  }
  Record& Unit(int id, const std::string& unit) {
    text += R"({"rec":"unit","receive_ns":3,"id":)" + std::to_string(id) + R"(,"unit":)" +
            Json(unit) + "}\n";
    return *this;
  }
  Record& Time(int id, std::uint64_t sample, std::int64_t ns, const char* why = "first") {
    text += R"({"rec":"time","receive_ns":4,"id":)" + std::to_string(id) + R"(,"sample":)" +
            std::to_string(sample) + R"(,"server_index":null,"server_ns":)" + std::to_string(ns) +
            R"(,"why":")" + why + "\"}\n";
    return *this;
  }
  // A time point of a server or component of version 1.0: the dumper's receive time alone.
  Record& Received(int id, std::uint64_t sample, std::int64_t receiveNs) {
    text += R"({"rec":"time","receive_ns":)" + std::to_string(receiveNs) + R"(,"id":)" +
            std::to_string(id) + R"(,"sample":)" + std::to_string(sample) +
            R"(,"server_index":null,"server_ns":null,"why":"first"})"
            "\n";
    return *this;
  }
  Record& Event(std::int64_t ns, std::optional<std::int64_t> duration, std::optional<int> id,
                const std::string& text_) {
    text += R"({"rec":"event","receive_ns":5,"server_ns":)" + std::to_string(ns) +
            R"(,"duration_ns":)" + Opt(duration) + R"(,"id":)" + Opt(id) + R"(,"text":)" +
            Json(text_) + "}\n";
    return *this;
  }
  Record& RateChange(int id, double rate, std::uint64_t count) {
    text += R"({"rec":"rate","receive_ns":6,"id":)" + std::to_string(id) + R"(,"rate":)" +
            std::to_string(rate) + R"(,"count":)" + std::to_string(count) + "}\n";
    return *this;
  }
  Record& Form(const std::string& form, int id, std::uint64_t count) {
    text += R"({"rec":"form","receive_ns":7,"form":")" + form + R"(","counts":{")" +
            std::to_string(id) + "\":" + std::to_string(count) + "}}\n";
    return *this;
  }
  Record& End() {
    text += R"({"rec":"end","receive_ns":8,"reason":"disconnect","server_reason":null,)"
            R"("server_reason_code":null,"result":null,"counts":{}})"
            "\n";
    return *this;
  }
  void WriteTo(const Dir& dir) const {
    WriteBytes(dir / (std::string("session-") + kLocalStamp + ".jsonl"), text);
  }
};

// Samples that are the time they were taken: seconds after kT0 by the server's clock.
std::vector<double> Ramp(std::size_t n, double rate, double firstSeconds) {
  std::vector<double> v(n);
  for (std::size_t k = 0; k < n; ++k) v[k] = firstSeconds + double(k) / rate;
  return v;
}

// ---- reading back through EDFlib

struct EdfAnnotation {
  double onset, duration;  // seconds; duration -1 when none
  std::string text;
  bool operator==(const EdfAnnotation& o) const {
    return std::fabs(onset - o.onset) < 1e-6 && std::fabs(duration - o.duration) < 1e-6 &&
           text == o.text;
  }
};

std::ostream& operator<<(std::ostream& out, const EdfAnnotation& a) {
  return out << a.onset << " s (" << a.duration << " s) " << a.text;
}

struct EdfFile {
  edf_hdr_struct hdr{};
  std::vector<std::vector<double>> samples;  // physical, per signal
  std::vector<EdfAnnotation> annotations;
  std::string Unit(int i) const {
    std::string unit = hdr.signalparam[i].physdimension;
    return unit.substr(0, unit.find_last_not_of(' ') + 1);
  }
  double Rate(int i) const {
    return hdr.signalparam[i].smp_in_datarecord * 1e7 / double(hdr.datarecord_duration);
  }
};

EdfFile ReadEdf(const std::string& path) {
  EdfFile f;
  const int status = edfopen_file_readonly(path.c_str(), &f.hdr, EDFLIB_READ_ALL_ANNOTATIONS);
  EXPECT_EQ(status, 0) << path << ": error " << f.hdr.filetype;
  if (status != 0) return f;
  for (int i = 0; i < f.hdr.edfsignals; ++i) {
    std::vector<double> v(std::size_t(f.hdr.signalparam[i].smp_in_file));
    EXPECT_EQ(edfread_physical_samples(f.hdr.handle, i, int(v.size()), v.data()), int(v.size()));
    f.samples.push_back(v);
  }
  for (long long n = 0; n < f.hdr.annotations_in_file; ++n) {
    edf_annotation_struct a;
    edf_get_annotation(f.hdr.handle, int(n), &a);
    const double duration = a.duration[0] ? a.duration_l / 1e7 : -1;
    f.annotations.push_back({a.onset / 1e7, duration, a.annotation});
  }
  edfclose_file(f.hdr.handle);
  return f;
}

// Where a ramp's samples say they lie against where the file puts them (k / rate), on average
// over samples [from, to): 0 for samples placed at the time they were taken.
double Misplacement(const std::vector<double>& ramp, double rate, std::size_t from,
                    std::size_t to) {
  double sum = 0;
  for (std::size_t k = from; k < to; ++k) sum += ramp[k] - double(k) / rate;
  return sum / double(to - from);
}

std::string Output(const Dir& dir) {
  return dir / (std::string("recording-") + kLocalStamp + ".bdf");
}

// ---- the round trip

TEST(RecordExport, LinesChannelsUpAtTheirFirstSamplesAndMarksStartEventsAndEnd) {
  // The demo's skew: the 256 Hz channel's first sample 15.6 ms after the 1 kHz one's; the 1 kHz
  // one ends at 10.26 s, inside the last data record.
  Dir dir;
  const std::size_t ecgSamples = 10260, fpSamples = 2622;
  WriteBytes(dir / DumpName(0, "ECG", 1000, kLocalStamp), BinaryForm(Ramp(ecgSamples, 1000, 0)));
  WriteBytes(dir / DumpName(1, "Fp1", 256, kLocalStamp), TextForm(Ramp(fpSamples, 256, 0.0156)));
  Record()
      .Connection()
      .Channel(0, "ECG", 1000)
      .Channel(1, "Fp1", 256, "text")
      .Unit(0, "V")
      .Unit(1, "V")
      .Time(0, 0, kT0)
      .Time(1, 0, kT0 + 15'600'000)
      .Event(kT0 + 2000 * kMs, std::nullopt, std::nullopt, "Stimulus A")
      .Event(kT0 + 3500 * kMs, 500 * kMs, 1, "Artifact")
      .End()
      .WriteTo(dir);

  const Outcome r = Convert(dir, Quote(dir.path()));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const EdfFile f = ReadEdf(Output(dir));
  ASSERT_EQ(f.samples.size(), 2u);
  // Both through EDFlib and through libbiosig: the channels agree on when a moment was to well
  // within 1 ms, and each sample lies where it was taken.
  const Readback rb = ReadBack(Output(dir));
  ASSERT_EQ(rb.signals.size(), 2u);
  for (const auto* ecg : {&f.samples[0], &rb.signals[0].volts}) {
    const auto* fp = ecg == &f.samples[0] ? &f.samples[1] : &rb.signals[1].volts;
    const double a = Misplacement(*ecg, 1000, 100, ecgSamples);
    const double b = Misplacement(*fp, 256, 100, fpSamples);
    EXPECT_LT(std::fabs(a - b), 1e-3) << "ECG " << a << " s, Fp1 " << b << " s";
    EXPECT_LT(std::fabs(a), 5e-4);
  }
  // Fp1 is padded with its first sample up to it.
  EXPECT_EQ(f.samples[1][0], f.samples[1][3]);
  EXPECT_NEAR(f.samples[1][4], 0.0156, 1e-6);

  // The start: the earliest sample's time, local, to 100 µs.
  EXPECT_EQ(f.hdr.startdate_year, 2026);
  EXPECT_EQ(f.hdr.startdate_day, 25);
  EXPECT_EQ(f.hdr.starttime_hour, 9);
  EXPECT_EQ(f.hdr.starttime_second, 0);
  EXPECT_EQ(f.hdr.starttime_subsecond, 2'500'000);
  const std::vector<EdfAnnotation> expected = {
      {0, -1, "Recording start 2026-12-25 09:00:00.250"},
      {0.0156, -1, "Fp1 starts"},  // 4 samples of 256 Hz: 15.625 ms, to 100 µs
      {2.0, -1, "Stimulus A"},
      {3.5, 0.5, "Artifact@@Fp1"},
      {10.26, -1, "Recording ends"},  // the last data record is padded up to 11 s
  };
  EXPECT_EQ(f.annotations, expected);
  EXPECT_EQ(f.hdr.datarecords_in_file, 11);
}

TEST(RecordExport, TakesUnitsAndExactRatesFromTheRecordAndGivenOnesFirst) {
  Dir dir;
  const std::vector<double> some = {1.0, 2.0, 3.0, 2.5, 1.5, 1.0};
  WriteBytes(dir / DumpName(0, "ECG", 1000, kLocalStamp), BinaryForm({1.0, 2.0, 3.0}));
  WriteBytes(dir / DumpName(1, "Odd", 100.0 / 3, kLocalStamp), BinaryForm(some));
  WriteBytes(dir / DumpName(2, "Temp", 1, kLocalStamp), BinaryForm({20, 30, 25}));
  WriteBytes(dir / DumpName(3, "Slow", 1.0 / 30, kLocalStamp), BinaryForm({2, 2.5}));
  WriteBytes(dir / DumpName(4, "EEG", 256, kLocalStamp), BinaryForm({5, -5}));
  Record()
      .Connection()
      .Channel(0, "ECG", 1000)
      .Unit(0, "mV")
      .Channel(1, "Odd", 100.0 / 3)
      .Unit(1, "\xc2\xb5V")
      .Channel(2, "Temp", 1)
      .Unit(2, "a.u.")
      .Channel(3, "Slow", 1.0 / 30)
      .Unit(3, "")
      .Channel(4, "EEG", 256)
      .Unit(4, "nV")
      .WriteTo(dir);
  const Outcome r = Convert(dir, Quote(dir.path()) + " --unit 2=degC --unit 4=\xc2\xb5V");
  ASSERT_EQ(r.status, 0) << r.err;
  const EdfFile f = ReadEdf(Output(dir));
  ASSERT_EQ(f.samples.size(), 5u);
  const struct {
    const char* unit;
    double rate;
  } expected[] = {
      {"mV", 1000},       // the record's
      {"uV", 100.0 / 3},  // the record's exact rate, and µ written u
      {"degC", 1},        // given, over the record's a.u.
      {"V", 1.0 / 30},    // none in the record: volts; a rate the name keeps as 0.0
      {"uV", 256},        // given, over the record's nV
  };
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(f.Unit(i), expected[i].unit) << i;
    EXPECT_NEAR(f.Rate(i), expected[i].rate, 1e-9) << i;
  }
  EXPECT_NEAR(f.samples[1][0], 1.0, 1e-6) << "samples in the record's unit, not rescaled";
  EXPECT_NEAR(f.samples[3][1], 2.5, 1e-6);
}

// Without the server's times (a server or component of version 1.0) the dumper's receive times
// of each channel's first block place the channels.
TEST(RecordExport, PlacesChannelsByReceiveTimesWithoutTheServers) {
  Dir dir;
  WriteBytes(dir / DumpName(0, "ECG", 1000, kLocalStamp), BinaryForm(Ramp(2000, 1000, 0)));
  WriteBytes(dir / DumpName(1, "Fp1", 256, kLocalStamp), BinaryForm(Ramp(512, 256, 0.1)));
  Record()
      .Connection()
      .Channel(0, "ECG", 1000)
      .Channel(1, "Fp1", 256)
      .Received(0, 0, kT0)
      .Received(1, 0, kT0 + 100 * kMs)
      .WriteTo(dir);
  const Outcome r = Convert(dir, Quote(dir.path()));
  ASSERT_EQ(r.status, 0) << r.err;
  const EdfFile f = ReadEdf(Output(dir));
  ASSERT_EQ(f.samples.size(), 2u);
  const double a = Misplacement(f.samples[0], 1000, 100, 2000);
  const double b = Misplacement(f.samples[1], 256, 30, 512);
  EXPECT_LT(std::fabs(a - b), 1e-3) << "ECG " << a << " s, Fp1 " << b << " s";
  const auto starts = std::find_if(f.annotations.begin(), f.annotations.end(),
                                   [](const EdfAnnotation& x) { return x.text == "Fp1 starts"; });
  ASSERT_NE(starts, f.annotations.end()) << testing::PrintToString(f.annotations);
  EXPECT_NEAR(starts->onset, 0.1, 4e-3) << "within a sample of 256 Hz";
}

// A server clock far off (a machine that starts in 1970) places the channels as well, but the
// header cannot state that year: the start is the stamp's.
TEST(RecordExport, TakesTheStampsStartForAClockOutsideTheHeadersYears) {
  Dir dir;
  WriteBytes(dir / DumpName(0, "ECG", 1000, kLocalStamp), BinaryForm(Ramp(2000, 1000, 0)));
  Record().Connection().Channel(0, "ECG", 1000).Time(0, 0, 5'000'000'000).WriteTo(dir);
  const Outcome r = Convert(dir, Quote(dir.path()));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("of the year 1970, which the header cannot state; the start is the stamp's"),
            std::string::npos)
      << r.err;
  const EdfFile f = ReadEdf(Output(dir));
  EXPECT_EQ(f.hdr.startdate_year, 2026);
  EXPECT_EQ(f.hdr.starttime_hour, 9);
  EXPECT_EQ(f.annotations.at(0).text, "Recording start 2026-12-25 09:00:00");
}

// A record of two connections within one second: their samples lie back to back in the same
// files, the second connection's counted from where it opened them. Each connection's channels line
// up at its own first samples; the time between them is cut out and marked.
TEST(RecordExport, LinesUpEachConnectionOfARecordAndMarksTheTimeBetween) {
  Dir dir;
  const std::int64_t t1 = kT0 + 1500 * kMs;
  std::vector<double> ecg = Ramp(1000, 1000, 0), fp = Ramp(256, 256, 0.0156);
  const std::vector<double> ecg2 = Ramp(2000, 1000, 1.5), fp2 = Ramp(512, 256, 1.505);
  ecg.insert(ecg.end(), ecg2.begin(), ecg2.end());
  fp.insert(fp.end(), fp2.begin(), fp2.end());
  WriteBytes(dir / DumpName(0, "ECG", 1000, kLocalStamp), BinaryForm(ecg));
  WriteBytes(dir / DumpName(1, "Fp1", 256, kLocalStamp), BinaryForm(fp));
  Record()
      .Connection()
      .Channel(0, "ECG", 1000)
      .Channel(1, "Fp1", 256)
      .Time(0, 0, kT0)
      .Time(1, 0, kT0 + 15'600'000)
      .End()
      .Connection()
      .Channel(0, "ECG", 1000, "binary", 1000 * 8)  // appended: samples count from there
      .Channel(1, "Fp1", 256, "binary", 256 * 8)
      .Time(0, 0, t1)
      .Time(1, 0, t1 + 5 * kMs)
      .Event(t1 + 1000 * kMs, std::nullopt, std::nullopt, "Eyes closed")
      .End()
      .WriteTo(dir);
  const Outcome r = Convert(dir, Quote(dir.path()));
  ASSERT_EQ(r.status, 0) << r.err;
  const EdfFile f = ReadEdf(Output(dir));
  ASSERT_EQ(f.samples.size(), 2u);
  // The second connection's samples, past their padding: each channel lies where the first
  // connection's end and the time cut out put it, the two within 1 ms of each other.
  const double a2 = Misplacement(f.samples[0], 1000, 1100, 3000);
  const double b2 = Misplacement(f.samples[1], 256, 290, 768);
  EXPECT_LT(std::fabs(a2 - b2), 1e-3) << "ECG " << a2 << " s, Fp1 " << b2 << " s";
  const double a1 = Misplacement(f.samples[0], 1000, 100, 1000);
  const double b1 = Misplacement(f.samples[1], 256, 10, 256);
  EXPECT_LT(std::fabs(a1 - b1), 1e-3) << "ECG " << a1 << " s, Fp1 " << b1 << " s";
  // The first connection ends at 1.0156 s (Fp1's last sample), the second begins 0.4844 s later:
  // that is cut out, less what puts the second connection's channels nearest their grids.
  double cut = 0, eyesClosed = -1;
  std::vector<std::string> padded;
  for (const EdfAnnotation& a : f.annotations) {
    if (a.text.rfind("Not recorded for ", 0) == 0) cut = std::stod(a.text.substr(17));
    if (a.text == "Eyes closed") eyesClosed = a.onset;
    if (a.text.find(" padded") != std::string::npos) padded.push_back(a.text);
  }
  const std::string all = testing::PrintToString(f.annotations);
  EXPECT_TRUE(cut > 0.4844 - 0.0040 && cut <= 0.4844) << all;
  EXPECT_NEAR(a2 - a1, cut, 1e-3);
  // The event 1 s after the second connection's start, where its samples lie (to within the
  // ECG's placement on its own samples).
  EXPECT_NEAR(eyesClosed, 2.5 - a2, 1e-3) << all;
  // Each channel padded from its own end to its first sample in the second connection.
  EXPECT_EQ(padded, (std::vector<std::string>{"ECG padded", "Fp1 padded"})) << all;
}

// What one signal of the output cannot hold, as the record tells it: refused, naming the sample
// and its byte, and no output left.
TEST(RecordExport, RefusesWhatTheRecordSaysOneSignalCannotHold) {
  const std::string file = DumpName(0, "EEG", 256, kLocalStamp);
  const std::vector<double> ten(10, 1.0);
  std::string nanLines;
  for (int i = 0; i < 8; ++i) nanLines += "nan\r\n";
  const struct {
    const char* what;
    std::string content;
    Record record;
    std::string message;
  } cases[] = {
      {"a rate change inside a binary file", BinaryForm(ten),
       Record().Connection().Channel(0, "EEG", 256).RateChange(0, 512, 5),
       file + ": the rate changed from 256 to 512 Hz at sample 5 (counting from 0), byte 40, as "
              "the session record says"},
      {"a rate change inside a text file", TextForm(ten),
       Record().Connection().Channel(0, "EEG", 256, "text").RateChange(0, 128, 4),
       "the rate changed from 256 to 128 Hz at sample 4 (counting from 0), byte 56"},
      {"a second open at a rate that the name does not tell apart", BinaryForm(ten),
       Record()
           .Connection()
           .Channel(0, "EEG", 256)
           .Connection()
           .Channel(0, "EEG", 256.04, "binary", 5 * 8),
       "the rate changed from 256 to 256.04 Hz at sample 5 (counting from 0), byte 40"},
      // Text of values that are not numbers after raw doubles: no scan can see the switch.
      {"a switch to text that the bytes do not show", BinaryForm({1, 2, 3}) + nanLines,
       Record().Connection().Channel(0, "EEG", 256).Form("text", 0, 3),
       file + ": the form was switched to text at sample 3 (counting from 0), byte 24, as the "
              "session record says"},
      {"a unit that the header cannot hold", BinaryForm(ten),
       Record().Connection().Channel(0, "EEG", 256).Unit(0, "V\xc2\xb2"),
       "channel 0 (EEG): its unit \"V\xc2\xb2\" (from the session record) cannot be written in the "
       "header's 8 characters of ASCII; give it with --unit 0=UNIT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Dir dir;
    WriteBytes(dir / file, c.content);
    c.record.WriteTo(dir);
    const Outcome r = Convert(dir, Quote(dir.path()));
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(dir.Outputs(), std::vector<std::string>{});
  }
  // A rate change after the file's last sample, or before its first, leaves one rate in it.
  Dir dir;
  WriteBytes(dir / file, BinaryForm(ten));
  Record()
      .Connection()
      .Channel(0, "EEG", 256)
      .RateChange(0, 512, 0)
      .RateChange(0, 128, 10)
      .WriteTo(dir);
  const Outcome r = Convert(dir, Quote(dir.path()));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NEAR(ReadEdf(Output(dir)).Rate(0), 512, 1e-9);
}

}  // namespace
