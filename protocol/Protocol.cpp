#include "protocol/Protocol.h"

namespace protocol {

const char* DecodeErrorText(DecodeError error) noexcept {
  switch (error) {
    case DecodeError::None:
      return "no error";
    case DecodeError::BadLength:
      return "frame length invalid for its type";
    case DecodeError::FrameTooLarge:
      return "frame larger than 524304 bytes";
    case DecodeError::BadType:
      return "frame type 0";
    case DecodeError::BadMagic:
      return "magic value missing";
    case DecodeError::NameTooLong:
      return "name longer than 255 bytes";
    case DecodeError::NameHasNul:
      return "name contains a NUL byte";
    case DecodeError::EmptyName:
      return "server name empty";
    case DecodeError::EmptyBlock:
      return "data block without samples";
    case DecodeError::TooManySamples:
      return "data block of more than 65536 samples";
    case DecodeError::BadSampleRate:
      return "sample rate not finite and positive";
    case DecodeError::BadPlayState:
      return "unknown play state";
    case DecodeError::BadPadding:
      return "nonzero padding byte";
    case DecodeError::Truncated:
      return "beacon too short";
    case DecodeError::BadPort:
      return "beacon with TCP port 0";
    case DecodeError::VersionMismatch:
      return "beacon of another major version";
    case DecodeError::NameHasControl:
      return "server name contains a control character";
    case DecodeError::NameIsAddress:
      return "beacon name in the form of an address";
    case DecodeError::TextTooLong:
      return "event text longer than 1024 bytes";
    case DecodeError::TextHasControl:
      return "text contains a control character";
    case DecodeError::BadUtf8:
      return "text is not UTF-8";
    case DecodeError::BadDuration:
      return "event duration below -1";
  }
  return "unknown error";
}

static_assert(kMaxFrameSize == 524304, "DecodeErrorText states the frame size limit");
static_assert(kMaxSamplesPerBlock == 65536, "DecodeErrorText states the block limit");
static_assert(kMaxNameLength == 255, "DecodeErrorText states the name limit");
static_assert(kMaxEventTextLength == 1024, "DecodeErrorText states the event text limit");

}  // namespace protocol
