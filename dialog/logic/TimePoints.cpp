/*
 * Decides block by block whether a channel's record needs a new time point, by comparing the
 * server's index and time with what the previous block and the last point predict. Changes noted
 * between blocks leave a debt in m_owed, which the next Decide settles. Blocks must come in stream
 * order, as Decide moves the index prediction on even when it makes no point.
 */
#include "dialog/logic/TimePoints.h"

#include <algorithm>
#include <cmath>

namespace dumper {

const char* PointWhyText(PointWhy why) {
  switch (why) {
    case PointWhy::kFirst:
      return "first";
    case PointWhy::kGap:
      return "gap";
    case PointWhy::kResume:
      return "resume";
    case PointWhy::kRate:
      return "rate";
    case PointWhy::kNone:
      break;
  }
  return "";
}

void TimePointRule::NotePlayStateChange() {
  // A rate change already owed keeps its place, whereas NoteRateChange overwrites an owed resume.
  if (m_owed == PointWhy::kNone) m_owed = PointWhy::kResume;
}

void TimePointRule::NoteRateChange(double sampleRate) {
  m_rate = sampleRate;
  m_owed = PointWhy::kRate;
}

bool TimePointRule::TimeDeparts(std::uint64_t fileSample, std::int64_t serverNs) const {
  if (!m_pointServerNs) return true;  // the point has no server time yet: this block gives one
  if (!(m_rate > 0) || !std::isfinite(m_rate)) return false;
  // At 1000 samples a second, 500 samples predict 5e8 ns; half a sample is 0.5 ms, so the 1 ms
  // minimum applies.
  const double elapsedNs = static_cast<double>(fileSample - m_pointSample) * 1e9 / m_rate;
  const double departureNs =
      static_cast<double>(serverNs - *m_pointServerNs) - elapsedNs;  // exact to well below 1 ns
  return std::fabs(departureNs) > std::max(0.5e9 / m_rate, kMinDepartureNs);
}

PointWhy TimePointRule::Decide(std::uint64_t fileSample, const std::optional<BlockTime>& time,
                               std::uint32_t nCount, std::int64_t receiveNs) {
  PointWhy why = PointWhy::kNone;
  if (!m_bHavePoint) {
    why = PointWhy::kFirst;
  } else if (m_owed != PointWhy::kNone) {
    why = m_owed;
  } else if (time) {
    if (m_nextServerIndex && time->serverIndex != *m_nextServerIndex) {
      why = PointWhy::kGap;
    } else if (receiveNs - m_pointReceiveNs >= kMinGapPointSpacingNs &&
               TimeDeparts(fileSample, time->serverNs)) {
      why = PointWhy::kGap;
    }
  }
  // A block without a time breaks the prediction, so the next index is not compared.
  m_nextServerIndex.reset();
  if (time) m_nextServerIndex = time->serverIndex + nCount;
  if (why == PointWhy::kNone) return why;

  m_bHavePoint = true;
  m_owed = PointWhy::kNone;
  m_pointSample = fileSample;
  m_pointReceiveNs = receiveNs;
  m_pointServerNs.reset();
  if (time) m_pointServerNs = time->serverNs;
  return why;
}

}  // namespace dumper
