// FrameEncoder.h: appends one frame of each type to a byte buffer.
//
// Each function appends exactly one complete frame (header, fields, zero padding up to a multiple
// of 8 bytes) to the end of `out` and returns true. It returns false and leaves `out` unchanged
// when an argument breaks a limit of Protocol.h (name too long or holding a NUL, empty server name,
// sample count 0 or above kMaxSamplesPerBlock, sample rate not finite or not positive) or when
// memory runs out. Nothing is thrown.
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

// Any frame type with a raw payload, padded like every other frame. For tests of receivers
// (unknown types of a newer minor version) and for extensions; fails above kMaxFrameSize.
bool EncodeRawFrame(std::vector<uint8_t>& out, uint16_t type, const uint8_t* payload,
                    size_t payloadSize) noexcept;

// Total length of a data-block frame of `count` samples.
constexpr size_t DataBlockFrameSize(uint32_t count) noexcept {
  return kDataBlockSamplesOffset + 8 * size_t{count};
}

}  // namespace protocol
