// FrameLayout.h: byte offsets of every field, shared by encoder and decoder. Internal.
#pragma once

#include <cstddef>
#include <cstdint>

namespace protocol {
namespace layout {

// Header, every frame.
constexpr size_t kLength = 0;    // u32 total frame length, padding included
constexpr size_t kType = 4;      // u16 FrameType
constexpr size_t kReserved = 6;  // u16, sent as 0, ignored

// ClientHello and ServerHello.
constexpr size_t kHelloMagic = 8;   // u32
constexpr size_t kHelloMajor = 12;  // u16
constexpr size_t kHelloMinor = 14;  // u16
constexpr size_t kClientHelloEnd = 16;
constexpr size_t kServerHelloNameLength = 16;  // u16, then the name
constexpr size_t kServerHelloName = 18;

// ChannelAdded.
constexpr size_t kAddedRate = 8;         // f64
constexpr size_t kAddedId = 16;          // i32
constexpr size_t kAddedNameLength = 20;  // u16, then the name
constexpr size_t kAddedName = 22;

// ChannelRemoved.
constexpr size_t kRemovedId = 8;
constexpr size_t kRemovedEnd = 12;

// ChannelRenamed.
constexpr size_t kRenamedId = 8;
constexpr size_t kRenamedNameLength = 12;
constexpr size_t kRenamedName = 14;

// SampleRateChanged.
constexpr size_t kRateRate = 8;  // f64
constexpr size_t kRateId = 16;   // i32
constexpr size_t kRateEnd = 20;

// DataBlock.
constexpr size_t kBlockId = 8;      // i32
constexpr size_t kBlockCount = 12;  // u32
constexpr size_t kBlockSamples = 16;

// PlayState.
constexpr size_t kPlayState = 8;  // u8
constexpr size_t kPlayStateEnd = 9;

constexpr size_t kHeartbeatEnd = 8;

// BlockTime.
constexpr size_t kTimeIndex = 8;  // u64
constexpr size_t kTimeNs = 16;    // i64
constexpr size_t kTimeEnd = 24;

// Event.
constexpr size_t kEventTime = 8;         // i64
constexpr size_t kEventDuration = 16;    // i64
constexpr size_t kEventId = 24;          // i32
constexpr size_t kEventFlags = 28;       // u16, bit 0: the channel id applies
constexpr size_t kEventTextLength = 30;  // u16, then the text
constexpr size_t kEventText = 32;
constexpr uint16_t kEventHasChannel = 1;

// ChannelUnit.
constexpr size_t kUnitId = 8;
constexpr size_t kUnitLength = 12;
constexpr size_t kUnit = 14;

// ConnectionEnd.
constexpr size_t kEndReason = 8;  // u16
constexpr size_t kEndTextLength = 10;
constexpr size_t kEndText = 12;

}  // namespace layout
}  // namespace protocol
