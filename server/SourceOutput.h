// SourceOutput.h: what a source of samples hands the server to send, beyond the channels
// themselves: each block with the index and time of its first sample, events, and units.
//
//   SourceEvent    something that happened: time, duration, channel (optional), text
//   SourceOutput   the server's side: SendBlock, SendEvent, SendUnit (the server implements it)
//   UtcNowNs       this machine's clock as the protocol carries times
//
// A source calls these on the server's thread. The server sends a block to every client (with a
// BlockTime frame before it to each client of version 1.1) and events and units to the clients of
// version 1.1 only; a 1.0 client gets the byte stream it always got.
//
// Times are UTC in nanoseconds since 1970 by this machine's clock: for a made-up signal the
// sample's place in the server's schedule, for a replay the moment it is played, for a stream from
// elsewhere its own time brought to this clock. Indices count each channel's samples from its
// announcement (ChannelAdded) and are never reset while the channel exists: not by pause or stop,
// not when a recording starts again.
//
// A channel's unit is announced with the channel (ChannelConfig::unit); SendUnit is for a change
// while the channel exists, and the source keeps its ChannelConfig current so that clients that
// connect later get the new unit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/Protocol.h"

namespace server {

struct SourceEvent {
  int64_t timeNs = 0;                          // UTC ns since 1970
  int64_t durationNs = protocol::kNoDuration;  // or at least 0
  bool hasChannel = false;                     // about channelId; otherwise the whole session
  int32_t channelId = 0;
  // UTF-8 of at most protocol::kMaxEventTextLength bytes without control characters; an event
  // whose text breaks these rules is logged and not sent.
  std::string text;
};

class SourceOutput {
 public:
  virtual ~SourceOutput() = default;

  // One block of 1 to protocol::kMaxSamplesPerBlock samples of an announced channel, in volts
  // (or in the channel's unit). firstIndex: samples[0]'s index in the channel's stream; timeNs:
  // the time samples[0] was taken.
  virtual void SendBlock(int32_t channelId, const double* samples, uint32_t count,
                         uint64_t firstIndex, int64_t timeNs) = 0;
  virtual void SendEvent(const SourceEvent& event) = 0;
  // UTF-8 of at most protocol::kMaxNameLength bytes without control characters ("" when none is
  // known); a unit that breaks these rules is logged and not sent.
  virtual void SendUnit(int32_t channelId, std::string_view unit) = 0;
};

// Now, as UTC ns since 1970 (std::chrono::system_clock).
int64_t UtcNowNs();

}  // namespace server
