#include "protocol/FrameEncoder.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "protocol/ByteOrder.h"
#include "protocol/FrameLayout.h"
#include "protocol/NameRules.h"

namespace protocol {
namespace {

bool IsValidName(std::string_view name) {
  return name.size() <= kMaxNameLength && name.find('\0') == std::string_view::npos;
}

bool IsValidRate(double rate) { return std::isfinite(rate) && rate > 0.0; }

// A unit, a reason or an event text: what the decoder accepts.
bool IsValidText(std::string_view text, size_t maxLength) {
  return text.size() <= maxLength && text.find('\0') == std::string_view::npos &&
         !HasControlCharacter(text) && IsUtf8(text);
}

// Appends a zero-filled frame whose fields end at `fieldsEnd`, with its header written, and
// returns the frame's first byte; null when memory runs out (then `out` is unchanged).
uint8_t* AppendFrame(std::vector<uint8_t>& out, FrameType type, size_t fieldsEnd) {
  const size_t length = RoundUpToFrameAlignment(fieldsEnd);
  const size_t start = out.size();
  try {
    out.resize(start + length, 0);
  } catch (const std::exception&) {  // bad_alloc or length_error
    return nullptr;
  }
  uint8_t* frame = out.data() + start;
  le::Store32(frame + layout::kLength, uint32_t(length));
  le::Store16(frame + layout::kType, uint16_t(type));
  return frame;
}

void StoreName(uint8_t* frame, size_t lengthOffset, size_t nameOffset, std::string_view name) {
  le::Store16(frame + lengthOffset, uint16_t(name.size()));
  if (!name.empty()) std::memcpy(frame + nameOffset, name.data(), name.size());
}

}  // namespace

bool EncodeClientHello(std::vector<uint8_t>& out, uint16_t major, uint16_t minor) noexcept {
  uint8_t* f = AppendFrame(out, FrameType::ClientHello, layout::kClientHelloEnd);
  if (!f) return false;
  le::Store32(f + layout::kHelloMagic, kClientMagic);
  le::Store16(f + layout::kHelloMajor, major);
  le::Store16(f + layout::kHelloMinor, minor);
  return true;
}

bool EncodeServerHello(std::vector<uint8_t>& out, std::string_view serverName, uint16_t major,
                       uint16_t minor) noexcept {
  if (serverName.empty() || !IsValidName(serverName) || HasControlCharacter(serverName))
    return false;
  uint8_t* f =
      AppendFrame(out, FrameType::ServerHello, layout::kServerHelloName + serverName.size());
  if (!f) return false;
  le::Store32(f + layout::kHelloMagic, kServerMagic);
  le::Store16(f + layout::kHelloMajor, major);
  le::Store16(f + layout::kHelloMinor, minor);
  StoreName(f, layout::kServerHelloNameLength, layout::kServerHelloName, serverName);
  return true;
}

bool EncodeChannelAdded(std::vector<uint8_t>& out, int32_t channelId, std::string_view name,
                        double sampleRate) noexcept {
  if (!IsValidName(name) || !IsValidRate(sampleRate)) return false;
  uint8_t* f = AppendFrame(out, FrameType::ChannelAdded, layout::kAddedName + name.size());
  if (!f) return false;
  le::StoreDouble(f + layout::kAddedRate, sampleRate);
  le::Store32(f + layout::kAddedId, uint32_t(channelId));
  StoreName(f, layout::kAddedNameLength, layout::kAddedName, name);
  return true;
}

bool EncodeChannelRemoved(std::vector<uint8_t>& out, int32_t channelId) noexcept {
  uint8_t* f = AppendFrame(out, FrameType::ChannelRemoved, layout::kRemovedEnd);
  if (!f) return false;
  le::Store32(f + layout::kRemovedId, uint32_t(channelId));
  return true;
}

bool EncodeChannelRenamed(std::vector<uint8_t>& out, int32_t channelId,
                          std::string_view name) noexcept {
  if (!IsValidName(name)) return false;
  uint8_t* f = AppendFrame(out, FrameType::ChannelRenamed, layout::kRenamedName + name.size());
  if (!f) return false;
  le::Store32(f + layout::kRenamedId, uint32_t(channelId));
  StoreName(f, layout::kRenamedNameLength, layout::kRenamedName, name);
  return true;
}

bool EncodeSampleRateChanged(std::vector<uint8_t>& out, int32_t channelId,
                             double sampleRate) noexcept {
  if (!IsValidRate(sampleRate)) return false;
  uint8_t* f = AppendFrame(out, FrameType::SampleRateChanged, layout::kRateEnd);
  if (!f) return false;
  le::StoreDouble(f + layout::kRateRate, sampleRate);
  le::Store32(f + layout::kRateId, uint32_t(channelId));
  return true;
}

bool EncodeDataBlock(std::vector<uint8_t>& out, int32_t channelId, const double* samples,
                     uint32_t count) noexcept {
  if (count == 0 || count > kMaxSamplesPerBlock || !samples) return false;
  uint8_t* f = AppendFrame(out, FrameType::DataBlock, DataBlockFrameSize(count));
  if (!f) return false;
  le::Store32(f + layout::kBlockId, uint32_t(channelId));
  le::Store32(f + layout::kBlockCount, count);
  uint8_t* dst = f + layout::kBlockSamples;
  if (le::HostIsLittleEndian()) {
    std::memcpy(dst, samples, size_t{count} * 8);
  } else {
    for (uint32_t i = 0; i < count; ++i) le::StoreDouble(dst + 8 * size_t{i}, samples[i]);
  }
  return true;
}

bool EncodePlayState(std::vector<uint8_t>& out, PlayState state) noexcept {
  if (state != PlayState::Stopped && state != PlayState::Playing && state != PlayState::Paused)
    return false;
  uint8_t* f = AppendFrame(out, FrameType::PlayState, layout::kPlayStateEnd);
  if (!f) return false;
  f[layout::kPlayState] = uint8_t(state);
  return true;
}

bool EncodeHeartbeat(std::vector<uint8_t>& out) noexcept {
  return AppendFrame(out, FrameType::Heartbeat, layout::kHeartbeatEnd) != nullptr;
}

bool EncodeBlockTime(std::vector<uint8_t>& out, uint64_t firstIndex, int64_t timeNs) noexcept {
  uint8_t* f = AppendFrame(out, FrameType::BlockTime, layout::kTimeEnd);
  if (!f) return false;
  le::Store64(f + layout::kTimeIndex, firstIndex);
  le::Store64(f + layout::kTimeNs, uint64_t(timeNs));
  return true;
}

bool EncodeEvent(std::vector<uint8_t>& out, int64_t timeNs, int64_t durationNs, int32_t channelId,
                 bool hasChannel, std::string_view text) noexcept {
  if (durationNs < kNoDuration || !IsValidText(text, kMaxEventTextLength)) return false;
  uint8_t* f = AppendFrame(out, FrameType::Event, layout::kEventText + text.size());
  if (!f) return false;
  le::Store64(f + layout::kEventTime, uint64_t(timeNs));
  le::Store64(f + layout::kEventDuration, uint64_t(durationNs));
  le::Store32(f + layout::kEventId, uint32_t(channelId));
  le::Store16(f + layout::kEventFlags, hasChannel ? layout::kEventHasChannel : 0);
  StoreName(f, layout::kEventTextLength, layout::kEventText, text);
  return true;
}

bool EncodeChannelUnit(std::vector<uint8_t>& out, int32_t channelId,
                       std::string_view unit) noexcept {
  if (!IsValidText(unit, kMaxNameLength)) return false;
  uint8_t* f = AppendFrame(out, FrameType::ChannelUnit, layout::kUnit + unit.size());
  if (!f) return false;
  le::Store32(f + layout::kUnitId, uint32_t(channelId));
  StoreName(f, layout::kUnitLength, layout::kUnit, unit);
  return true;
}

bool EncodeConnectionEnd(std::vector<uint8_t>& out, ConnectionEndReason reason,
                         std::string_view text) noexcept {
  if (!IsValidText(text, kMaxNameLength)) return false;
  uint8_t* f = AppendFrame(out, FrameType::ConnectionEnd, layout::kEndText + text.size());
  if (!f) return false;
  le::Store16(f + layout::kEndReason, uint16_t(reason));
  StoreName(f, layout::kEndTextLength, layout::kEndText, text);
  return true;
}

bool EncodeRawFrame(std::vector<uint8_t>& out, uint16_t type, const uint8_t* payload,
                    size_t payloadSize) noexcept {
  if (payloadSize > kMaxFrameSize - kFrameHeaderSize || (payloadSize && !payload)) return false;
  uint8_t* f = AppendFrame(out, FrameType(type), kFrameHeaderSize + payloadSize);
  if (!f) return false;
  if (payloadSize) std::memcpy(f + kFrameHeaderSize, payload, payloadSize);
  return true;
}

}  // namespace protocol
