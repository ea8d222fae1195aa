#include "protocol/FrameDecoder.h"

#include <cmath>

#include "protocol/ByteOrder.h"
#include "protocol/FrameLayout.h"
#include "protocol/NameRules.h"

namespace protocol {
namespace {

// Where a type's string field lies and how long it may be; stringOffset 0 for types without one.
struct StringField {
  size_t lengthOffset = 0;
  size_t stringOffset = 0;
  size_t maxLength = kMaxNameLength;
};

StringField StringFieldOf(FrameType type) {
  switch (type) {
    case FrameType::ServerHello:
      return {layout::kServerHelloNameLength, layout::kServerHelloName};
    case FrameType::ChannelAdded:
      return {layout::kAddedNameLength, layout::kAddedName};
    case FrameType::ChannelRenamed:
      return {layout::kRenamedNameLength, layout::kRenamedName};
    case FrameType::Event:
      return {layout::kEventTextLength, layout::kEventText, kMaxEventTextLength};
    case FrameType::ChannelUnit:
      return {layout::kUnitLength, layout::kUnit};
    case FrameType::ConnectionEnd:
      return {layout::kEndTextLength, layout::kEndText};
    default:
      return {};
  }
}

// End of the fields of a type whose frames all have one length; 0 for the other types.
size_t FixedFieldsEnd(FrameType type) {
  switch (type) {
    case FrameType::ClientHello:
      return layout::kClientHelloEnd;
    case FrameType::ChannelRemoved:
      return layout::kRemovedEnd;
    case FrameType::SampleRateChanged:
      return layout::kRateEnd;
    case FrameType::PlayState:
      return layout::kPlayStateEnd;
    case FrameType::Heartbeat:
      return layout::kHeartbeatEnd;
    case FrameType::BlockTime:
      return layout::kTimeEnd;
    default:
      return 0;
  }
}

bool IsKnownType(uint16_t type) {
  return type >= uint16_t(FrameType::ClientHello) && type <= uint16_t(FrameType::ConnectionEnd);
}

// Checks that need only the header, so that a frame that can never be valid is rejected before
// its body arrives. The full frame runs the same checks first, so a prefix of a frame is either
// NeedMore or the error of the whole frame.
DecodeError CheckHeader(FrameType type, size_t length) {
  if (size_t end = FixedFieldsEnd(type))
    return length == RoundUpToFrameAlignment(end) ? DecodeError::None : DecodeError::BadLength;
  const StringField sf = StringFieldOf(type);
  if (sf.stringOffset) {
    const bool fits = length >= RoundUpToFrameAlignment(sf.stringOffset) &&
                      length <= RoundUpToFrameAlignment(sf.stringOffset + sf.maxLength);
    return fits ? DecodeError::None : DecodeError::BadLength;
  }
  if (type == FrameType::DataBlock) {
    if (length < layout::kBlockSamples) return DecodeError::BadLength;
    if (length == layout::kBlockSamples) return DecodeError::EmptyBlock;
  }
  return DecodeError::None;
}

DecodeError CheckPadding(const uint8_t* frame, size_t fieldsEnd, size_t length) {
  for (size_t i = fieldsEnd; i < length; ++i)
    if (frame[i] != 0) return DecodeError::BadPadding;
  return DecodeError::None;
}

bool IsValidRate(double rate) { return std::isfinite(rate) && rate > 0.0; }

// Reads the string of a frame that has one into `view`; returns the end of its fields in
// `fieldsEnd`.
DecodeError ReadString(const uint8_t* f, size_t length, StringField sf, DecodeError tooLong,
                       std::string_view& view, size_t& fieldsEnd) {
  const size_t stringLength = le::Load16(f + sf.lengthOffset);
  if (stringLength > sf.maxLength) return tooLong;
  fieldsEnd = sf.stringOffset + stringLength;
  if (length != RoundUpToFrameAlignment(fieldsEnd)) return DecodeError::BadLength;
  const char* chars = reinterpret_cast<const char*>(f + sf.stringOffset);
  for (size_t i = 0; i < stringLength; ++i)
    if (chars[i] == '\0') return DecodeError::NameHasNul;
  view = std::string_view(chars, stringLength);
  return DecodeError::None;
}

DecodeError ReadName(const uint8_t* f, size_t length, StringField sf, Frame& out,
                     size_t& fieldsEnd) {
  return ReadString(f, length, sf, DecodeError::NameTooLong, out.name, fieldsEnd);
}

// The string of a frame of version 1.1: UTF-8 without control characters as well.
DecodeError ReadText(const uint8_t* f, size_t length, StringField sf, Frame& out,
                     size_t& fieldsEnd) {
  const DecodeError tooLong =
      sf.maxLength > kMaxNameLength ? DecodeError::TextTooLong : DecodeError::NameTooLong;
  if (DecodeError e = ReadString(f, length, sf, tooLong, out.text, fieldsEnd);
      e != DecodeError::None)
    return e;
  if (HasControlCharacter(out.text)) return DecodeError::TextHasControl;
  if (!IsUtf8(out.text)) return DecodeError::BadUtf8;
  return DecodeError::None;
}

DecodeError DecodeBody(const uint8_t* f, size_t length, Frame& out) {
  size_t fieldsEnd = FixedFieldsEnd(out.type);
  const StringField sf = StringFieldOf(out.type);
  switch (out.type) {
    case FrameType::ClientHello:
    case FrameType::ServerHello: {
      const uint32_t magic = out.type == FrameType::ClientHello ? kClientMagic : kServerMagic;
      if (le::Load32(f + layout::kHelloMagic) != magic) return DecodeError::BadMagic;
      out.versionMajor = le::Load16(f + layout::kHelloMajor);
      out.versionMinor = le::Load16(f + layout::kHelloMinor);
      if (out.type == FrameType::ServerHello) {
        if (DecodeError e = ReadName(f, length, sf, out, fieldsEnd); e != DecodeError::None)
          return e;
        if (out.name.empty()) return DecodeError::EmptyName;
        if (HasControlCharacter(out.name)) return DecodeError::NameHasControl;
      }
      break;
    }
    case FrameType::ChannelAdded: {
      if (DecodeError e = ReadName(f, length, sf, out, fieldsEnd); e != DecodeError::None) return e;
      out.channelId = int32_t(le::Load32(f + layout::kAddedId));
      out.sampleRate = le::LoadDouble(f + layout::kAddedRate);
      if (!IsValidRate(out.sampleRate)) return DecodeError::BadSampleRate;
      break;
    }
    case FrameType::ChannelRemoved:
      out.channelId = int32_t(le::Load32(f + layout::kRemovedId));
      break;
    case FrameType::ChannelRenamed: {
      if (DecodeError e = ReadName(f, length, sf, out, fieldsEnd); e != DecodeError::None) return e;
      out.channelId = int32_t(le::Load32(f + layout::kRenamedId));
      break;
    }
    case FrameType::SampleRateChanged:
      out.channelId = int32_t(le::Load32(f + layout::kRateId));
      out.sampleRate = le::LoadDouble(f + layout::kRateRate);
      if (!IsValidRate(out.sampleRate)) return DecodeError::BadSampleRate;
      break;
    case FrameType::DataBlock: {
      const uint32_t count = le::Load32(f + layout::kBlockCount);
      if (count == 0) return DecodeError::EmptyBlock;
      if (count > kMaxSamplesPerBlock) return DecodeError::TooManySamples;
      fieldsEnd = layout::kBlockSamples + 8 * size_t{count};
      if (length != fieldsEnd) return DecodeError::BadLength;
      out.channelId = int32_t(le::Load32(f + layout::kBlockId));
      out.sampleCount = count;
      out.samples = f + layout::kBlockSamples;
      break;
    }
    case FrameType::PlayState: {
      const uint8_t state = f[layout::kPlayState];
      if (state > uint8_t(PlayState::Paused)) return DecodeError::BadPlayState;
      out.playState = PlayState(state);
      break;
    }
    case FrameType::Heartbeat:
      break;
    case FrameType::BlockTime:
      out.firstIndex = le::Load64(f + layout::kTimeIndex);
      out.timeNs = int64_t(le::Load64(f + layout::kTimeNs));
      break;
    case FrameType::Event: {
      if (DecodeError e = ReadText(f, length, sf, out, fieldsEnd); e != DecodeError::None) return e;
      out.timeNs = int64_t(le::Load64(f + layout::kEventTime));
      out.durationNs = int64_t(le::Load64(f + layout::kEventDuration));
      if (out.durationNs < kNoDuration) return DecodeError::BadDuration;
      out.channelId = int32_t(le::Load32(f + layout::kEventId));
      out.hasChannel = (le::Load16(f + layout::kEventFlags) & layout::kEventHasChannel) != 0;
      break;
    }
    case FrameType::ChannelUnit: {
      if (DecodeError e = ReadText(f, length, sf, out, fieldsEnd); e != DecodeError::None) return e;
      out.channelId = int32_t(le::Load32(f + layout::kUnitId));
      break;
    }
    case FrameType::ConnectionEnd: {
      if (DecodeError e = ReadText(f, length, sf, out, fieldsEnd); e != DecodeError::None) return e;
      out.reasonCode = le::Load16(f + layout::kEndReason);
      break;
    }
    case FrameType::Unknown:
      return DecodeError::None;  // a newer type: its bytes are not ours to judge
  }
  return CheckPadding(f, fieldsEnd, length);
}

}  // namespace

DecodeStatus DecodeFrame(const uint8_t* data, size_t size, Frame& out, size_t& consumed,
                         DecodeError& error) noexcept {
  out = Frame{};
  consumed = 0;
  error = DecodeError::None;
  auto fail = [&](DecodeError e) {
    out = Frame{};
    error = e;
    return DecodeStatus::Error;
  };

  if (size < layout::kType) return DecodeStatus::NeedMore;
  const size_t length = le::Load32(data + layout::kLength);
  if (length < kFrameHeaderSize || length % kFrameAlignment != 0)
    return fail(DecodeError::BadLength);
  if (length > kMaxFrameSize) return fail(DecodeError::FrameTooLarge);

  if (size < layout::kReserved) return DecodeStatus::NeedMore;
  const uint16_t rawType = le::Load16(data + layout::kType);
  if (rawType == 0) return fail(DecodeError::BadType);
  out.rawType = rawType;
  out.type = IsKnownType(rawType) ? FrameType(rawType) : FrameType::Unknown;
  if (DecodeError e = CheckHeader(out.type, length); e != DecodeError::None) return fail(e);

  if (size < length) {
    out = Frame{};
    return DecodeStatus::NeedMore;
  }
  if (DecodeError e = DecodeBody(data, length, out); e != DecodeError::None) return fail(e);
  consumed = length;
  return DecodeStatus::Ok;
}

const double* AlignedSamples(const Frame& frame) noexcept {
  if (frame.type != FrameType::DataBlock || !frame.samples) return nullptr;
  if (reinterpret_cast<uintptr_t>(frame.samples) % kFrameAlignment != 0) return nullptr;
  if (!le::HostIsLittleEndian()) return nullptr;
  return reinterpret_cast<const double*>(frame.samples);
}

}  // namespace protocol
