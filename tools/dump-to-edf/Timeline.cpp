// Timeline.cpp: channels, stretches not recorded and events on the output's time axis.
#include "tools/dump-to-edf/Timeline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "protocol/NameRules.h"

namespace dump2edf {

namespace {

// A stretch in which no channel was recorded is cut out of the time axis when it is longer than
// this; a shorter one is a channel's own unevenness and gets padding.
constexpr std::int64_t kLeastCutNs = 1'000'000;
// The channels of a period up to this are placed as near as they can be to their times; a slower
// one is placed on its nearest sample, which may be off by half its period.
constexpr std::int64_t kLongestGridNs = 1'000'000'000;
// The steps in which the best start is sought.
constexpr long double kShiftStepNs = 10'000;

// A channel's run of samples taken one period apart from start on.
struct Run {
  std::uint64_t from, to;  // samples of the dump file
  std::int64_t start;      // when sample `from` was taken
};

long double PeriodNs(const Rate& r) { return 1e9L * r.den / r.num; }

std::int64_t SpanNs(std::uint64_t n, const Rate& r) {
  return std::int64_t(std::llround(n * PeriodNs(r)));
}

// The channel's runs: each time point starts one; samples before the first point are taken to
// run up to it.
std::vector<Run> RunsOf(const TimelineChannel& c) {
  std::vector<Run> runs;
  for (const TimePoint& p : c.points) {
    if (p.sample >= c.samples) break;  // points past the file's end place nothing
    if (!runs.empty() && p.sample <= runs.back().from) continue;
    if (!runs.empty()) runs.back().to = p.sample;
    runs.push_back({p.sample, c.samples, p.ns});
  }
  if (!runs.empty() && runs.front().from > 0) {
    runs.front().start -= SpanNs(runs.front().from, c.rate);
    runs.front().from = 0;
  }
  return runs;
}

struct Stretch {
  std::int64_t begin, end;
};

// The stretches between the channels' runs in which none was recorded.
std::vector<Stretch> Unrecorded(const std::vector<std::vector<Run>>& runs,
                                const std::vector<TimelineChannel>& channels) {
  std::vector<Stretch> live;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    for (const Run& r : runs[i]) {
      live.push_back({r.start, r.start + SpanNs(r.to - r.from, channels[i].rate)});
    }
  }
  std::sort(live.begin(), live.end(),
            [](const Stretch& a, const Stretch& b) { return a.begin < b.begin; });
  std::vector<Stretch> cut;
  std::int64_t reached = live.empty() ? 0 : live.front().end;
  for (const Stretch& s : live) {
    if (s.begin - reached > kLeastCutNs) cut.push_back({reached, s.begin});
    reached = std::max(reached, s.end);
  }
  return cut;
}

// Where on the time axis the clock's time t lies, in ns from the start: the stretches not
// recorded before it cut out, one that holds it ending at its end.
std::int64_t AxisNs(std::int64_t t, std::int64_t start, const std::vector<Stretch>& cut) {
  std::int64_t removed = 0;
  for (const Stretch& s : cut) {
    if (t <= s.begin) break;
    removed += std::min(t, s.end) - s.begin;
  }
  return t - start - removed;
}

long long NsToOnset(std::int64_t ns) { return std::llround(ns / 1e5L); }

std::string Seconds(std::int64_t ns) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", double(ns) / 1e9);
  return text;
}

// Where a run should begin on the time axis, and the period of its channel's samples.
struct Mark {
  long double at, period;
};

// How much later than at the marks lie the file's sample grids should begin, from 0 up to the
// longest of their periods, so that the farthest of the marks from its channel's nearest sample
// is as near as it can be. Each channel is placed on a sample of its own grid, so a mark between
// two samples is always missed by part of a period; the shift shares that among the channels
// (two 256 Hz channels 1.6 ms apart both within 0.8 ms, where either alone on its grid would leave
// the other 1.6 ms off).
long double BestShift(const std::vector<Mark>& marks) {
  long double window = 0;
  for (const Mark& m : marks) window = std::max(window, m.period);
  long double best = 0, bestWorst = INFINITY;
  for (long double shift = 0; shift < window; shift += kShiftStepNs) {
    long double worst = 0;
    for (const Mark& m : marks) {
      const long double phase = std::fmod(m.at + shift, m.period);
      worst = std::max(worst, std::min(phase, m.period - phase));
    }
    if (worst < bestWorst - 1) {
      best = shift;
      bestWorst = worst;
    }
  }
  return best;
}

// The first run of every channel of a period up to kLongestGridNs that begins at or after t, as
// a mark on the time axis.
std::vector<Mark> FirstRunsFrom(std::int64_t t, const std::vector<std::vector<Run>>& runs,
                                const std::vector<TimelineChannel>& channels, std::int64_t start,
                                const std::vector<Stretch>& cut) {
  std::vector<Mark> marks;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const long double period = PeriodNs(channels[i].rate);
    if (period > kLongestGridNs) continue;
    const auto next =
        std::find_if(runs[i].begin(), runs[i].end(), [&](const Run& r) { return r.start >= t; });
    if (next != runs[i].end())
      marks.push_back({(long double)AxisNs(next->start, start, cut), period});
  }
  return marks;
}

// The start: the earliest sample, moved back by the best shift for every channel's first
// sample.
std::int64_t StartNs(const std::vector<std::vector<Run>>& runs,
                     const std::vector<TimelineChannel>& channels) {
  std::int64_t earliest = INT64_MAX;
  for (const auto& r : runs) {
    if (!r.empty()) earliest = std::min(earliest, r.front().start);
  }
  const auto marks = FirstRunsFrom(earliest, runs, channels, earliest, {});
  return earliest - std::int64_t(std::llround(BestShift(marks)));
}

// Each stretch cut out is shortened by the best shift for the channels' first runs after it, so
// that they lie on their grids as well as they did at the start.
void KeepGrids(std::vector<Stretch>& cut, const std::vector<std::vector<Run>>& runs,
               const std::vector<TimelineChannel>& channels, std::int64_t start) {
  for (Stretch& s : cut) {
    const long double shift = BestShift(FirstRunsFrom(s.end, runs, channels, start, cut));
    s.begin = std::min(s.end, s.begin + std::int64_t(std::llround(shift)));
  }
  cut.erase(
      std::remove_if(cut.begin(), cut.end(), [](const Stretch& s) { return s.begin == s.end; }),
      cut.end());
}

}  // namespace

long long SamplesToOnset(std::uint64_t n, const Rate& rate) {
  return std::llround(n * 1e4L * rate.den / rate.num);
}

Placement Place(const std::vector<TimelineChannel>& channels,
                const std::vector<TimelineEvent>& events) {
  Placement out;
  std::vector<std::vector<Run>> runs;
  bool anyPlaced = false;
  for (const TimelineChannel& c : channels) {
    runs.push_back(RunsOf(c));
    anyPlaced |= !runs.back().empty();
  }
  if (!anyPlaced) {
    for (const TimelineChannel& c : channels) {
      out.pieces.push_back({{0, c.samples}});
      out.lengths.push_back(c.samples);
    }
    if (!events.empty()) {
      out.notes.push_back("the " + std::to_string(events.size()) +
                          " events of the session record are left out: it gives no time for "
                          "any channel's samples");
    }
    return out;
  }
  const std::int64_t start = StartNs(runs, channels);
  std::vector<Stretch> cut = Unrecorded(runs, channels);
  KeepGrids(cut, runs, channels, start);
  out.startNs = start;
  out.pieces.assign(channels.size(), {});
  out.lengths.assign(channels.size(), 0);

  for (std::size_t i = 0; i < channels.size(); ++i) {
    const TimelineChannel& c = channels[i];
    if (runs[i].empty()) {
      out.pieces[i] = {{0, c.samples}};
      out.lengths[i] = c.samples;
      continue;
    }
    std::uint64_t at = 0;  // samples laid so far
    for (const Run& r : runs[i]) {
      const long double wanted = AxisNs(r.start, start, cut) / PeriodNs(c.rate);
      const std::int64_t target = std::int64_t(std::llround(wanted));
      const std::uint64_t pad = target > std::int64_t(at) ? std::uint64_t(target) - at : 0;
      if (pad > 0 && at == 0) {
        out.annotations.push_back({SamplesToOnset(pad, c.rate), c.label + " starts"});
      } else if (pad > 0) {
        out.annotations.push_back(
            {SamplesToOnset(at, c.rate), c.label + " padded", SamplesToOnset(pad, c.rate)});
      }
      if (pad == 0 && !out.pieces[i].empty()) {
        out.pieces[i].back().samples += r.to - r.from;
      } else {
        out.pieces[i].push_back({pad, r.to - r.from});
      }
      at += pad + (r.to - r.from);
    }
    out.lengths[i] = at;
  }
  for (const Stretch& s : cut) {
    out.annotations.push_back({NsToOnset(AxisNs(s.begin, start, cut)),
                               "Not recorded for " + Seconds(s.end - s.begin) + " s"});
  }
  for (const TimelineEvent& e : events) {
    std::int64_t at = AxisNs(e.ns, start, cut);
    if (at < 0) {
      out.notes.push_back("the event \"" + e.text + "\" came " + Seconds(-at) +
                          " s before the first sample; it is placed at the start");
      at = 0;
    }
    // A channel's event names its signal after "@@", as EDF+ marks an annotation of one signal.
    const std::string signal =
        e.channel >= 0 ? "@@" + channels[std::size_t(e.channel)].label : std::string();
    std::string text(protocol::CutAtCharacter(e.text, kAnnotationBytes - signal.size()));
    if (text.size() < e.text.size()) {
      out.notes.push_back("the event \"" + e.text + "\" at " + Seconds(at) + " s keeps its first " +
                          std::to_string(text.size()) +
                          " bytes in the file, as many as the writer keeps");
    }
    text += signal;
    const long long duration = e.durationNs ? NsToOnset(*e.durationNs) : -1;
    out.annotations.push_back({NsToOnset(at), text, duration});
  }
  return out;
}

}  // namespace dump2edf
