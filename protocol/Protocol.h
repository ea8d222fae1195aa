// Protocol.h: constants, limits and value types of the data server's wire protocol.
//
//   kVersionMajor, kVersionMinor     protocol version carried by hand-shakes and beacons
//   kDefaultTcpPort, kDefaultDiscoveryPort
//   kHeartbeatIntervalMs, kConnectionTimeoutMs
//   kMaxFrameSize, kMaxNameLength, kMaxEventTextLength, kMaxSamplesPerBlock, kMaxBeaconSize
//   FrameType, PlayState, ConnectionEndReason, DecodeError, DecodeErrorText
//
// Everything in the protocol library is portable C++17: no sockets, no platform types, and no
// exception leaves any function. docs/protocol.md describes the bytes on the wire.
#pragma once

#include <cstddef>
#include <cstdint>

namespace protocol {

// A peer with another major version cannot be understood. A newer minor version only adds frame
// types, which an older receiver skips by their length.
constexpr uint16_t kVersionMajor = 1;
constexpr uint16_t kVersionMinor = 1;

// The first minor version whose receivers take BlockTime, Event, ChannelUnit and ConnectionEnd;
// the server sends them only to clients whose hello says at least this.
constexpr uint16_t kSessionFramesMinor = 1;

// TCP port the data server listens on, and UDP port its beacons are sent to, unless told otherwise.
constexpr uint16_t kDefaultTcpPort = 47321;
constexpr uint16_t kDefaultDiscoveryPort = 47322;

// Magic values, little-endian on the wire: "DCLT" opens the client's hello, "DSRV" the server's
// hello, "DBCN" a beacon. Distinct values make crossed or foreign connections fail at once.
constexpr uint32_t kClientMagic = 0x544C4344u;
constexpr uint32_t kServerMagic = 0x56525344u;
constexpr uint32_t kBeaconMagic = 0x4E434244u;

// The server sends a heartbeat frame whenever it has sent nothing else for this long, in every
// play state. A client may declare the connection dead after kConnectionTimeoutMs of silence
// (ten missed heartbeats).
constexpr uint32_t kHeartbeatIntervalMs = 500;
constexpr uint32_t kConnectionTimeoutMs = 5000;

// Every frame starts with an 8-byte header (length, type, reserved) and its total length,
// header and zero padding included, is a multiple of kFrameAlignment. The samples of a data block
// start kDataBlockSamplesOffset bytes after the frame's start. So a receiver whose buffer starts
// 8-aligned, and which moves any undecoded remainder back to the buffer's start, always finds the
// samples 8-aligned and may hand them on as doubles without copying.
constexpr size_t kFrameHeaderSize = 8;
constexpr size_t kFrameAlignment = 8;
constexpr size_t kDataBlockSamplesOffset = 16;

// Hard limits, enforced by encoder and decoder alike. A frame that breaks one is an error and
// nothing it declares is ever allocated. 65536 samples per block hold 100 ms of a 655 kHz channel.
constexpr size_t kMaxNameLength = 255;  // bytes, no NUL among them; server names not empty
// Units and the reasons of ConnectionEnd are strings of at most kMaxNameLength bytes; an event's
// text may be longer. Both are UTF-8 without NUL or control characters.
constexpr size_t kMaxEventTextLength = 1024;
constexpr uint32_t kMaxSamplesPerBlock = 65536;
constexpr size_t kMaxFrameSize = kDataBlockSamplesOffset + 8 * size_t{kMaxSamplesPerBlock};
constexpr size_t kMaxBeaconSize = 512;  // a receive buffer of this size holds any beacon

// Frame types on the wire (16 bits). Type 0 is never valid. A decoder reports any other type it
// does not know as Unknown, with its code in Frame::rawType, and skips it by its length.
enum class FrameType : uint16_t {
  Unknown = 0,
  ClientHello = 1,        // client -> server: magic, version
  ServerHello = 2,        // server -> client: magic, version, server name
  ChannelAdded = 3,       // channel id, sample rate, name
  ChannelRemoved = 4,     // channel id
  ChannelRenamed = 5,     // channel id, new name
  SampleRateChanged = 6,  // channel id, new sample rate
  DataBlock = 7,          // channel id, sample count, samples
  PlayState = 8,          // playing, paused or stopped
  Heartbeat = 9,          // nothing; sent when the server has been quiet
  // Version 1.1: sent only to clients of minor version 1 or above.
  BlockTime = 10,      // index and server time of the next data block's first sample
  Event = 11,          // time, duration, channel (optional), text
  ChannelUnit = 12,    // channel id, unit of its samples
  ConnectionEnd = 13,  // reason code and text; the last frame before the server closes
};

enum class PlayState : uint8_t {
  Stopped = 0,
  Playing = 1,
  Paused = 2,
};

// Reason codes of ConnectionEnd. A receiver passes codes it does not know on as they are, so any
// 16-bit value may be cast to this type.
enum class ConnectionEndReason : uint16_t {
  Other = 0,           // the text says what
  ShuttingDown = 1,    // the server is shutting down
  ClientTooSlow = 2,   // the client fell behind by more than the server keeps for it
  EndOfReplay = 3,     // the replayed recording ended
  Dropped = 4,         // dropped by the server's operator or a scenario
  TooManyClients = 5,  // the server serves as many clients as it may
  OutOfMemory = 6,     // the server's memory for all clients is used up
};

// An Event frame's duration when it has none.
constexpr int64_t kNoDuration = -1;

// Why a frame or a beacon was rejected.
enum class DecodeError {
  None = 0,
  BadLength,        // frame length below the header, not a multiple of 8, or wrong for its type
  FrameTooLarge,    // declared length above kMaxFrameSize (seen from the header alone)
  BadType,          // frame type 0
  BadMagic,         // hello or beacon without its magic
  NameTooLong,      // name longer than kMaxNameLength
  NameHasNul,       // a NUL byte inside a name
  EmptyName,        // server name of zero bytes
  EmptyBlock,       // data block of zero samples
  TooManySamples,   // data block above kMaxSamplesPerBlock
  BadSampleRate,    // sample rate not finite or not above zero
  BadPlayState,     // play state value outside PlayState
  BadPadding,       // nonzero byte in a frame's padding
  Truncated,        // beacon shorter than its fields
  BadPort,          // beacon with TCP port 0
  VersionMismatch,  // beacon of another major version
  NameHasControl,   // a server name holding a control character (1 to 31, 127)
  NameIsAddress,    // a beacon's name in the form of an address (NameRules.h)
  TextTooLong,      // event text longer than kMaxEventTextLength
  TextHasControl,   // a control character in an event text, a unit or a reason text
  BadUtf8,          // an event text, a unit or a reason text that is not UTF-8
  BadDuration,      // event duration below -1
};

// A short English text for an error, e.g. "name longer than 255 bytes". Never null.
const char* DecodeErrorText(DecodeError error) noexcept;

// True when a peer announcing this version can be talked to.
constexpr bool IsCompatibleVersion(uint16_t major, uint16_t /*minor*/) noexcept {
  return major == kVersionMajor;
}

}  // namespace protocol
