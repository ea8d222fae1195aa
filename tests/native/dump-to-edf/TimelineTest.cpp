// Channels placed on the output's one time axis: each at its first sample's time to within half
// its period (the slowest exactly), what no channel recorded cut out and marked, what one channel
// missed padded and marked, and events at their times.
#include "tools/dump-to-edf/Timeline.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace dump2edf;

namespace {

constexpr std::int64_t kT0 = 1'798'185'600'000'000'000;  // 2026-12-25 08:00:00 UTC
constexpr std::int64_t kMs = 1'000'000;

TimelineChannel Channel(const char* label, std::int64_t rate, std::uint64_t samples,
                        std::vector<TimePoint> points) {
  return {Rate{rate, 1}, samples, std::move(points), label};
}

bool HasAnnotation(const Placement& p, long long onset, const std::string& text,
                   long long duration = -1) {
  for (const Annotation& a : p.annotations) {
    if (a.onset == onset && a.text == text && a.duration == duration) return true;
  }
  return false;
}

TEST(Timeline, PlacesEachChannelAtItsFirstSample) {
  // The 256 Hz channel's first sample after (or before) the 1 kHz one's, as the demo's skew.
  for (const double skewMs : {15.6, 17.2, 0.0, -5.0, 99.9}) {
    SCOPED_TRACE(skewMs);
    const std::int64_t slow = kT0 + std::int64_t(std::llround(skewMs * kMs));
    const std::vector<TimelineChannel> channels = {
        Channel("ECG", 1000, 10000, {{0, kT0}}), Channel("Fp1", 256, 2560, {{0, slow}}),
        Channel("Resp", 1, 10, {}),  // no times: at the start
    };
    const Placement p = Place(channels, {});
    ASSERT_TRUE(p.startNs);
    for (std::size_t i = 0; i < 2; ++i) {
      const TimelineChannel& c = channels[i];
      SCOPED_TRACE(c.label);
      ASSERT_EQ(p.pieces[i].size(), 1u);
      const double period = 1e9 / double(c.rate.num);
      const double error =
          std::fabs(double(*p.startNs - c.points[0].ns) + double(p.pieces[i][0].pad) * period);
      // The slowest channel sets the start's grid; the others are within half their period.
      EXPECT_LE(error, c.label == "Fp1" ? 1.0 : period / 2) << "ns";
      EXPECT_LE(*p.startNs, c.points[0].ns);
      EXPECT_EQ(p.pieces[i][0].samples, c.samples);
      EXPECT_EQ(p.lengths[i], p.pieces[i][0].pad + c.samples);
      if (p.pieces[i][0].pad > 0) {
        EXPECT_TRUE(
            HasAnnotation(p, SamplesToOnset(p.pieces[i][0].pad, c.rate), c.label + " starts"));
      }
    }
    EXPECT_EQ(p.pieces[2][0].pad, 0u);
    EXPECT_EQ(p.annotations.size(), std::size_t(p.pieces[0][0].pad > 0) + (p.pieces[1][0].pad > 0));
  }
}

TEST(Timeline, CutsWhatNoChannelRecordedAndPadsWhatOneMissed) {
  // Both play 5 s, pause 2 s, play again; Fp1 alone misses 0.5 s at 8 s (announced again) while
  // ECG goes on.
  const std::vector<TimelineChannel> channels = {
      Channel("ECG", 1000, 10000, {{0, kT0}, {5000, kT0 + 7000 * kMs}}),
      Channel("Fp1", 256, 2304, {{0, kT0}, {1280, kT0 + 7000 * kMs}, {1536, kT0 + 8500 * kMs}}),
  };
  const std::vector<TimelineEvent> events = {
      {kT0 + 2000 * kMs, std::nullopt, -1, "Stimulus A"},
      {kT0 + 6000 * kMs, std::nullopt, -1, "During the pause"},
      {kT0 + 10000 * kMs, std::nullopt, -1, "Eyes closed"},
      {kT0 + 9000 * kMs, 250 * kMs, 1, "Artifact"},
      {kT0 - 1200 * kMs, std::nullopt, -1, "Before"},
      // Longer than the writer keeps: cut at a whole character, the signal's name kept.
      {kT0 + 3000 * kMs, std::nullopt, -1, std::string(39, 'x') + "\xc3\xa9"},
      {kT0 + 4000 * kMs, std::nullopt, 0, std::string(39, 'y') + "\xc3\xa9"},
  };
  const Placement p = Place(channels, events);
  ASSERT_EQ(p.startNs, kT0);
  ASSERT_EQ(p.pieces[0].size(), 1u) << "the pause is cut out, not padded";
  EXPECT_EQ(p.pieces[0][0].pad, 0u);
  ASSERT_EQ(p.pieces[1].size(), 2u);
  EXPECT_EQ(p.pieces[1][0].pad, 0u);
  EXPECT_EQ(p.pieces[1][0].samples, 1536u);
  EXPECT_EQ(p.pieces[1][1].pad, 128u) << "0.5 s at 256 Hz";
  EXPECT_EQ(p.pieces[1][1].samples, 768u);

  EXPECT_TRUE(HasAnnotation(p, 50000, "Not recorded for 2.000 s"));
  EXPECT_TRUE(HasAnnotation(p, 60000, "Fp1 padded", 5000));
  EXPECT_TRUE(HasAnnotation(p, 20000, "Stimulus A"));
  EXPECT_TRUE(HasAnnotation(p, 50000, "During the pause")) << "where the recording goes on";
  EXPECT_TRUE(HasAnnotation(p, 80000, "Eyes closed")) << "the pause cut out before it";
  EXPECT_TRUE(HasAnnotation(p, 70000, "Artifact@@Fp1", 2500));
  EXPECT_TRUE(HasAnnotation(p, 0, "Before"));
  EXPECT_TRUE(HasAnnotation(p, 30000, std::string(39, 'x')));
  EXPECT_TRUE(HasAnnotation(p, 40000, std::string(35, 'y') + "@@ECG"));
  ASSERT_EQ(p.notes.size(), 3u);
  EXPECT_EQ(p.notes[0],
            "the event \"Before\" came 1.200 s before the first sample; it is placed "
            "at the start");
  EXPECT_EQ(p.notes[1],
            "the event \"" + std::string(39, 'x') +
                "\xc3\xa9\" at 3.000 s keeps its first 39 bytes in the file, as many as "
                "the writer keeps");
  EXPECT_EQ(p.annotations.size(), 9u);
}

TEST(Timeline, WithoutAnyTimeEveryChannelStartsAtTheStart) {
  const Placement p =
      Place({Channel("A", 10, 100, {}), Channel("B", 5, 7, {})}, {{kT0, std::nullopt, -1, "x"}});
  EXPECT_FALSE(p.startNs);
  ASSERT_EQ(p.pieces.size(), 2u);
  EXPECT_EQ(p.pieces[1][0].pad, 0u);
  EXPECT_EQ(p.lengths[1], 7u);
  EXPECT_TRUE(p.annotations.empty());
  ASSERT_EQ(p.notes.size(), 1u);
  EXPECT_NE(p.notes[0].find("events of the session record are left out"), std::string::npos);
}

}  // namespace
