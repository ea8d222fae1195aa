// FrameDecoder.h: decodes one frame from the start of a byte buffer that the caller owns.
//
// The decoder keeps no state: the caller appends received bytes to its buffer, calls DecodeFrame
// until it answers NeedMore, and moves the undecoded remainder to the start of the buffer before
// the next receive. Names and samples in a decoded Frame are views INTO the caller's buffer and
// stay valid only while those bytes stay where they are.
//
// Typical receive loop of a client:
//
//   size_t pos = 0, used;
//   protocol::Frame f;
//   protocol::DecodeError err;
//   for (;;) {
//     auto st = protocol::DecodeFrame(buf + pos, len - pos, f, used, err);
//     if (st == protocol::DecodeStatus::NeedMore) break;
//     if (st == protocol::DecodeStatus::Error) { /* end the connection: DecodeErrorText(err) */ }
//     handle(f);  // f.type == FrameType::Unknown: skip it, it was consumed
//     pos += used;
//   }
//   memmove(buf, buf + pos, len - pos); len -= pos;
//
// A buffer of kMaxFrameSize bytes always has room for the next frame once the remainder has been
// moved to its start: NeedMore is answered only for frames that fit the limits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "protocol/Protocol.h"

namespace protocol {

enum class DecodeStatus {
  Ok,        // one frame decoded into `out`; `consumed` is its total length
  NeedMore,  // the buffer holds only the start of a frame that may still be valid
  Error,     // the bytes at the start can never become a valid frame; `error` says why
};

// One decoded frame. Only the fields of its type are set; the others keep default values.
struct Frame {
  FrameType type = FrameType::Unknown;
  uint16_t rawType = 0;  // type code as on the wire, also for Unknown frames

  // ClientHello and ServerHello. The hello's layout is the same in every version, so these are
  // filled whatever the version; the receiver checks IsCompatibleVersion.
  uint16_t versionMajor = 0;
  uint16_t versionMinor = 0;

  // ServerHello (server name), ChannelAdded and ChannelRenamed (channel name). Not NUL-terminated;
  // never contains a NUL; at most kMaxNameLength bytes.
  std::string_view name;

  // ChannelAdded, ChannelRemoved, ChannelRenamed, SampleRateChanged, DataBlock, Event (as sent,
  // whether or not hasChannel), ChannelUnit.
  int32_t channelId = 0;

  // ChannelAdded, SampleRateChanged: finite and above zero.
  double sampleRate = 0.0;

  // DataBlock: 1 to kMaxSamplesPerBlock samples, each 8 bytes of a little-endian IEEE double,
  // starting at `samples` (kDataBlockSamplesOffset bytes after the frame's start).
  uint32_t sampleCount = 0;
  const uint8_t* samples = nullptr;

  // PlayState.
  PlayState playState = PlayState::Stopped;

  // BlockTime: index of the next data block's first sample in its channel's stream.
  uint64_t firstIndex = 0;
  // BlockTime (that sample's time), Event (its time): UTC, ns since 1970, by the server's clock.
  int64_t timeNs = 0;
  // Event: kNoDuration (-1) or at least 0 ns; hasChannel when the event is about channelId.
  int64_t durationNs = 0;
  bool hasChannel = false;
  // Event (its text, up to kMaxEventTextLength bytes), ChannelUnit (the unit), ConnectionEnd (the
  // reason's text, up to kMaxNameLength bytes). A view like `name`: UTF-8, no NUL, no control
  // character, not NUL-terminated.
  std::string_view text;
  // ConnectionEnd: a ConnectionEndReason, or a code this version does not know, as sent.
  uint16_t reasonCode = 0;
};

// Decodes the frame at the start of data[0, size). On Ok, `out` holds the frame and `consumed` its
// length in bytes; otherwise `consumed` is 0. `error` is DecodeError::None unless the result is
// Error. Never reads outside the buffer, never allocates, never throws.
DecodeStatus DecodeFrame(const uint8_t* data, size_t size, Frame& out, size_t& consumed,
                         DecodeError& error) noexcept;

// Sample i of a data block, wherever the block lies in memory.
inline double SampleAt(const Frame& frame, size_t i) noexcept {
  uint64_t bits = 0;
  for (int b = 7; b >= 0; --b) bits = (bits << 8) | frame.samples[i * 8 + size_t(b)];
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// The samples of a data block as doubles, without copying: non-null when the samples are 8-aligned
// in memory and this machine stores doubles little-endian (x86 does), null otherwise, in which
// case the caller copies them out with SampleAt.
const double* AlignedSamples(const Frame& frame) noexcept;

}  // namespace protocol
