// Frame encoder and decoder: round trips, arbitrary splits of the byte stream, golden bytes,
// limits and malformed frames.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "protocol/FrameDecoder.h"
#include "protocol/FrameEncoder.h"
#include "tests/native/protocol/Bytes.h"

using namespace protocol;
using testbytes::Hex;

namespace {

// A decoded frame with its views copied out, comparable across buffers.
struct Decoded {
  // The defaults below stand for "not carried by this frame type". Comparing every field with them
  // also catches a decoder that fills a field the type does not have.
  FrameType type = FrameType::Unknown;
  uint16_t rawType = 0;
  uint16_t major = 0, minor = 0;
  std::string name;
  int32_t channelId = 0;
  double sampleRate = 0;
  std::vector<double> samples;
  PlayState playState = PlayState::Stopped;
  uint64_t firstIndex = 0;
  int64_t timeNs = 0, durationNs = 0;
  bool hasChannel = false;
  std::string text;
  uint16_t reasonCode = 0;

  // Takes part in every round trip through EXPECT_EQ, alone or inside a vector. The bit comparison
  // also tells -0.0 from 0.0, which == on doubles would call equal, and lets a NaN match itself.
  bool operator==(const Decoded& o) const {
    // Samples compared by bits, so NaN payloads count too.
    if (samples.size() != o.samples.size()) return false;
    // The sizes are equal by now, so the index is valid in both vectors.
    for (size_t i = 0; i < samples.size(); ++i)
      if (std::memcmp(&samples[i], &o.samples[i], 8) != 0) return false;
    return type == o.type && rawType == o.rawType && major == o.major && minor == o.minor &&
           name == o.name && channelId == o.channelId &&
           std::memcmp(&sampleRate, &o.sampleRate, 8) == 0 && playState == o.playState &&
           firstIndex == o.firstIndex && timeNs == o.timeNs && durationNs == o.durationNs &&
           hasChannel == o.hasChannel && text == o.text && reasonCode == o.reasonCode;
  }
};

// Lets gtest print a readable mismatch. It gives the number of samples but not their values and
// leaves out the version, so two frames that differ just there print the same text.
std::ostream& operator<<(std::ostream& os, const Decoded& d) {
  return os << "{type " << d.rawType << " id " << d.channelId << " name '" << d.name << "' rate "
            << d.sampleRate << " samples " << d.samples.size() << " state " << int(d.playState)
            << " index " << d.firstIndex << " time " << d.timeNs << " duration " << d.durationNs
            << " has channel " << d.hasChannel << " text '" << d.text << "' reason " << d.reasonCode
            << "}";
}

// The name, text and samples of a Frame refer to the buffer it was decoded from. Copying them here
// lets the result outlive a moved or reused buffer, as Receiver needs.
Decoded Copy(const Frame& f) {
  Decoded d;
  d.type = f.type;
  d.rawType = f.rawType;
  d.major = f.versionMajor;
  d.minor = f.versionMinor;
  d.name = std::string(f.name);
  d.channelId = f.channelId;
  d.sampleRate = f.sampleRate;
  // SampleAt also reads samples at an unaligned address, so this works for frames in a plain byte
  // vector and at odd stream positions.
  for (uint32_t i = 0; i < f.sampleCount; ++i) d.samples.push_back(SampleAt(f, i));
  d.playState = f.playState;
  d.firstIndex = f.firstIndex;
  d.timeNs = f.timeNs;
  d.durationNs = f.durationNs;
  d.hasChannel = f.hasChannel;
  d.text = std::string(f.text);
  d.reasonCode = f.reasonCode;
  return d;
}

// One valid frame: how to encode it and what the decoder must give back. The encode function
// appends to the buffer and returns false when the encoder refuses its input.
struct Case {
  const char* what;
  std::function<bool(std::vector<uint8_t>&)> encode;
  Decoded expected;
};

// Starts an expected frame with both forms of its type set. Since rawType comes from the enum
// value, a decoder that maps a wire number to the wrong type fails the comparison. The caller
// fills in the fields the type carries.
Decoded Expect(FrameType t) {
  Decoded d;
  d.type = t;
  d.rawType = uint16_t(t);
  return d;
}

// The shared list of valid frames for the round trip and stream tests. The encode functions run
// after this function has returned, so the arrays and strings they use are static; a plain local
// would be gone by then.
std::vector<Case> AllFrameTypes() {
  // Values that a text conversion or an arithmetic step could change: a negative zero, an
  // infinity, a NaN and the smallest subnormal double. Seven samples make a frame of 16 + 7 * 8 =
  // 72 bytes.
  static const double block[] = {1.0,
                                 -2.5e-5,
                                 0.0,
                                 -0.0,
                                 std::numeric_limits<double>::infinity(),
                                 std::numeric_limits<double>::quiet_NaN(),
                                 4.9e-324};
  // Exactly at the limit, which must still be accepted. The refusal test uses one byte more.
  static const std::string longName(kMaxNameLength, 'n');
  std::vector<Case> cases;
  {
    Decoded d = Expect(FrameType::ClientHello);
    d.major = kVersionMajor;
    d.minor = kVersionMinor;
    cases.push_back({"client hello", [](auto& b) { return EncodeClientHello(b); }, d});
  }
  {
    Decoded d = Expect(FrameType::ServerHello);
    // Differs from the version the encoder writes by default, so this shows that the passed
    // numbers travel and that major and minor are not swapped.
    d.major = 7;
    d.minor = 9;
    d.name = "Lab server 2";
    cases.push_back(
        {"server hello", [](auto& b) { return EncodeServerHello(b, "Lab server 2", 7, 9); }, d});
  }
  {
    Decoded d = Expect(FrameType::ChannelAdded);
    d.channelId = -123456;
    d.name = "Fp1 \"left\"";
    d.sampleRate = 512.5;
    cases.push_back({"channel added",
                     [](auto& b) { return EncodeChannelAdded(b, -123456, "Fp1 \"left\"", 512.5); },
                     d});
  }
  {
    Decoded d = Expect(FrameType::ChannelAdded);
    // An empty name is valid for a channel, whereas the encoder refuses one for a server.
    d.channelId = 99;
    d.sampleRate = 1e5;
    cases.push_back({"channel added, empty name",
                     [](auto& b) { return EncodeChannelAdded(b, 99, "", 1e5); }, d});
  }
  {
    Decoded d = Expect(FrameType::ChannelAdded);
    d.channelId = 1;
    d.name = longName;
    d.sampleRate = 1;
    cases.push_back({"channel added, longest name",
                     [](auto& b) { return EncodeChannelAdded(b, 1, longName, 1); }, d});
  }
  {
    Decoded d = Expect(FrameType::ChannelRemoved);
    d.channelId = std::numeric_limits<int32_t>::min();
    cases.push_back(
        {"channel removed",
         [](auto& b) { return EncodeChannelRemoved(b, std::numeric_limits<int32_t>::min()); }, d});
  }
  {
    Decoded d = Expect(FrameType::ChannelRenamed);
    d.channelId = 42;
    // These bytes are not valid UTF-8. Channel names pass through as raw bytes, while the same
    // string as an event text is refused.
    d.name = "\xe4\xf6\xfc ANSI";
    cases.push_back({"channel renamed",
                     [](auto& b) { return EncodeChannelRenamed(b, 42, "\xe4\xf6\xfc ANSI"); }, d});
  }
  {
    Decoded d = Expect(FrameType::SampleRateChanged);
    d.channelId = 3;
    d.sampleRate = 0.001;
    cases.push_back(
        {"rate changed", [](auto& b) { return EncodeSampleRateChanged(b, 3, 0.001); }, d});
  }
  {
    Decoded d = Expect(FrameType::DataBlock);
    d.channelId = 8;
    d.samples.assign(std::begin(block), std::end(block));
    cases.push_back({"data block", [](auto& b) { return EncodeDataBlock(b, 8, block, 7); }, d});
  }
  // The lambda captures s by value because it runs after the loop variable is gone.
  for (PlayState s : {PlayState::Stopped, PlayState::Playing, PlayState::Paused}) {
    Decoded d = Expect(FrameType::PlayState);
    d.playState = s;
    cases.push_back({"play state", [s](auto& b) { return EncodePlayState(b, s); }, d});
  }
  cases.push_back(
      {"heartbeat", [](auto& b) { return EncodeHeartbeat(b); }, Expect(FrameType::Heartbeat)});
  {
    Decoded d = Expect(FrameType::BlockTime);
    // Every byte differs and the top bit is set, so a wrong byte order or a signed conversion on
    // the way shows up.
    d.firstIndex = 0xFEDCBA9876543210u;
    d.timeNs = 1798186316123456789;
    cases.push_back(
        {"block time",
         [](auto& b) { return EncodeBlockTime(b, 0xFEDCBA9876543210u, 1798186316123456789); }, d});
  }
  {
    Decoded d = Expect(FrameType::BlockTime);
    // Times are signed. The lowest value has just the sign bit set, which a decoder working with
    // too narrow or unsigned steps could lose.
    d.timeNs = std::numeric_limits<int64_t>::min();
    cases.push_back(
        {"block time before 1970",
         [](auto& b) { return EncodeBlockTime(b, 0, std::numeric_limits<int64_t>::min()); }, d});
  }
  {
    Decoded d = Expect(FrameType::Event);
    d.timeNs = 1798186318000000000;
    // The encoder below gets a plain -1, so this also pins kNoDuration to that value on the wire.
    d.durationNs = kNoDuration;
    d.text = "Stimulus A";
    cases.push_back(
        {"event of the session",
         [](auto& b) { return EncodeEvent(b, 1798186318000000000, -1, 0, false, "Stimulus A"); },
         d});
  }
  {
    Decoded d = Expect(FrameType::Event);
    d.timeNs = -5;
    // A duration of 0 is a real length and must stay distinct from -1, which means none was given.
    d.durationNs = 0;
    d.channelId = -7;
    d.hasChannel = true;
    cases.push_back({"event of a channel, no text, no length",
                     [](auto& b) { return EncodeEvent(b, -5, 0, -7, true, ""); }, d});
  }
  {
    // The limit counts bytes, not characters: the last character takes three bytes and ends
    // exactly at the limit. A check that cut or counted wrongly there would split it.
    static const std::string longText = std::string(kMaxEventTextLength - 3, 'e') + "\xe2\x82\xac";
    Decoded d = Expect(FrameType::Event);
    d.durationNs = std::numeric_limits<int64_t>::max();
    d.channelId = 3;  // sent, though it does not apply
    d.text = longText;
    cases.push_back({"event, longest text",
                     [](auto& b) {
                       return EncodeEvent(b, 0, std::numeric_limits<int64_t>::max(), 3, false,
                                          longText);
                     },
                     d});
  }
  {
    Decoded d = Expect(FrameType::ChannelUnit);
    d.channelId = 12;
    d.text = "\xc2\xb5V";  // µV
    cases.push_back(
        {"channel unit", [](auto& b) { return EncodeChannelUnit(b, 12, "\xc2\xb5V"); }, d});
  }
  {
    Decoded d = Expect(FrameType::ChannelUnit);
    d.channelId = 1;
    cases.push_back(
        {"channel unit, none known", [](auto& b) { return EncodeChannelUnit(b, 1, ""); }, d});
  }
  {
    Decoded d = Expect(FrameType::ConnectionEnd);
    // Written as a number, not through the enum, so that renumbering ClientTooSlow fails here.
    d.reasonCode = 2;
    d.text = "cannot keep up, 67108864 bytes queued";
    cases.push_back({"connection end",
                     [](auto& b) {
                       return EncodeConnectionEnd(b, ConnectionEndReason::ClientTooSlow,
                                                  "cannot keep up, 67108864 bytes queued");
                     },
                     d});
  }
  {
    Decoded d = Expect(FrameType::ConnectionEnd);
    // The decoder hands on a reason code it does not know instead of rejecting the frame, so the
    // enum can grow without breaking older receivers.
    d.reasonCode = 0xBEEF;
    cases.push_back(
        {"connection end, a code of a later version",
         [](auto& b) { return EncodeConnectionEnd(b, ConnectionEndReason(0xBEEF), ""); }, d});
  }
  {
    // Expect does not fit here: the type reads Unknown while rawType keeps the number from the
    // wire. The five payload bytes appear in no decoded field.
    Decoded d;
    d.type = FrameType::Unknown;
    d.rawType = 0x4242;
    static const uint8_t payload[] = {1, 2, 3, 4, 5};
    cases.push_back(
        {"unknown type", [](auto& b) { return EncodeRawFrame(b, 0x4242, payload, 5); }, d});
  }
  return cases;
}

// Decodes a whole buffer frame by frame; stops at NeedMore or Error.
std::vector<Decoded> DecodeAll(const std::vector<uint8_t>& bytes, DecodeStatus& last) {
  std::vector<Decoded> out;
  size_t pos = 0;
  for (;;) {
    Frame f;
    size_t used;
    DecodeError err;
    // Each Ok moves pos by a whole frame. Once all bytes are used the decoder sees zero bytes and
    // answers NeedMore, which ends the loop. A cut-off last frame gives NeedMore as well, so
    // callers also compare the frames.
    last = DecodeFrame(bytes.data() + pos, bytes.size() - pos, f, used, err);
    if (last != DecodeStatus::Ok) return out;
    out.push_back(Copy(f));
    pos += used;
  }
}

// A receiver as the component runs it: an 8-aligned buffer, bytes arriving in chunks, decoded
// frames consumed from the front and the remainder moved back to the start.
struct Receiver {
  // Doubles instead of bytes make the storage suitably aligned for double. It is declared before
  // buf because buf is initialized from it, and it must not be resized afterwards, or buf would
  // point to freed memory.
  std::vector<double> storage = std::vector<double>(kMaxFrameSize / 8 + 1);
  uint8_t* buf = reinterpret_cast<uint8_t*>(storage.data());
  size_t len = 0;
  std::vector<Decoded> frames;
  // Both flags stay set once raised, so a test can check them after the last chunk.
  bool error = false;
  bool misaligned = false;

  // Appends a chunk, decodes each complete frame and keeps the rest for the next call. The
  // remainder plus n must fit in storage. A chunk may be empty, end inside a header or hold
  // several frames.
  void Receive(const uint8_t* data, size_t n) {
    std::memcpy(buf + len, data, n);
    len += n;
    size_t pos = 0;
    for (;;) {
      Frame f;
      size_t used;
      DecodeError err;
      DecodeStatus st = DecodeFrame(buf + pos, len - pos, f, used, err);
      // Any status but Ok ends the loop. On an error pos stays at the bad frame, so its bytes
      // remain at the front of the buffer.
      if (st == DecodeStatus::Error) error = true;
      if (st != DecodeStatus::Ok) break;
      // Frame lengths are multiples of 8, so pos is one too and each frame starts aligned. Samples
      // begin 16 bytes into the frame and are then aligned as well. AlignedSamples returning null
      // would show that this chain is broken.
      if (f.type == FrameType::DataBlock && !AlignedSamples(f)) misaligned = true;
      // Must happen before the memmove below, which overwrites the bytes the frame refers to.
      frames.push_back(Copy(f));
      pos += used;
    }
    // memmove, not memcpy, because the remainder can overlap its new place. Moving it to the start
    // of buf puts the next frame on an 8-byte boundary again.
    std::memmove(buf, buf + pos, len - pos);
    len -= pos;
  }
};

}  // namespace

TEST(FrameCodec, EveryFrameTypeRoundTripsWithALengthThatIsAMultipleOfEight) {
  for (const Case& c : AllFrameTypes()) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = {0xAA};  // encoders append and leave what is there alone
    ASSERT_TRUE(c.encode(bytes));
    EXPECT_EQ(bytes[0], 0xAA);
    // The extra byte put the frame at offset 1 while it was encoded. Its length must still be a
    // multiple of 8, so padding has to count from the start of the frame and not from the start of
    // the buffer.
    bytes.erase(bytes.begin());
    EXPECT_EQ(bytes.size() % kFrameAlignment, 0u);

    Frame f;
    // Starts with a value that no correct result has, so the check below proves that the decoder
    // wrote it.
    size_t used = 1;
    DecodeError err;
    ASSERT_EQ(DecodeFrame(bytes.data(), bytes.size(), f, used, err), DecodeStatus::Ok)
        << DecodeErrorText(err);
    EXPECT_EQ(used, bytes.size());
    EXPECT_EQ(err, DecodeError::None);
    EXPECT_EQ(Copy(f), c.expected);
  }
}

TEST(FrameCodec, AStreamSplitAtEveryByteDecodesTheSame) {
  std::vector<uint8_t> stream;
  std::vector<Decoded> expected;
  for (const Case& c : AllFrameTypes()) {
    ASSERT_TRUE(c.encode(stream));
    expected.push_back(c.expected);
  }
  DecodeStatus last;
  ASSERT_EQ(DecodeAll(stream, last), expected);
  // The frames alone would also match if an error followed the last one. NeedMore rules that out.
  EXPECT_EQ(last, DecodeStatus::NeedMore);

  // Both ends are included, so one of the two chunks is empty at the first and last split. A fresh
  // Receiver each time keeps one split from affecting the next.
  for (size_t split = 0; split <= stream.size(); ++split) {
    Receiver r;
    r.Receive(stream.data(), split);
    r.Receive(stream.data() + split, stream.size() - split);
    ASSERT_FALSE(r.error) << "split at " << split;
    ASSERT_EQ(r.frames, expected) << "split at " << split;
    // Nothing may be left over: the sum of the used sizes has to equal the stream length.
    ASSERT_EQ(r.len, 0u);
  }
  // Sizes below, equal to and above the 8-byte header, so that lengths, types and doubles arrive
  // cut in many places.
  for (size_t chunk : {1, 3, 7, 8, 13, 64}) {
    Receiver r;
    for (size_t pos = 0; pos < stream.size(); pos += chunk)
      r.Receive(stream.data() + pos, std::min(chunk, stream.size() - pos));
    ASSERT_EQ(r.frames, expected) << "chunks of " << chunk;
  }
}

TEST(FrameCodec, SamplesStayEightAlignedInAReceiverThatMovesItsRemainder) {
  // Blocks of odd sizes between names of odd lengths, received in odd chunks.
  std::vector<uint8_t> stream;
  std::vector<double> samples(1000);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = double(i) * 1e-6;
  // n runs 1, 4, ... 37, which is 13 rounds of two frames. Name padding varies: n = 1 gives 14 + 1
  // = 15 bytes, padded to 16, and n = 4 gives 18, padded to 24. The largest block takes 37 * 17 =
  // 629 of the 1000 samples.
  for (uint32_t n = 1; n < 40; n += 3) {
    ASSERT_TRUE(EncodeChannelRenamed(stream, 1, std::string(n, 'x')));
    ASSERT_TRUE(EncodeDataBlock(stream, 1, samples.data(), n * 17));
  }
  for (size_t chunk : {1, 5, 333, 4096}) {
    Receiver r;
    for (size_t pos = 0; pos < stream.size(); pos += chunk)
      r.Receive(stream.data() + pos, std::min(chunk, stream.size() - pos));
    EXPECT_FALSE(r.error);
    EXPECT_FALSE(r.misaligned) << "chunks of " << chunk;
    // 13 renames and 13 blocks. Without this count a receiver that decoded nothing would pass the
    // alignment check.
    EXPECT_EQ(r.frames.size(), 26u);
  }
}

TEST(FrameCodec, AlignedSamplesPointIntoTheCallersBuffer) {
  const double in[] = {0.5, 0.25};
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(EncodeDataBlock(bytes, 2, in, 2));
  // The frame has 16 + 2 * 8 = 32 bytes, so this makes 5 doubles or 40 bytes. The spare 8 leave
  // room for the shift by 4 further down.
  std::vector<double> storage(bytes.size() / 8 + 1);
  auto* aligned = reinterpret_cast<uint8_t*>(storage.data());
  std::memcpy(aligned, bytes.data(), bytes.size());
  Frame f;
  size_t used;
  DecodeError err;
  ASSERT_EQ(DecodeFrame(aligned, bytes.size(), f, used, err), DecodeStatus::Ok);
  // Two doubles are the 16 bytes of header, channel id and sample count. Equal pointers prove that
  // the samples were not copied.
  ASSERT_EQ(AlignedSamples(f), storage.data() + 2);
  EXPECT_EQ(AlignedSamples(f)[1], 0.25);

  std::memmove(aligned + 4, aligned, bytes.size());  // the same frame at a 4-byte offset
  // Decoded again because the earlier frame refers to the old position. The samples now start at
  // byte 20, which is no multiple of 8, so there is no pointer to hand out, yet SampleAt still
  // reads them.
  ASSERT_EQ(DecodeFrame(aligned + 4, bytes.size(), f, used, err), DecodeStatus::Ok);
  EXPECT_EQ(AlignedSamples(f), nullptr);
  EXPECT_EQ(SampleAt(f, 1), 0.25);
}

// The bytes of one frame of each type, written from docs/protocol.md, so that any change of the
// format shows here.
TEST(FrameCodec, GoldenBytes) {
  const double block[] = {1.0, -2.5};
  // A round trip cannot notice when encoder and decoder change in the same way; fixed bytes can.
  // All numbers are little-endian and the first four bytes hold the whole length with header and
  // padding. Channel added "EEG" has 8 + 8 + 4 + 2 + 3 = 25 bytes and is padded to 32, hence
  // 20000000.
  struct Golden {
    const char* what;
    std::function<bool(std::vector<uint8_t>&)> encode;
    // Read by Hex, which skips spaces and bars, so the groups can follow the fields.
    const char* hex;
  } goldens[] = {
      {"client hello", [](auto& b) { return EncodeClientHello(b); },
       "10000000 0100 0000 | 44434C54 0100 0100"},
      {"server hello", [](auto& b) { return EncodeServerHello(b, "Srv"); },
       "18000000 0200 0000 | 44535256 0100 0100 | 0300 537276 000000"},
      {"channel added", [](auto& b) { return EncodeChannelAdded(b, 5, "EEG", 1000.0); },
       "20000000 0300 0000 | 0000000000408F40 | 05000000 | 0300 454547 | 00000000000000"},
      {"channel removed", [](auto& b) { return EncodeChannelRemoved(b, -2); },
       "10000000 0400 0000 | FEFFFFFF 00000000"},
      {"channel renamed", [](auto& b) { return EncodeChannelRenamed(b, 7, "Ab"); },
       "10000000 0500 0000 | 07000000 0200 4162"},
      {"rate changed", [](auto& b) { return EncodeSampleRateChanged(b, 3, 250.0); },
       "18000000 0600 0000 | 0000000000406F40 | 03000000 00000000"},
      {"data block", [&](auto& b) { return EncodeDataBlock(b, 1, block, 2); },
       "20000000 0700 0000 | 01000000 02000000 | 000000000000F03F | 00000000000004C0"},
      {"play state", [](auto& b) { return EncodePlayState(b, PlayState::Paused); },
       "10000000 0800 0000 | 02 00000000000000"},
      {"heartbeat", [](auto& b) { return EncodeHeartbeat(b); }, "08000000 0900 0000"},
      {"block time", [](auto& b) { return EncodeBlockTime(b, 0x102, -2); },
       "18000000 0A00 0000 | 0201000000000000 | FEFFFFFFFFFFFFFF"},
      {"event", [](auto& b) { return EncodeEvent(b, 1, -1, 5, true, "Go"); },
       "28000000 0B00 0000 | 0100000000000000 | FFFFFFFFFFFFFFFF | 05000000 0100 0200 |"
       " 476F 000000000000"},
      {"channel unit", [](auto& b) { return EncodeChannelUnit(b, 4, "a.u."); },
       "18000000 0C00 0000 | 04000000 0400 612E | 752E 000000000000"},
      {"connection end",
       [](auto& b) { return EncodeConnectionEnd(b, ConnectionEndReason::ShuttingDown, "bye"); },
       "10000000 0D00 0000 | 0100 0300 627965 00"},
  };
  for (const Golden& g : goldens) {
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(g.encode(bytes)) << g.what;
    EXPECT_EQ(bytes, Hex(g.hex)) << g.what;
  }
}

TEST(FrameCodec, EncodersRefuseWhatBreaksALimitAndLeaveTheBufferAlone) {
  // One sample more than allowed, so the "too many samples" case passes a count that the array
  // really holds.
  const std::vector<double> samples(kMaxSamplesPerBlock + 1, 1.0);
  const std::string tooLong(kMaxNameLength + 1, 'x');
  // The length is given because the constructor would otherwise stop at the NUL and make a plain
  // "a".
  const std::string withNul("a\0b", 3);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Each entry breaks one limit and is otherwise valid, so a refusal can be traced to that limit.
  // Lambdas that use the locals above capture them by reference, which works because they run
  // inside this test.
  struct Refusal {
    const char* what;
    std::function<bool(std::vector<uint8_t>&)> encode;
  } refusals[] = {
      {"server name empty", [](auto& b) { return EncodeServerHello(b, ""); }},
      {"server name too long", [&](auto& b) { return EncodeServerHello(b, tooLong); }},
      {"server name with CR LF", [](auto& b) { return EncodeServerHello(b, "S\r\nConnected"); }},
      {"channel name too long", [&](auto& b) { return EncodeChannelAdded(b, 1, tooLong, 1); }},
      {"channel name with NUL", [&](auto& b) { return EncodeChannelAdded(b, 1, withNul, 1); }},
      {"new name with NUL", [&](auto& b) { return EncodeChannelRenamed(b, 1, withNul); }},
      {"rate zero", [](auto& b) { return EncodeChannelAdded(b, 1, "a", 0.0); }},
      {"rate negative", [](auto& b) { return EncodeSampleRateChanged(b, 1, -1.0); }},
      {"rate NaN", [&](auto& b) { return EncodeSampleRateChanged(b, 1, nan); }},
      {"rate infinite", [&](auto& b) { return EncodeChannelAdded(b, 1, "a", inf); }},
      {"no samples", [&](auto& b) { return EncodeDataBlock(b, 1, samples.data(), 0); }},
      {"too many samples",
       [&](auto& b) { return EncodeDataBlock(b, 1, samples.data(), kMaxSamplesPerBlock + 1); }},
      {"play state out of range", [](auto& b) { return EncodePlayState(b, PlayState(3)); }},
      {"event text too long",
       [](auto& b) {
         return EncodeEvent(b, 0, -1, 0, false, std::string(kMaxEventTextLength + 1, 'e'));
       }},
      {"event text with NUL", [&](auto& b) { return EncodeEvent(b, 0, -1, 0, false, withNul); }},
      {"event text with LF", [](auto& b) { return EncodeEvent(b, 0, -1, 0, false, "a\nb"); }},
      {"event text not UTF-8",
       [](auto& b) { return EncodeEvent(b, 0, -1, 0, false, "\xe4\xf6\xfc ANSI"); }},
      {"event duration -2", [](auto& b) { return EncodeEvent(b, 0, -2, 0, false, "x"); }},
      {"unit too long", [&](auto& b) { return EncodeChannelUnit(b, 1, tooLong); }},
      {"unit with DEL", [](auto& b) { return EncodeChannelUnit(b, 1, "u\x7f"); }},
      {"unit with NUL", [&](auto& b) { return EncodeChannelUnit(b, 1, withNul); }},
      {"unit not UTF-8", [](auto& b) { return EncodeChannelUnit(b, 1, "\xb5V"); }},
      {"reason too long",
       [&](auto& b) { return EncodeConnectionEnd(b, ConnectionEndReason::Other, tooLong); }},
      {"reason with CR",
       [](auto& b) { return EncodeConnectionEnd(b, ConnectionEndReason::Other, "a\rb"); }},
      {"reason not UTF-8",
       [](auto& b) { return EncodeConnectionEnd(b, ConnectionEndReason::Other, "\xc0\xaf"); }},
      {"raw frame too large",
       [](auto& b) {
         // With the header this comes to kMaxFrameSize + 1, the smallest size above the limit.
         std::vector<uint8_t> payload(kMaxFrameSize - kFrameHeaderSize + 1);
         return EncodeRawFrame(b, 77, payload.data(), payload.size());
       }},
  };
  for (const Refusal& r : refusals) {
    // Bytes already in the buffer show that a refusal neither clears it nor leaves half a frame
    // behind. A sender can thus go on appending after a refusal.
    std::vector<uint8_t> bytes = {1, 2, 3};
    EXPECT_FALSE(r.encode(bytes)) << r.what;
    EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 2, 3})) << r.what;
  }
}

TEST(FrameCodec, TheLargestBlockFitsTheFrameLimit) {
  std::vector<double> samples(kMaxSamplesPerBlock, -1.0);
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(EncodeDataBlock(bytes, 0, samples.data(), kMaxSamplesPerBlock));
  // Equality, not just "fits": the two limits are tied as 16 + 8 * kMaxSamplesPerBlock ==
  // kMaxFrameSize. Changing one constant without the other fails here.
  EXPECT_EQ(bytes.size(), kMaxFrameSize);
  Frame f;
  size_t used;
  DecodeError err;
  ASSERT_EQ(DecodeFrame(bytes.data(), bytes.size(), f, used, err), DecodeStatus::Ok);
  EXPECT_EQ(f.sampleCount, kMaxSamplesPerBlock);
  EXPECT_GE(kMaxSamplesPerBlock, 10000u);  // 100 ms of a 100 kHz channel in one block
}

namespace {

// Gives a valid frame for a test to damage. The result of encode is dropped, so the input must be
// valid: a refusal would return an empty vector, and the callers write at fixed offsets.
std::vector<uint8_t> Encoded(const std::function<bool(std::vector<uint8_t>&)>& encode) {
  std::vector<uint8_t> b;
  encode(b);
  return b;
}

// Hand-made frame: header, then `size - 8` bytes of zeros for the fields to be poked in.
std::vector<uint8_t> Raw(uint32_t length, uint16_t type, size_t size) {
  // size is what the buffer holds and length is what the header claims. They are separate so that
  // a huge length can be tested with 8 bytes. size must be at least 6 for the two writes below.
  std::vector<uint8_t> b(size);
  testbytes::Put32(b, 0, length);
  testbytes::Put16(b, 4, type);
  return b;
}

}  // namespace

TEST(FrameCodec, MalformedFramesAreRejectedWithTheirError) {
  using testbytes::Put16;
  using testbytes::Put32;
  using testbytes::PutDouble;
  struct Bad {
    const char* what;
    std::vector<uint8_t> bytes;
    DecodeError error;
  };
  std::vector<Bad> bad;
  // Takes the bytes by value, so each entry keeps its own copy and the blocks below can go on
  // changing b for the next case.
  auto add = [&](const char* what, std::vector<uint8_t> b, DecodeError e) {
    bad.push_back({what, std::move(b), e});
  };
  // The length counts the 8-byte header, so 4 cannot be right and 0 would let a reader loop
  // without moving on.
  add("length below the header", Raw(4, 9, 8), DecodeError::BadLength);
  add("length zero", Raw(0, 9, 8), DecodeError::BadLength);
  add("length not a multiple of 8", Raw(12, 9, 16), DecodeError::BadLength);
  // Only the header is present here and below, so the error has to come from the length alone and
  // not from waiting for the rest.
  add("length above the limit", Raw(kMaxFrameSize + 8, 7, 8), DecodeError::FrameTooLarge);
  add("length 4 GiB - 8", Raw(0xFFFFFFF8u, 7, 8), DecodeError::FrameTooLarge);
  add("type 0", Raw(8, 0, 8), DecodeError::BadType);
  add("heartbeat with a body", Raw(16, 9, 16), DecodeError::BadLength);
  add("removed without its id", Raw(8, 4, 8), DecodeError::BadLength);
  add("client hello too long", Raw(24, 1, 24), DecodeError::BadLength);
  add("data block of header only", Raw(8, 7, 8), DecodeError::BadLength);
  // 16 bytes are the right length for a count of 0, so the length check has nothing to object to
  // and the count itself must be refused.
  add("data block of count 0", Raw(16, 7, 16), DecodeError::EmptyBlock);
  // The longest name frame has 22 + 255 = 277 bytes, padded to 280. These 320 bytes can be refused
  // before the name length is read.
  add("name frame above its longest form", Raw(8 * 40, 3, 8 * 40), DecodeError::BadLength);
  {
    auto b = Encoded([](auto& o) { return EncodeClientHello(o); });
    b[8] ^= 1;
    add("client hello, magic", b, DecodeError::BadMagic);
  }
  {
    auto b = Encoded([](auto& o) { return EncodeServerHello(o, "S"); });
    // A valid magic in the wrong direction: each hello accepts its own and not the other's.
    Put32(b, 8, kClientMagic);
    add("server hello with the client's magic", b, DecodeError::BadMagic);
  }
  {
    auto b = Encoded([](auto& o) { return EncodeServerHello(o, "Srv"); });
    Put16(b, 16, 0);
    add("server hello, name length 0", b, DecodeError::EmptyName);
  }
  {
    auto b = Encoded([](auto& o) { return EncodeChannelAdded(o, 1, "abc", 10); });
    // The name length sits at 20 and the name at 22 in a frame of 32 bytes. 256 also runs past the
    // frame, but the limit has to be judged first to give NameTooLong.
    Put16(b, 20, 256);
    add("name length 256", b, DecodeError::NameTooLong);
    Put16(b, 20, 0xFFFF);
    add("name length 65535", b, DecodeError::NameTooLong);
    // 22 + 11 = 33, one byte more than the frame has.
    Put16(b, 20, 11);
    add("name running past the frame", b, DecodeError::BadLength);
    // 22 + 1 = 23 pads to 24, not 32. The length must be exactly the padded size, so surplus
    // blocks of 8 are an error even when they are zero.
    Put16(b, 20, 1);
    add("name much shorter than the frame", b, DecodeError::BadLength);
  }
  {
    auto b = Encoded([](auto& o) { return EncodeChannelAdded(o, 1, "abc", 10); });
    b[23] = 0;
    add("NUL inside a channel name", b, DecodeError::NameHasNul);
  }
  {
    auto b = Encoded([](auto& o) { return EncodeChannelRenamed(o, 1, "abcd"); });
    b[17] = 0;
    add("NUL at the end of a new name", b, DecodeError::NameHasNul);
  }
  {
    auto b = Encoded([](auto& o) { return EncodeServerHello(o, "Srv"); });
    b[18] = 0;
    add("NUL at the start of a server name", b, DecodeError::NameHasNul);
    // Puts the name right again, or the NUL would be reported for the control characters below
    // too.
    b[18] = 'S';
    for (uint8_t control : {0x01, 0x0A, 0x0D, 0x1B, 0x1F, 0x7F}) {
      b[19] = control;
      add("control character in a server name", b, DecodeError::NameHasControl);
    }
  }
  // NaN makes every comparison false, so a plain test for rate <= 0 would let it through. Both
  // frame types hold the rate at offset 8.
  for (double rate : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(),
                      std::numeric_limits<double>::infinity()}) {
    auto b = Encoded([](auto& o) { return EncodeChannelAdded(o, 1, "a", 1); });
    PutDouble(b, 8, rate);
    add("channel added, bad rate", b, DecodeError::BadSampleRate);
    b = Encoded([](auto& o) { return EncodeSampleRateChanged(o, 1, 1); });
    PutDouble(b, 8, rate);
    add("rate changed, bad rate", b, DecodeError::BadSampleRate);
  }
  {
    const double s[] = {1, 2, 3};
    auto b = Encoded([&](auto& o) { return EncodeDataBlock(o, 1, s, 3); });
    // The count is at 12 and three samples make 16 + 24 = 40 bytes. A count of 2 needs 32 and one
    // of 4 needs 48, and neither is accepted.
    Put32(b, 12, 2);
    add("count below the length", b, DecodeError::BadLength);
    Put32(b, 12, 4);
    add("count above the length", b, DecodeError::BadLength);
    // The length is wrong for this count as well, so EmptyBlock shows that the count is judged
    // before it is compared with the length.
    Put32(b, 12, 0);
    add("count 0 with samples", b, DecodeError::EmptyBlock);
    Put32(b, 12, kMaxSamplesPerBlock + 1);
    add("count above the limit", b, DecodeError::TooManySamples);
    // In 32-bit arithmetic 16 + 8 * count would wrap to 8 here. Limiting the count first keeps
    // such a size from being used.
    Put32(b, 12, 0xFFFFFFFFu);
    add("count 2^32 - 1", b, DecodeError::TooManySamples);
  }
  {
    auto b = Encoded([](auto& o) { return EncodePlayState(o, PlayState::Playing); });
    b[8] = 3;
    add("play state 3", b, DecodeError::BadPlayState);
    // Back to a valid state, so that the last padding byte is the one flaw left.
    b[8] = 1;
    b[15] = 1;
    add("play state padding", b, DecodeError::BadPadding);
  }
  {
    auto b = Encoded([](auto& o) { return EncodeChannelAdded(o, 1, "abc", 10); });
    // The name ends at byte 25, so bytes 25 to 31 are padding and must be zero.
    b.back() = 0x20;
    add("name padding", b, DecodeError::BadPadding);
    b = Encoded([](auto& o) { return EncodeChannelRemoved(o, 1); });
    b[12] = 1;
    add("removed padding", b, DecodeError::BadPadding);
  }
  // Version 1.1.
  add("block time without its time", Raw(16, 10, 16), DecodeError::BadLength);
  add("block time too long", Raw(32, 10, 32), DecodeError::BadLength);
  // The fixed part of an event has 32 bytes, with the text length at 30. A frame of 24 ends before
  // that field.
  add("event without its text length", Raw(24, 11, 24), DecodeError::BadLength);
  // The longest event has 32 + 1024 = 1056 bytes, and 1064 is the next multiple of 8.
  add("event above its longest form", Raw(1064, 11, 1064), DecodeError::BadLength);
  add("unit without its length", Raw(8, 12, 8), DecodeError::BadLength);
  // 14 + 255 = 269 pads to 272, so 280 is one step too long.
  add("unit above its longest form", Raw(8 * 35, 12, 8 * 35), DecodeError::BadLength);
  add("connection end of header only", Raw(8, 13, 8), DecodeError::BadLength);
  {
    // The longest frame an event may have, so the frame length passes and the text length has to
    // be refused.
    auto b = Raw(1056, 11, 1056);
    Put16(b, 30, 1025);
    add("event text length 1025", b, DecodeError::TextTooLong);
    Put16(b, 30, 0xFFFF);
    add("event text length 65535", b, DecodeError::TextTooLong);
  }
  {
    auto b = Encoded([](auto& o) { return EncodeEvent(o, 0, -1, 0, false, "abc"); });
    // The text starts at 32 in a frame of 40 bytes: 32 + 9 = 41 runs past it, and 32 + 0 falls 8
    // short of it.
    Put16(b, 30, 9);
    add("event text running past the frame", b, DecodeError::BadLength);
    Put16(b, 30, 0);
    add("event text much shorter than the frame", b, DecodeError::BadLength);
  }
  {
    auto b = Encoded([](auto& o) { return EncodeEvent(o, 0, -1, 0, false, "abc"); });
    b[33] = 0;
    add("NUL inside an event text", b, DecodeError::NameHasNul);
    // Includes the tab, 0x09: an event text accepts no control characters below 0x20 and no DEL.
    for (uint8_t control : {0x01, 0x09, 0x0A, 0x0D, 0x1F, 0x7F}) {
      b[33] = control;
      add("control character in an event text", b, DecodeError::TextHasControl);
    }
    // A continuation byte without a start, a byte that UTF-8 does not use, a start byte followed
    // by the plain 'c', and another unused byte.
    for (uint8_t notUtf8 : {0x80, 0xC0, 0xE4, 0xFF}) {
      b[33] = notUtf8;
      add("event text not UTF-8", b, DecodeError::BadUtf8);
    }
    b[33] = 'b';
    b[36] = 1;
    add("event padding", b, DecodeError::BadPadding);
  }
  // -1 is the one negative duration with a meaning. The value next to it and the lowest one cover
  // both ends of the refused range.
  for (int64_t duration : {int64_t{-2}, std::numeric_limits<int64_t>::min()}) {
    auto b = Encoded([](auto& o) { return EncodeEvent(o, 0, -1, 0, false, "x"); });
    // The duration is at 16 to 23, low byte first. The cast to unsigned makes the shift well
    // defined in every language version.
    for (int i = 0; i < 8; ++i) b[16 + size_t(i)] = uint8_t(uint64_t(duration) >> (8 * i));
    add("event duration below -1", b, DecodeError::BadDuration);
  }
  {
    auto b = Encoded([](auto& o) { return EncodeChannelUnit(o, 1, "degC"); });
    Put16(b, 12, 256);
    add("unit length 256", b, DecodeError::NameTooLong);
    // 14 + 11 = 25 in a frame of 24 bytes.
    Put16(b, 12, 11);
    add("unit running past the frame", b, DecodeError::BadLength);
    Put16(b, 12, 4);
    b[15] = 0;
    add("NUL inside a unit", b, DecodeError::NameHasNul);
    b[15] = 0x1B;
    add("ESC inside a unit", b, DecodeError::TextHasControl);
    b[15] = 0xB0;  // a lone continuation byte: the degree sign of an ANSI code page
    add("unit not UTF-8", b, DecodeError::BadUtf8);
    // The text is mended before the padding is damaged, so BadPadding can come from the last byte
    // alone.
    b[15] = 'e';
    b.back() = 1;
    add("unit padding", b, DecodeError::BadPadding);
  }
  {
    auto b = Encoded(
        [](auto& o) { return EncodeConnectionEnd(o, ConnectionEndReason::Dropped, "dropped"); });
    Put16(b, 10, 256);
    add("reason length 256", b, DecodeError::NameTooLong);
    // The reason starts at 12, so 12 + 2 = 14 pads to 16 while the frame has 24 bytes.
    Put16(b, 10, 2);
    add("reason much shorter than the frame", b, DecodeError::BadLength);
    Put16(b, 10, 7);
    b[12] = 0;
    add("NUL inside a reason", b, DecodeError::NameHasNul);
    b[12] = '\n';
    add("LF inside a reason", b, DecodeError::TextHasControl);
    // Together with the two bytes below this has the shape of a three-byte character, so checking
    // start and continuation bytes alone would accept it. UTF-8 forbids surrogates, and the
    // decoder must too.
    b[12] = 0xED;  // the start of a surrogate
    b[13] = 0xA0;
    b[14] = 0x80;
    add("reason holding a surrogate", b, DecodeError::BadUtf8);
    b[12] = 'd';
    b[13] = 'r';
    b[14] = 'o';
    b[19] = 1;
    add("reason padding", b, DecodeError::BadPadding);
  }

  for (const Bad& c : bad) {
    SCOPED_TRACE(c.what);
    Frame f;
    // Starts away from 0, so the check below proves that the decoder resets it on an error. A
    // caller then cannot skip ahead by a stale size.
    size_t used = 99;
    DecodeError err = DecodeError::None;
    ASSERT_EQ(DecodeFrame(c.bytes.data(), c.bytes.size(), f, used, err), DecodeStatus::Error);
    EXPECT_EQ(err, c.error) << DecodeErrorText(err);
    EXPECT_EQ(used, 0u);
    EXPECT_STRNE(DecodeErrorText(err), "");
    // A prefix is either still possible or already the same error, never something else.
    for (size_t n = 0; n < c.bytes.size(); ++n) {
      DecodeStatus st = DecodeFrame(c.bytes.data(), n, f, used, err);
      ASSERT_NE(st, DecodeStatus::Ok) << "prefix " << n;
      if (st == DecodeStatus::Error) {
        ASSERT_EQ(err, c.error) << "prefix " << n;
      }
    }
  }
}

TEST(FrameCodec, OversizedLengthIsAnErrorAsSoonAsTheLengthArrives) {
  // A client must never wait for (or allocate) what a hostile header declares.
  const auto b = Raw(0x7FFFFFF8u, 7, 8);
  // The length is a multiple of 8, so its size is the one thing wrong with it. Three bytes are not
  // yet a length; the fourth completes it, and the error must come before the type has arrived.
  Frame f;
  size_t used;
  DecodeError err;
  EXPECT_EQ(DecodeFrame(b.data(), 3, f, used, err), DecodeStatus::NeedMore);
  EXPECT_EQ(DecodeFrame(b.data(), 4, f, used, err), DecodeStatus::Error);
  EXPECT_EQ(err, DecodeError::FrameTooLarge);
}

TEST(FrameCodec, UnknownTypesAreSkippedByLengthAndTheReservedFieldIsIgnored) {
  std::vector<uint8_t> stream;
  const uint8_t payload[13] = {0xFF, 0xFF, 0xFF, 0xFF};
  ASSERT_TRUE(EncodeRawFrame(stream, 200, payload, sizeof payload));
  // 8 + 13 = 21 bytes, padded to 24.
  EXPECT_EQ(stream.size(), 24u);
  // The highest type number with no payload at all: a bare 8-byte header is a complete frame.
  ASSERT_TRUE(EncodeRawFrame(stream, 0xFFFF, nullptr, 0));
  ASSERT_TRUE(EncodeChannelRemoved(stream, 5));
  // The last frame has 16 bytes and its reserved field follows the type at offset 6. In the stream
  // of 48 bytes this is byte 48 - 16 + 6 = 38.
  stream[stream.size() - 16 + 6] = 0x5A;  // reserved field of the last frame

  DecodeStatus last;
  auto frames = DecodeAll(stream, last);
  // The third frame is found only if both unknown frames were skipped by their exact padded size.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].type, FrameType::Unknown);
  EXPECT_EQ(frames[0].rawType, 200);
  EXPECT_EQ(frames[1].rawType, 0xFFFF);
  EXPECT_EQ(frames[2].type, FrameType::ChannelRemoved);
  EXPECT_EQ(frames[2].channelId, 5);
}
