// Fuzz target of the frame decoder: decodes the input as a stream of frames and checks what a
// receiver relies on: nothing read outside the buffer (the sanitizers), lengths within the limits,
// views inside the frame, every accepted frame encoding back to its own bytes, and a prefix of a
// frame never decoding as anything but NeedMore or the whole frame's error.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "protocol/FrameDecoder.h"
#include "protocol/FrameEncoder.h"
#include "protocol/NameRules.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

// Encodes a decoded frame again; the bytes must equal the input apart from the reserved field and
// an event's flag bits that receivers ignore.
void CheckReencodes(const protocol::Frame& f, const uint8_t* data, size_t length) {
  using namespace protocol;
  std::vector<uint8_t> out;
  bool ok = false;
  switch (f.type) {
    case FrameType::ClientHello:
      ok = EncodeClientHello(out, f.versionMajor, f.versionMinor);
      break;
    case FrameType::ServerHello:
      ok = EncodeServerHello(out, f.name, f.versionMajor, f.versionMinor);
      break;
    case FrameType::ChannelAdded:
      ok = EncodeChannelAdded(out, f.channelId, f.name, f.sampleRate);
      break;
    case FrameType::ChannelRemoved:
      ok = EncodeChannelRemoved(out, f.channelId);
      break;
    case FrameType::ChannelRenamed:
      ok = EncodeChannelRenamed(out, f.channelId, f.name);
      break;
    case FrameType::SampleRateChanged:
      ok = EncodeSampleRateChanged(out, f.channelId, f.sampleRate);
      break;
    case FrameType::DataBlock: {
      std::vector<double> samples(f.sampleCount);
      for (uint32_t i = 0; i < f.sampleCount; ++i) samples[i] = protocol::SampleAt(f, i);
      ok = EncodeDataBlock(out, f.channelId, samples.data(), f.sampleCount);
      break;
    }
    case FrameType::PlayState:
      ok = EncodePlayState(out, f.playState);
      break;
    case FrameType::Heartbeat:
      ok = EncodeHeartbeat(out);
      break;
    case FrameType::BlockTime:
      ok = EncodeBlockTime(out, f.firstIndex, f.timeNs);
      break;
    case FrameType::Event:
      ok = EncodeEvent(out, f.timeNs, f.durationNs, f.channelId, f.hasChannel, f.text);
      if (ok && out.size() == length) {
        out[28] = uint8_t(out[28] | (data[28] & 0xFE));  // the ignored flag bits, as received
        out[29] = data[29];
      }
      break;
    case FrameType::ChannelUnit:
      ok = EncodeChannelUnit(out, f.channelId, f.text);
      break;
    case FrameType::ConnectionEnd:
      ok = EncodeConnectionEnd(out, ConnectionEndReason(f.reasonCode), f.text);
      break;
    case FrameType::Unknown:
      ok = EncodeRawFrame(out, f.rawType, data + protocol::kFrameHeaderSize,
                          length - protocol::kFrameHeaderSize);
      break;
  }
  Require(ok && out.size() == length);
  Require(std::memcmp(out.data(), data, 6) == 0);
  Require(std::memcmp(out.data() + 8, data + 8, length - 8) == 0);
}

void CheckFrameViews(const protocol::Frame& f, const uint8_t* data, size_t length) {
  const uint8_t* end = data + length;
  if (!f.name.empty()) {
    const auto* name = reinterpret_cast<const uint8_t*>(f.name.data());
    Require(name > data && name + f.name.size() <= end);
    Require(f.name.size() <= protocol::kMaxNameLength);
    Require(std::memchr(f.name.data(), 0, f.name.size()) == nullptr);
  }
  if (!f.text.empty()) {
    const auto* text = reinterpret_cast<const uint8_t*>(f.text.data());
    Require(text > data && text + f.text.size() <= end);
    Require(f.text.size() <= protocol::kMaxEventTextLength);
    Require(!protocol::HasControlCharacter(f.text) && protocol::IsUtf8(f.text));
    Require(std::memchr(f.text.data(), 0, f.text.size()) == nullptr);
  }
  if (f.type == protocol::FrameType::DataBlock) {
    Require(f.sampleCount >= 1 && f.sampleCount <= protocol::kMaxSamplesPerBlock);
    Require(f.samples == data + protocol::kDataBlockSamplesOffset);
    Require(f.samples + 8 * size_t{f.sampleCount} <= end);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t pos = 0;
  for (;;) {
    protocol::Frame f;
    size_t used = 0;
    protocol::DecodeError error;
    const protocol::DecodeStatus st = DecodeFrame(data + pos, size - pos, f, used, error);
    if (st != protocol::DecodeStatus::Ok) {
      Require(used == 0);
      Require((st == protocol::DecodeStatus::Error) == (error != protocol::DecodeError::None));
      if (st == protocol::DecodeStatus::Error && size - pos <= 512) {
        for (size_t n = 0; n < size - pos; ++n) {
          protocol::DecodeError e2;
          const auto st2 = DecodeFrame(data + pos, n, f, used, e2);
          Require(st2 == protocol::DecodeStatus::NeedMore ||
                  (st2 == protocol::DecodeStatus::Error && e2 == error));
        }
      }
      return 0;
    }
    Require(used >= protocol::kFrameHeaderSize && used <= size - pos);
    Require(used % protocol::kFrameAlignment == 0 && used <= protocol::kMaxFrameSize);
    CheckFrameViews(f, data + pos, used);
    CheckReencodes(f, data + pos, used);
    pos += used;
  }
}
