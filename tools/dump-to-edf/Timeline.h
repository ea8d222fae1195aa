// Timeline.h: placing each channel's samples in time on the output's one time axis, from the
// times the session record gives for them, and the annotations that say what was padded, what
// was not recorded and what happened.
//
// An output file has one start and no gaps: sample k of a signal lies k / rate after the start.
// Its time axis is the clock of the record (the data server's, or the dumper's) from the
// earliest sample on, with every stretch in which no channel was recorded (a pause, the time
// between two connections of one record) cut out and marked. A channel that starts later than
// the start, or that misses a stretch while others go on, is padded with its sample before (its
// first one at the start), and that is marked too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/dump-to-edf/DumpName.h"

namespace dump2edf {

// The writer keeps at most this many bytes of an annotation's text.
constexpr std::size_t kAnnotationBytes = 40;

struct Annotation {
  long long onset;  // in units of 100 microseconds from the file's start
  std::string text;
  long long duration = -1;  // likewise; -1 for none
};

struct TimePoint {
  std::uint64_t sample;  // in the dump file
  std::int64_t ns;       // when it was taken, ns since 1970
};

struct TimelineChannel {
  Rate rate;
  std::uint64_t samples = 0;      // in its dump file
  std::vector<TimePoint> points;  // in order of samples; none: the channel's time is not known
  std::string label;
};

struct TimelineEvent {
  std::int64_t ns;
  std::optional<std::int64_t> durationNs;
  int channel = -1;  // the index of the channel it belongs to, or -1
  std::string text;
};

// First pad copies of the sample before, then samples of the dump file, in order.
struct Piece {
  std::uint64_t pad;
  std::uint64_t samples;
};

struct Placement {
  std::vector<std::vector<Piece>> pieces;  // per channel
  std::vector<std::uint64_t> lengths;      // per channel: its pads and samples
  std::optional<std::int64_t> startNs;     // the time of the file's start, when any is known
  std::vector<Annotation> annotations;     // padding, stretches not recorded, events
  std::vector<std::string> notes;
};

// The channels on one time axis. A channel without points starts at the file's start and is not
// padded; when no channel has points, nothing is placed and no event can be.
Placement Place(const std::vector<TimelineChannel>& channels,
                const std::vector<TimelineEvent>& events);

// n samples at rate as an annotation's time (units of 100 µs).
long long SamplesToOnset(std::uint64_t n, const Rate& rate);

}  // namespace dump2edf
