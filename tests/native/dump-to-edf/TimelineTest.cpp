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
  // First samples after (or before) the 1 kHz one's, as the demo's skew: Fp1 and Fp2 at 256 Hz
  // apart by less than a period, which no grid of 256 Hz holds both of exactly.
  const struct {
    double fp1Ms, fp2Ms;
    double worstMs;  // no channel farther from its time than this
  } cases[] = {
      {15.6, 15.6, 0.5}, {15.6, 17.2, 0.81}, {17.2, 15.6, 0.81},
      {0.0, 1.9, 0.96},  {-5.0, -5.0, 0.5},  {99.9, 101.0, 0.56},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fp1Ms << " and " << c.fp2Ms << " ms");
    auto at = [](double ms) { return kT0 + std::int64_t(std::llround(ms * kMs)); };
    const std::vector<TimelineChannel> channels = {
        Channel("ECG", 1000, 10000, {{0, kT0}}), Channel("Fp1", 256, 2560, {{0, at(c.fp1Ms)}}),
        Channel("Fp2", 256, 2560, {{0, at(c.fp2Ms)}}),
        Channel("Resp", 1, 10, {}),  // no times: at the start
    };
    const Placement p = Place(channels, {});
    ASSERT_TRUE(p.startNs);
    // Begun at most a period of 256 Hz before the earliest sample.
    EXPECT_GE(*p.startNs, std::min({kT0, at(c.fp1Ms), at(c.fp2Ms)}) - 3'906'250);
    std::size_t padded = 0;
    for (std::size_t i = 0; i < 3; ++i) {
      const TimelineChannel& ch = channels[i];
      SCOPED_TRACE(ch.label);
      ASSERT_EQ(p.pieces[i].size(), 1u);
      const double period = 1e9 / double(ch.rate.num);
      const double error =
          std::fabs(double(*p.startNs - ch.points[0].ns) + double(p.pieces[i][0].pad) * period);
      EXPECT_LE(error, std::min(period / 2, c.worstMs * kMs)) << "ns";
      EXPECT_LE(*p.startNs, ch.points[0].ns);
      EXPECT_EQ(p.pieces[i][0].samples, ch.samples);
      EXPECT_EQ(p.lengths[i], p.pieces[i][0].pad + ch.samples);
      if (p.pieces[i][0].pad > 0) {
        ++padded;
        EXPECT_TRUE(
            HasAnnotation(p, SamplesToOnset(p.pieces[i][0].pad, ch.rate), ch.label + " starts"));
      }
    }
    EXPECT_EQ(p.pieces[3][0].pad, 0u);
    EXPECT_EQ(p.annotations.size(), padded);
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
