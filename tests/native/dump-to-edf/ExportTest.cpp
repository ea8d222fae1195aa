// The converter as a user runs it: a recording of text and binary dump files converted and read
// back through libbiosig, every bad input refused with its message and exit status and without
// an output file, the hint for a cut file, no temporary output after a signal, and the progress
// line on a terminal only.
#include <biosig.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/native/dump-to-edf/ExportFixture.h"

namespace fs = std::filesystem;

namespace {

using namespace export_fixture;

// ---- the round trip

struct Channel {
  int id;
  std::string name;
  double rate;
  bool text;
  std::vector<double> samples;
  std::string label;  // as the file should hold it
};

TEST(Export, RecordingRoundTripsThroughBothFormats) {
  // Two rates and a fractional one (0.5 Hz: 2 s records), text and binary files, a name with
  // '-', a name too long for a label, and a channel that ends 7 s early.
  const std::vector<Channel> channels = {
      {0, "Fp-1", 256, true, Wave(256 * 12, 256, 1e-4, 3), "Fp-1"},
      {2, "ECG", 512, false, Wave(512 * 5, 512, 2e-3, 1.2), "ECG"},
      {5, "Resp", 0.5, false, Wave(6, 0.5, 0.4, 0.1, 0.5), "Resp"},
      {9, "TemperatureProbeA", 256, true, Wave(256 * 12 - 100, 256, 3.0, 0.05, 30),
       "TemperatureProbe"},
  };
  for (const bool edf : {false, true}) {
    SCOPED_TRACE(edf ? "EDF+" : "BDF+");
    Dir dir;
    // Channels are written out of id order; another recording lies beside them.
    for (auto it = channels.rbegin(); it != channels.rend(); ++it) {
      WriteBytes(dir / DumpName(it->id, it->name, it->rate),
                 it->text ? TextForm(it->samples) : BinaryForm(it->samples));
    }
    WriteBytes(dir / DumpName(0, "Other", 100, "20261221_090000"), BinaryForm({1, 2, 3}));

    const Outcome r = Convert(dir, Quote(dir.path()) + (edf ? " --edf" : ""));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string output = dir / (std::string("recording-") + kStamp + (edf ? ".edf" : ".bdf"));
    EXPECT_EQ(r.out, output + "\n");
    EXPECT_NE(r.err.find("\"TemperatureProbe\" (\"A\" is cut)"), std::string::npos) << r.err;
    EXPECT_EQ(dir.Outputs(), std::vector<std::string>{fs::path(output).filename().string()});

    const Readback rb = ReadBack(output);
    ASSERT_EQ(rb.signals.size(), channels.size());
    for (std::size_t i = 0; i < channels.size(); ++i) {
      const Channel& c = channels[i];
      const Signal& s = rb.signals[i];
      SCOPED_TRACE(c.name);
      EXPECT_EQ(s.label, c.label);
      EXPECT_DOUBLE_EQ(s.rate, c.rate);
      ASSERT_GE(s.volts.size(), c.samples.size());
      // Against what the dump file holds: the text form keeps seven digits.
      const std::vector<double> held = c.text ? AsText(c.samples) : c.samples;
      double worst = 0;
      for (std::size_t k = 0; k < held.size(); ++k) {
        worst = std::max(worst, std::fabs(s.volts[k] * s.toBase - held[k]) / (s.step * s.toBase));
      }
      EXPECT_LE(worst, 0.5 + 1e-6) << "the worst error in quantisation steps";
      // Past its end a channel holds its last sample to the end of the file.
      worst = 0;
      for (std::size_t k = held.size(); k < s.volts.size(); ++k) {
        worst =
            std::max(worst, std::fabs(s.volts[k] * s.toBase - held.back()) / (s.step * s.toBase));
      }
      EXPECT_LE(worst, 0.5 + 1e-6) << "the worst padding error in quantisation steps";
      if (c.name == "ECG" || c.name == "TemperatureProbeA") {
        EXPECT_GT(s.volts.size(), held.size()) << "the channel that ends early is padded";
      }
      // A step small against the data: the range comes from the data, not from the format.
      const auto [lo, hi] = std::minmax_element(c.samples.begin(), c.samples.end());
      EXPECT_LT(s.step * s.toBase * ((1 << (edf ? 16 : 24)) - 1), (*hi - *lo) * 1.2);
    }
    // The recording's start, and the end of the one channel that stops before the last record.
    const std::vector<std::pair<double, std::string>> events = {
        {0.0, "Recording start 2026-12-22 14:03:12"}, {5.0, "ECG ends"}};
    EXPECT_EQ(rb.events, events);
    // The start as the header states it (libbiosig's time keeps fractions of a second and may
    // lose one).
    EXPECT_EQ(ReadAll(output).substr(168, 16), "22.12.2614.03.12");
    EXPECT_EQ(rb.start.tm_year + 1900, 2026);
  }
}

// The ways of choosing a recording: the newest, a stamp, a list of files; and the rate that a
// name cannot state exactly, given as a fraction.
TEST(Export, ChoosesTheRecordingAndTakesExactRates) {
  Dir dir;
  WriteBytes(dir / DumpName(1, "Old", 10, "20261221_090000"), BinaryForm({1, 2, 3}));
  WriteBytes(dir / DumpName(1, "New", 10, "20261222_090000"), BinaryForm({1, 2}));
  WriteBytes(dir / DumpName(2, "Third", 100.0 / 3, "20261222_090000"),
             BinaryForm(std::vector<double>(300, 1.5)));
  Outcome r = Convert(dir, Quote(dir.path()) + " --rate 2=100/3 -q");
  ASSERT_EQ(r.status, 0) << r.err;
  Readback rb = ReadBack(dir / "recording-20261222_090000.bdf");
  ASSERT_EQ(rb.signals.size(), 2u);
  EXPECT_EQ(rb.signals[0].label, "New");
  EXPECT_NEAR(rb.signals[1].rate, 100.0 / 3, 1e-9);

  r = Convert(dir, Quote(dir.path()) + " 20261221_090000 -o " + Quote(dir / "old.edf") + " --edf");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadBack(dir / "old.edf").signals.at(0).label, "Old");

  r = Convert(dir, "-o " + Quote(dir / "list.bdf") + " --files " +
                       Quote(dir / DumpName(1, "New", 10, "20261222_090000")));
  ASSERT_EQ(r.status, 0) << r.err;
  rb = ReadBack(dir / "list.bdf");
  ASSERT_EQ(rb.signals.size(), 1u);
  EXPECT_EQ(rb.signals[0].volts.front(), 1.0);
}

// A given range replaces the data's: the header states it, and samples beyond it are clipped to
// it and counted in a note.
TEST(Export, GivenRangeIsWrittenAndClipsWithANote) {
  Dir dir;
  WriteBytes(dir / DumpName(0, "Temp", 1, kStamp), BinaryForm({20.0, 36.5, 45.0, 10.0}));
  const Outcome r = Convert(dir, Quote(dir.path()) + " --unit degC --range 0=15:40");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("channel 0 (Temp): 2 samples lay outside the given range"),
            std::string::npos)
      << r.err;
  const Readback rb = ReadBack(dir / (std::string("recording-") + kStamp + ".bdf"));
  ASSERT_EQ(rb.signals.size(), 1u);
  const Signal& s = rb.signals[0];
  EXPECT_EQ(ReadAll(dir / (std::string("recording-") + kStamp + ".bdf")).substr(256 + 2 * 96, 8),
            "degC    ");  // the unit field of the first signal (libbiosig shows it as "?")
  ASSERT_EQ(s.volts.size(), 4u);
  const double expected[] = {20.0, 36.5, 40.0, 15.0};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(s.volts[i], expected[i], s.step / 2 * (1 + 1e-6)) << i;
  EXPECT_NEAR(s.step * ((1 << 24) - 1), 25.0, 1e-9);
}

// More annotations than data records: every one is kept (a record holds one per annotation
// signal, so the file gets more of those).
TEST(Export, KeepsEveryAnnotationOfAShortFile) {
  Dir dir;
  WriteBytes(dir / DumpName(0, "Long", 1), BinaryForm({1, 2, 3, 4}));
  std::vector<std::pair<double, std::string>> expected = {
      {0.0, "Recording start 2026-12-22 14:03:12"}};
  for (int id = 1; id <= 9; ++id) {
    const int samples = id <= 2 ? id : 1;
    WriteBytes(dir / DumpName(id, "Short" + std::to_string(id), 1),
               BinaryForm(std::vector<double>(samples, id)));
    expected.emplace_back(samples, "Short" + std::to_string(id) + " ends");
  }
  const Outcome r = Convert(dir, Quote(dir.path()));
  ASSERT_EQ(r.status, 0) << r.err;
  auto events = ReadBack(dir / (std::string("recording-") + kStamp + ".bdf")).events;
  std::sort(events.begin(), events.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(events, expected);
}

// ---- bad inputs

struct BadInput {
  const char* what;
  std::function<void(const Dir&)> make;
  std::string args;  // DIR stands for the directory
  int status;
  std::string message;  // DIR stands for the directory
};

std::string Replace(std::string s, const std::string& dir) {
  for (size_t at; (at = s.find("DIR")) != std::string::npos;) s.replace(at, 3, dir);
  return s;
}

TEST(Export, RefusesBadInputWithAMessageAndNoOutput) {
  const std::string eeg = DumpName(0, "EEG", 256);
  const std::vector<double> some = {1e-5, -2e-5, 3e-5};
  const std::vector<BadInput> cases = {
      {"no such directory", [](const Dir&) {}, "DIR/missing", 1, "no such directory: DIR/missing"},
      {"no dump files", [](const Dir& d) { WriteBytes(d / "notes.txt", "x"); }, "DIR", 1,
       "no dump files in DIR"},
      {"no recording with that stamp", [&](const Dir& d) { WriteBytes(d / eeg, BinaryForm(some)); },
       "DIR 20250101_000000", 1,
       "no recording with stamp \"20250101_000000\" in DIR (recordings there: 20261222_140312)"},
      {"a listed file that is not there", [](const Dir&) {}, "--files DIR/" + eeg, 1,
       "cannot open DIR/" + eeg},
      {"a file cut inside a line",
       [&](const Dir& d) { WriteBytes(d / eeg, TextForm(some) + "-4.00"); }, "DIR", 3,
       "DIR/" + eeg +
           ": the file is cut inside a line at byte 43; drop the partial line with: truncate -s 43 "
           "'DIR/" +
           eeg + "' (unless"},
      {"a file cut inside a sample",
       [&](const Dir& d) { WriteBytes(d / eeg, BinaryForm(some) + "abc"); }, "DIR", 3,
       "cut inside a sample at byte 24 (its size is not a multiple of 8); drop the partial sample "
       "with: truncate -s 24 'DIR/" +
           eeg + "'"},
      {"an empty file",
       [&](const Dir& d) {
         WriteBytes(d / eeg, BinaryForm(some));
         WriteBytes(d / DumpName(1, "EEG2", 256), "");
       },
       "DIR", 3, "DIR/" + DumpName(1, "EEG2", 256) + ": the file is empty"},
      {"text, then raw doubles",
       [&](const Dir& d) { WriteBytes(d / eeg, TextForm(some) + BinaryForm(some)); }, "DIR", 3,
       "the form changes at sample 3 (counting from 0), byte 43, from text lines to raw doubles"},
      {"raw doubles, then text",
       [&](const Dir& d) { WriteBytes(d / eeg, BinaryForm(some) + TextForm(some)); }, "DIR", 3,
       "the form changes at sample 3 (counting from 0), byte 24, from raw doubles to text lines"},
      {"a name that does not parse, listed",
       [](const Dir& d) { WriteBytes(d / ",0-EEG-256-x.txt", "1.000000e+00\r\n"); },
       "--files DIR/,0-EEG-256-x.txt", 3,
       "DIR/,0-EEG-256-x.txt: not a dump file name (its stamp is not a date and time"},
      {"a name of the recording that does not parse",
       [&](const Dir& d) {
         WriteBytes(d / eeg, BinaryForm(some));
         WriteBytes(d / (std::string(",x-Aux-256.0-") + kStamp + ".txt"), BinaryForm(some));
       },
       "DIR", 3, "not a dump file name (its id is not a number 0 to 99)"},
      {"a file too long for the output's record count",
       [&](const Dir& d) {
         // 100 million samples at 1 Hz, a sparse file of 800 MB that is never read.
         const std::string path = d / DumpName(0, "Slow", 1);
         WriteBytes(path, "");
         fs::resize_file(path, 800'000'000);
       },
       "DIR", 3, "100000000 samples at 1 Hz need 100000000 data records, more than the 99999999"},
      {"a rate the name keeps only to one decimal",
       [&](const Dir& d) { WriteBytes(d / DumpName(4, "Odd", 100.0 / 3), BinaryForm(some)); },
       "DIR", 3,
       "channel 4 (Odd): its rate 33.3 is rounded to one decimal in the file name, so its exact "
       "rate is not known; give it with --rate 4=RATE"},
      {"no record length up to 60 s",
       [&](const Dir& d) {
         WriteBytes(d / eeg, BinaryForm(some));
         WriteBytes(d / DumpName(4, "Slow", 0.5), BinaryForm(some));
       },
       "DIR --rate 4=1/61", 3,
       "channel 4 (Slow): at 1/61 Hz no data record of up to 60 s holds a whole number of its "
       "samples"},
      {"a rate below 0.05 Hz, which the name keeps as 0.0",
       [&](const Dir& d) { WriteBytes(d / DumpName(3, "Slow", 0.04), BinaryForm(some)); }, "DIR", 3,
       "channel 3 (Slow): its rate is below 0.05 Hz, which the file name keeps as 0.0, so its "
       "exact "
       "rate is not known; give it with --rate 3=RATE"},
      {"a unit that the header's ASCII cannot hold",
       [&](const Dir& d) { WriteBytes(d / eeg, BinaryForm(some)); }, "DIR --unit 0=V\u00b2", 2,
       "--unit V\u00b2: the header holds a unit of 1 to 8 characters of printable ASCII"},
      {"a unit too long for the header",
       [&](const Dir& d) { WriteBytes(d / eeg, BinaryForm(some)); }, "DIR --unit microvolt", 2,
       "--unit microvolt: the header holds a unit of 1 to 8 characters"},
      {"a sample the format cannot hold",
       [&](const Dir& d) {
         WriteBytes(d / eeg, TextForm({1.0, 2.0, NAN}));
       },
       "DIR", 3, "sample 2 (counting from 0) is infinite or not a number"},
      {"two files for one channel",
       [&](const Dir& d) {
         WriteBytes(d / eeg, BinaryForm(some));
         WriteBytes(d / DumpName(0, "EEG-renamed", 256), BinaryForm(some));
       },
       "DIR", 3, "two files for channel 0"},
      {"listed files of two recordings",
       [&](const Dir& d) {
         WriteBytes(d / eeg, BinaryForm(some));
         WriteBytes(d / DumpName(1, "X", 256, "20261221_090000"), BinaryForm(some));
       },
       "--files DIR/" + eeg + " DIR/" + DumpName(1, "X", 256, "20261221_090000"), 3,
       "belongs to another recording"},
      {"an output directory that does not exist",
       [&](const Dir& d) { WriteBytes(d / eeg, BinaryForm(some)); }, "DIR -o DIR/no/out.bdf", 4,
       "cannot create DIR/no/out.bdf.tmp-"},
      {"a rate for a channel the recording lacks",
       [&](const Dir& d) { WriteBytes(d / eeg, BinaryForm(some)); }, "DIR --rate 7=10", 2,
       "the recording has no channel 7"},
      {"an unknown option", [](const Dir&) {}, "DIR --bogus", 2, "unknown option --bogus"},
      {"a stamp that is no time", [](const Dir&) {}, "DIR 2026", 2, "the stamp 2026 is not"},
  };
  for (const BadInput& c : cases) {
    SCOPED_TRACE(c.what);
    Dir dir;
    c.make(dir);
    const Outcome r = Convert(dir, Replace(c.args, dir.path()));
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err.rfind("dump-to-edf: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(Replace(c.message, dir.path())), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(dir.Outputs(), std::vector<std::string>{}) << "output left behind";
  }
}

TEST(Export, KeepsAnExistingOutputUnlessForced) {
  Dir dir;
  WriteBytes(dir / DumpName(0, "EEG", 256), BinaryForm({1, 2, 3}));
  const std::string output = dir / (std::string("recording-") + kStamp + ".bdf");
  WriteBytes(output, "mine");
  Outcome r = Convert(dir, Quote(dir.path()));
  EXPECT_EQ(r.status, 4);
  EXPECT_NE(r.err.find("exists already"), std::string::npos) << r.err;
  EXPECT_EQ(ReadAll(output), "mine");
  r = Convert(dir, Quote(dir.path()) + " --force");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadBack(output).signals.size(), 1u);
}

// The progress line goes to a terminal only; script(1) gives the converter one.
TEST(Export, ShowsProgressOnATerminalOnly) {
  if (std::system("command -v script >/dev/null") != 0) GTEST_SKIP() << "no script(1)";
  Dir dir;
  WriteBytes(dir / DumpName(0, "EEG", 256), BinaryForm(Wave(256 * 60, 256, 1e-4, 3)));
  Outcome r = Convert(dir, Quote(dir.path()));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find('%'), std::string::npos) << r.err;
  fs::remove(dir / (std::string("recording-") + kStamp + ".bdf"));

  const std::string inner = std::string(DUMP_TO_EDF_PATH) + " " + Quote(dir.path());
  const std::string cmd =
      "script -qec " + Quote(inner) + " /dev/null >" + Quote(dir / "tty") + " 2>&1 </dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string tty = ReadAll(dir / "tty");
  EXPECT_NE(tty.find("\rdump-to-edf: 100%"), std::string::npos) << tty;
}

}  // namespace

namespace {

// A channel below 0.05 Hz, whose name keeps its rate as 0.0: a dump file still, converted at the
// rate that --rate gives (alone in its directory it was once "no dump files").
TEST(Export, ConvertsAChannelBelowTheNamesDecimalAtTheGivenRate) {
  Dir dir;
  WriteBytes(dir / DumpName(3, "Slow", 1.0 / 30), BinaryForm({1.0, 2.0, 3.0}));
  const Outcome r = Convert(dir, Quote(dir.path()) + " --rate 3=1/30");
  ASSERT_EQ(r.status, 0) << r.err;
  const Readback rb = ReadBack(dir / (std::string("recording-") + kStamp + ".bdf"));
  ASSERT_EQ(rb.signals.size(), 1u);
  EXPECT_NEAR(rb.signals[0].rate, 1.0 / 30, 1e-12);
}

// The hint for a cut file pastes into a shell as it is, whatever the path holds.
TEST(Export, TheCutFilesHintPastesIntoAShell) {
  Dir top;
  const std::string dir = top / "it's a \"dir\"";
  fs::create_directory(dir);
  auto shellWord = [](const std::string& s) {
    std::string quoted = "'";
    for (char c : s) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
  };
  const struct {
    const char* what;
    std::string content;
  } cases[] = {
      {"a cut line", TextForm({1, 2, 3}) + "-4.00"},
      {"a cut sample", BinaryForm({1, 2, 3}) + "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = dir + "/" + DumpName(0, "EEG", 256);
    WriteBytes(file, c.content);
    Outcome r = Convert(top, "-q --force " + shellWord(dir));
    ASSERT_EQ(r.status, 3) << r.err;
    const std::size_t from = r.err.find("truncate -s ");
    const std::size_t to = r.err.find(" (unless");
    ASSERT_TRUE(from != std::string::npos && to != std::string::npos) << r.err;
    ASSERT_EQ(std::system(r.err.substr(from, to - from).c_str()), 0) << r.err;
    r = Convert(top, "-q --force " + shellWord(dir));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadBack(dir + "/recording-" + kStamp + ".bdf").signals.at(0).volts.size(), 256u);
  }
}

// A signal that ends the converter while it writes (Ctrl+C, Ctrl+\, a closed terminal, kill)
// leaves no OUTPUT.tmp-PID. The temporary output is made a pipe before the converter starts, so
// that the converter is sure to be writing into it, held up, when the signal comes.
TEST(Export, LeavesNoTemporaryOutputWhenASignalEndsIt) {
  for (const int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    Dir dir;
    // 100 s at 1 kHz: 300 KB of output, far more than a pipe holds.
    WriteBytes(dir / DumpName(0, "ECG", 1000), BinaryForm(Wave(100'000, 1000, 1e-3, 1.2)));
    const std::string output = dir / "out.bdf";
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      char byte;
      if (read(go[0], &byte, 1) != 1) _exit(127);
      const rlimit noCore{0, 0};
      setrlimit(RLIMIT_CORE, &noCore);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      execl(DUMP_TO_EDF_PATH, DUMP_TO_EDF_PATH, "-q", "-o", output.c_str(), dir.path().c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    const std::string temp = output + ".tmp-" + std::to_string(pid);
    ASSERT_EQ(mkfifo(temp.c_str(), 0600), 0);
    const int reader = open(temp.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    // Waits for the first bytes of the output: the converter is then writing.
    pollfd p{reader, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 60'000), 1) << "no output within 60 s";
    ASSERT_TRUE(p.revents & POLLIN);
    kill(pid, sig);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(reader);
    close(go[0]);
    close(go[1]);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "status " << status;
    EXPECT_FALSE(fs::exists(temp)) << temp << " left behind";
    EXPECT_FALSE(fs::exists(output));
  }
}

}  // namespace
