// The frames of version 1.1 turned into session sink calls, without sockets: which block a time
// belongs to, and the order of the reports across several sinks of both kinds.
#include <gtest/gtest.h>

#include "component/Delivery.h"
#include "protocol/FrameEncoder.h"
#include "tests/wine/component/TestHost.h"

namespace {

using testhost::RecordingSessionSink;
using testhost::RecordingSink;
using testhost::SinkCall;
using K = SinkCall::Kind;

// Decodes every frame of `bytes`, which must outlive the frames (they are views into it).
std::vector<protocol::Frame> Frames(const std::vector<uint8_t>& bytes) {
  std::vector<protocol::Frame> frames;
  for (size_t pos = 0; pos < bytes.size();) {
    protocol::Frame frame;
    size_t used = 0;
    protocol::DecodeError error;
    if (protocol::DecodeFrame(bytes.data() + pos, bytes.size() - pos, frame, used, error) !=
        protocol::DecodeStatus::Ok)
      break;
    frames.push_back(frame);
    pos += used;
  }
  return frames;
}

struct Fixture {
  bool bActive = true;
  bool bLinkClosed = false;
  Delivery delivery{bActive};
  std::unordered_set<int32_t> channels{1};
  RecordingSink log;
  RecordingSessionSink session{log};
  Fixture() {
    log.bLogData = true;
    delivery.Sinks().Add(&log, 1);
    delivery.SessionSinks().Add(&session, 1);
  }
  void Deliver(const std::vector<uint8_t>& bytes) {
    for (const protocol::Frame& frame : Frames(bytes))
      EXPECT_TRUE(delivery.DeliverFrame(frame, channels, bLinkClosed));
  }
};

void Block(std::vector<uint8_t>& b) {
  const double samples[2] = {1, 2};
  protocol::EncodeDataBlock(b, 1, samples, 2);
}

// Whatever frame comes between a time and a block, the block goes without it.
TEST(SessionDelivery, ATimeIsForgottenAtAnyFrameButItsBlock) {
  using Add = void (*)(std::vector<uint8_t>&);
  struct Case {
    const char* what;
    Add between;
    std::vector<K> heard;  // what the frame between is heard as
  } cases[] = {
      {"heartbeat", [](auto& b) { protocol::EncodeHeartbeat(b); }, {}},
      {"play state",
       [](auto& b) { protocol::EncodePlayState(b, protocol::PlayState::Paused); },
       {K::Paused}},
      {"rename",
       [](auto& b) { protocol::EncodeChannelRenamed(b, 1, "x"); },
       {K::ChannelNameChanged}},
      {"rate",
       [](auto& b) { protocol::EncodeSampleRateChanged(b, 1, 5); },
       {K::ChannelSampleRateChanged}},
      {"unit", [](auto& b) { protocol::EncodeChannelUnit(b, 1, "V"); }, {K::ChannelUnit}},
      {"event", [](auto& b) { protocol::EncodeEvent(b, 1, -1, 0, false, "e"); }, {K::Event}},
      {"another time", [](auto& b) { protocol::EncodeBlockTime(b, 99, 99); }, {K::BlockTime}},
      {"a frame of a newer version",
       [](auto& b) { protocol::EncodeRawFrame(b, 300, nullptr, 0); },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    std::vector<uint8_t> b;
    protocol::EncodeBlockTime(b, 7, 1000);
    c.between(b);
    Block(b);
    f.Deliver(b);
    std::vector<K> expected = c.heard;
    expected.push_back(K::ChannelData);
    EXPECT_EQ(expected, f.log.ConnectionKinds()) << testhost::Describe(f.log.calls);
    if (c.heard == std::vector<K>{K::BlockTime}) {
      EXPECT_EQ(99u, f.log.calls[0].nFirstIndex);  // the later time is the block's
    }
  }
}

// A report of the session interface reaches every session sink before the IDataClientSink calls
// that follow; a session sink removed during a report hears nothing more of it.
TEST(SessionDelivery, SessionSinksHearEachReportBeforeTheBlockAndMayBeRemovedMidway) {
  Fixture f;
  RecordingSink plain2;
  plain2.bLogData = true;
  f.delivery.Sinks().Add(&plain2, 2);
  RecordingSessionSink session2(f.log), session3(f.log);
  f.delivery.SessionSinks().Add(&session2, 2);
  f.delivery.SessionSinks().Add(&session3, 3);
  std::vector<uint8_t> b;
  protocol::EncodeBlockTime(b, 0, 5);
  Block(b);
  protocol::EncodeBlockTime(b, 2, 6);
  Block(b);
  int nTimes = 0;
  f.log.onCall = [&](const SinkCall& call) {
    // The second time, the second session sink takes the third off the list.
    if (call.kind == K::BlockTime && call.dwContext == 2 && ++nTimes == 2)
      f.delivery.SessionSinks().Remove(&session3);
  };
  f.Deliver(b);
  std::vector<std::pair<K, DWORD>> heard;
  for (const SinkCall& call : f.log.calls) heard.emplace_back(call.kind, call.dwContext);
  const std::vector<std::pair<K, DWORD>> expected = {
      {K::BlockTime, 1}, {K::BlockTime, 2}, {K::BlockTime, 3},  {K::ChannelData, 1},
      {K::BlockTime, 1}, {K::BlockTime, 2}, {K::ChannelData, 1}};
  EXPECT_EQ(expected, heard) << testhost::Describe(f.log.calls);
  EXPECT_EQ(2u, plain2.nDataCalls);
}

// A unit is about an announced channel, like a rename; an event may name any channel (one that
// has gone, for instance) and is passed on as it came.
TEST(SessionDelivery, AUnitOfAChannelNeverAnnouncedBreaksTheConversation) {
  Fixture f;
  std::vector<uint8_t> b;
  protocol::EncodeEvent(b, 3, 4, 42, true, "about a channel gone");
  protocol::EncodeChannelUnit(b, 42, "V");
  const std::vector<protocol::Frame> frames = Frames(b);
  ASSERT_EQ(2u, frames.size());
  EXPECT_TRUE(f.delivery.DeliverFrame(frames[0], f.channels, f.bLinkClosed));
  EXPECT_FALSE(f.delivery.DeliverFrame(frames[1], f.channels, f.bLinkClosed));
  ASSERT_EQ((std::vector<K>{K::Event}), f.log.ConnectionKinds());
  EXPECT_EQ(42, f.log.calls[0].nId);
  EXPECT_EQ(4, f.log.calls[0].nDurationNs);
}

// The end of a connection carries what its server said, and a new connection starts afresh.
TEST(SessionDelivery, TheServersReasonBelongsToItsConnectionOnly) {
  Fixture f;
  std::vector<uint8_t> b;
  protocol::EncodeConnectionEnd(b, protocol::ConnectionEndReason::EndOfReplay, "replay ended");
  protocol::EncodeBlockTime(b, 1, 1);  // held when the connection ends
  f.Deliver(b);
  f.delivery.ReportConnectionEnd(HRESULT_FROM_WIN32(WSAECONNRESET));
  f.delivery.BeginConnection();
  std::vector<uint8_t> next;
  Block(next);
  f.Deliver(next);
  f.delivery.ReportConnectionEnd(S_OK);
  ASSERT_EQ((std::vector<K>{K::ConnectionEnd, K::ChannelData, K::ConnectionEnd}),
            f.log.ConnectionKinds());
  EXPECT_EQ(ULONG{DCSR_END_OF_REPLAY}, f.log.calls[0].nReason);
  EXPECT_EQ("replay ended", f.log.calls[0].strName);
  EXPECT_EQ(ULONG{DCSR_NONE}, f.log.calls[2].nReason);
  EXPECT_EQ("", f.log.calls[2].strName);
}

}  // namespace
