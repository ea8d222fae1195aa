// TimePoints.h: when the session record notes a channel's time (a `time` line), so that every
// sample can be placed to within about 1 ms while a steady stream costs no lines at all.
//
//   BlockTime       what the server said of a block: its first sample's index and time
//   PointWhy        why a block makes a time point, or that it makes none
//   TimePointRule   one channel's rule: the last point, the prediction, what the next block owes
//
// A point is made for the channel's first block; for the first block after a play-state change
// ("resume") and after a rate change ("rate"); for a block whose server index is not the one the
// previous block predicts (samples the server skipped); and for a block whose server time departs
// from what the last point, the samples since and the rate predict by more than the larger of
// half a sample and 1 ms ("gap": a gap in the stream, a stall, drift). A departure of time alone
// makes at most one point a second (by the dumper's clock), so that a server whose times jitter
// by more than the tolerance costs a line a second, not a line a block; a lasting departure (a
// real gap) still makes its point, at the latest a second after the previous one.
#pragma once

#include <cstdint>
#include <optional>

namespace dumper {

struct BlockTime {
  std::uint64_t serverIndex;  // the block's first sample in the server's stream of the channel
  std::int64_t serverNs;      // when the server took it
};

enum class PointWhy { kNone, kFirst, kGap, kResume, kRate };

// The text of the record's `why` field ("first", "gap", "resume", "rate"); empty for kNone.
const char* PointWhyText(PointWhy why);

// The shortest spacing of two points that a departure of time alone may make.
constexpr std::int64_t kMinGapPointSpacingNs = 1000000000;
// The least departure that counts, whatever the rate.
constexpr double kMinDepartureNs = 1e6;

class TimePointRule {
 public:
  explicit TimePointRule(double sampleRate) : m_rate(sampleRate) {}

  // The next block's point is owed to a play-state change (unless the channel has none yet).
  void NotePlayStateChange();
  // The rate from now on; the next block makes a point.
  void NoteRateChange(double sampleRate);

  // Decides for a block whose first sample is fileSample in the channel's file, with the server's
  // time when it gave one, received at receiveNs; a block that makes a point becomes the new
  // point. nCount: the block's samples, for the next block's predicted index.
  PointWhy Decide(std::uint64_t fileSample, const std::optional<BlockTime>& time,
                  std::uint32_t nCount, std::int64_t receiveNs);

 private:
  bool TimeDeparts(std::uint64_t fileSample, std::int64_t serverNs) const;

  double m_rate;
  bool m_bHavePoint = false;
  PointWhy m_owed = PointWhy::kNone;  // kResume or kRate when the next block owes a point
  std::uint64_t m_pointSample = 0;
  std::optional<std::int64_t> m_pointServerNs;
  std::int64_t m_pointReceiveNs = 0;
  std::optional<std::uint64_t> m_nextServerIndex;
};

}  // namespace dumper
