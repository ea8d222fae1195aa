// FrameEncoder.h: appends one frame of each type to a byte buffer.
//
// Each function appends exactly one complete frame (header, fields, zero padding up to a multiple
// of 8 bytes) to the end of `out` and returns true. It returns false and leaves `out` unchanged
// when an argument breaks a limit of Protocol.h (name too long or holding a NUL, empty server name,
// sample count 0 or above kMaxSamplesPerBlock, sample rate not finite or not positive, a text of
// version 1.1 too long, holding a NUL or a control character or not UTF-8, a duration below -1)
// or when memory runs out. Nothing is thrown.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "protocol/Protocol.h"

namespace protocol {

// Hand-shake, client side: the first frame a client sends.
bool EncodeClientHello(std::vector<uint8_t>& out, uint16_t major = kVersionMajor,
                       uint16_t minor = kVersionMinor) noexcept;

// Hand-shake, server side: the server's answer to a client hello, carrying its name (false for
// a name holding a control character, which a client refuses).
bool EncodeServerHello(std::vector<uint8_t>& out, std::string_view serverName,
                       uint16_t major = kVersionMajor, uint16_t minor = kVersionMinor) noexcept;

bool EncodeChannelAdded(std::vector<uint8_t>& out, int32_t channelId, std::string_view name,
                        double sampleRate) noexcept;
bool EncodeChannelRemoved(std::vector<uint8_t>& out, int32_t channelId) noexcept;
bool EncodeChannelRenamed(std::vector<uint8_t>& out, int32_t channelId,
                          std::string_view name) noexcept;
bool EncodeSampleRateChanged(std::vector<uint8_t>& out, int32_t channelId,
                             double sampleRate) noexcept;

// `count` doubles from `samples`, written little-endian.
bool EncodeDataBlock(std::vector<uint8_t>& out, int32_t channelId, const double* samples,
                     uint32_t count) noexcept;

bool EncodePlayState(std::vector<uint8_t>& out, PlayState state) noexcept;
bool EncodeHeartbeat(std::vector<uint8_t>& out) noexcept;

// Version 1.1: sent only to a client whose hello said minor kSessionFramesMinor or above.

// Goes immediately before the data block it describes: `firstIndex` is the index of the block's
// first sample in its channel's stream (from the channel's announcement), `timeNs` the server's
// time of that sample (UTC, ns since 1970).
bool EncodeBlockTime(std::vector<uint8_t>& out, uint64_t firstIndex, int64_t timeNs) noexcept;

// Something that happened at `timeNs`, lasting `durationNs` (kNoDuration: no duration), about
// channel `channelId` when `hasChannel` (otherwise about the whole session; the id is then sent
// as given, 0 by custom). `text`: at most kMaxEventTextLength bytes of UTF-8.
bool EncodeEvent(std::vector<uint8_t>& out, int64_t timeNs, int64_t durationNs, int32_t channelId,
                 bool hasChannel, std::string_view text) noexcept;

// The unit of a channel's samples ("V", "a.u.", empty when none is known).
bool EncodeChannelUnit(std::vector<uint8_t>& out, int32_t channelId,
                       std::string_view unit) noexcept;

// Why the server is about to close the connection; the last frame it sends there.
bool EncodeConnectionEnd(std::vector<uint8_t>& out, ConnectionEndReason reason,
                         std::string_view text) noexcept;

// Any frame type with a raw payload, padded like every other frame. For tests of receivers
// (unknown types of a newer minor version) and for extensions; fails above kMaxFrameSize.
bool EncodeRawFrame(std::vector<uint8_t>& out, uint16_t type, const uint8_t* payload,
                    size_t payloadSize) noexcept;

// Total length of a data-block frame of `count` samples.
constexpr size_t DataBlockFrameSize(uint32_t count) noexcept {
  return kDataBlockSamplesOffset + 8 * size_t{count};
}

// Total length of a BlockTime frame.
constexpr size_t kBlockTimeFrameSize = 24;

}  // namespace protocol
