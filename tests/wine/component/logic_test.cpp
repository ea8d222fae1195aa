// The component's pure pieces: the server table, address parsing, the back-off, the sink list and
// the receiving thread's choice between polling a dry socket and waiting for its event.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "component/Backoff.h"
#include "component/ServerAddress.h"
#include "component/ServerTable.h"
#include "component/SinkList.h"
#include "component/SocketPoll.h"
#include "tests/wine/component/TestHost.h"

namespace {

constexpr uint32_t kSilenceMs = 3500;

// Checks every due port, answering those in `answering`; returns the names removed and added.
struct CheckOutcome {
  std::vector<std::string> removed, added;
  size_t checked = 0;
};
CheckOutcome CheckDuePorts(ServerTable& table, uint32_t nowMs,
                           std::vector<uint16_t> answering = {}) {
  CheckOutcome out;
  std::vector<PortToCheck> due;
  table.DuePortChecks(nowMs, due);
  for (const PortToCheck& p : due) {
    const bool answers = std::find(answering.begin(), answering.end(), p.nPort) != answering.end();
    table.OnPortChecked(p.nAddress, p.nPort, answers, nowMs, out.removed, out.added);
  }
  out.checked = due.size();
  return out;
}

TEST(ServerTable, KeepsFirstAnnouncementOrderAndRefreshesKnownNames) {
  ServerTable table(8, kSilenceMs);
  EXPECT_EQ(ServerTable::BeaconResult::Added, table.OnBeacon("b", 1, 100, 0));
  EXPECT_EQ(ServerTable::BeaconResult::Added, table.OnBeacon("a", 2, 200, 0));
  EXPECT_EQ(ServerTable::BeaconResult::Refreshed, table.OnBeacon("b", 1, 100, 10));
  ASSERT_EQ(2u, table.Size());
  EXPECT_EQ("b", table.At(0).strName);
  EXPECT_EQ(10u, table.At(0).nLastSeenMs);
  EXPECT_EQ("a", table.At(1).strName);
  EXPECT_EQ(0u, CheckDuePorts(table, 20).checked);  // nothing to doubt, nothing checked
}

// Another program announcing a live server's name, from another machine or from this one with
// its own port, neither redirects the name nor removes it with a goodbye; nor does a goodbye with
// the server's own address and port (on one machine every program can send that one) while the
// server still answers on its port; nor a silence (its beacons lost in a flood, say).
TEST(ServerTable, ANameStaysWithItsServerWhileItsPortAnswers) {
  struct Claim {
    const char* what;
    uint32_t address;
    uint16_t port;
  } claims[] = {{"another address", 9, 100}, {"another port", 1, 999}, {"both", 9, 999}};
  for (const Claim& c : claims) {
    SCOPED_TRACE(c.what);
    ServerTable table(8, kSilenceMs);
    ASSERT_EQ(ServerTable::BeaconResult::Added, table.OnBeacon("Rack", 1, 100, 0));
    EXPECT_EQ(ServerTable::BeaconResult::NameTaken, table.OnBeacon("Rack", c.address, c.port, 10));
    EXPECT_FALSE(table.OnGoodbye("Rack", c.address, c.port));
    EXPECT_EQ(0u, table.At(0).nLastSeenMs) << "the claim renewed the real server's time";

    // The forged goodbye in the server's own name, address and port: checked, and it answers.
    EXPECT_TRUE(table.OnGoodbye("Rack", 1, 100));
    CheckOutcome out = CheckDuePorts(table, 20, {100});
    EXPECT_EQ(1u, out.checked);
    EXPECT_TRUE(out.removed.empty());
    EXPECT_EQ(ServerTable::BeaconResult::NameTaken, table.OnBeacon("Rack", c.address, c.port, 30));
    // Goodbyes keep coming: checked again at most once a second.
    EXPECT_TRUE(table.OnGoodbye("Rack", 1, 100));
    EXPECT_EQ(0u, CheckDuePorts(table, 500, {100}).checked);
    EXPECT_EQ(1u, CheckDuePorts(table, 1100, {100}).checked);

    // Silent, it leaves the list, but its name is not handed on while its port answers.
    std::vector<std::string> removed;
    table.Expire(1100 + kSilenceMs + 1, removed);
    EXPECT_EQ(std::vector<std::string>{"Rack"}, removed);
    EXPECT_EQ(ServerTable::BeaconResult::Claimed, table.OnBeacon("Rack", c.address, c.port, 5000));
    EXPECT_EQ(1u, CheckDuePorts(table, 5000, {100}).checked);
    EXPECT_EQ(ServerTable::BeaconResult::NameTaken,
              table.OnBeacon("Rack", c.address, c.port, 5100));
    EXPECT_EQ(0u, CheckDuePorts(table, 5100, {100}).checked);  // not again within a second
    // Its own next beacon lists it again.
    EXPECT_EQ(ServerTable::BeaconResult::Added, table.OnBeacon("Rack", 1, 100, 5200));
    ASSERT_EQ(1u, table.Size());
    EXPECT_EQ(100, table.Find("Rack")->nPort);

    // Once its port refuses, the goodbye is believed and the name is free for a restarted server.
    EXPECT_TRUE(table.OnGoodbye("Rack", 1, 100));
    out = CheckDuePorts(table, 6000);
    EXPECT_EQ(std::vector<std::string>{"Rack"}, out.removed);
    EXPECT_EQ(ServerTable::BeaconResult::Added, table.OnBeacon("Rack", c.address, c.port, 6000));
  }
}

TEST(ServerTable, TypedAddressesAreNeverLookedUp) {
  ServerTable table(8, kSilenceMs);
  // Such names never pass the beacon parser; the table refuses the lookup all the same.
  for (const char* text : {"127.0.0.1:37279", "localhost:47321", "10.0.0.1", "127.1:47321",
                           "workstation:47321", "[::1]:47321", " 127.0.0.1:47321"}) {
    table.OnBeacon(text, 5, 5, 0);
    EXPECT_EQ(nullptr, table.Find(text)) << text;
  }
  table.OnBeacon("Rack:x", 6, 6, 0);  // not an address: a name like any other
  ASSERT_NE(nullptr, table.Find("Rack:x"));
}

// A flood of invented names fills the table; a server that answers on its port still gets in, in
// the place of one that does not, and the flood costs a check now and then, not one per datagram.
TEST(ServerTable, AFullTableMakesRoomForAServerThatAnswers) {
  ServerTable table(3, kSilenceMs);
  const std::vector<uint16_t> answering = {7, 47321};
  table.OnBeacon("early", 1, 7, 0);  // a real server listed before the flood
  for (int i = 0; i < 1000; ++i)
    table.OnBeacon("spoof" + std::to_string(i % 10), 1, uint16_t(1000 + i % 10), 0);
  ASSERT_EQ(3u, table.Size());
  EXPECT_EQ(ServerTable::BeaconResult::Refreshed, table.OnBeacon("spoof1", 1, 1001, 5));

  // The first invented name that found the table full is the candidate: its port refuses, it
  // stays out, and its port is not checked again for a while; the others wait meanwhile.
  CheckOutcome out = CheckDuePorts(table, 10, answering);
  EXPECT_EQ(4u, out.checked);  // the candidate and the three listed
  EXPECT_TRUE(out.added.empty());
  EXPECT_TRUE(out.removed.empty());
  EXPECT_EQ(ServerTable::BeaconResult::Ignored, table.OnBeacon("spoof2", 1, 1002, 20));

  // The real server: it answers, and takes the place of the first that does not.
  EXPECT_EQ(ServerTable::BeaconResult::Candidate, table.OnBeacon("real", 1, 47321, 30));
  out = CheckDuePorts(table, 30, answering);
  EXPECT_EQ(1u, out.checked);  // the others' answers are known
  EXPECT_EQ(std::vector<std::string>{"spoof0"}, out.removed);
  EXPECT_EQ(std::vector<std::string>{"real"}, out.added);
  ASSERT_NE(nullptr, table.Find("real"));
  ASSERT_NE(nullptr, table.Find("early"));
  EXPECT_EQ(3u, table.Size());
  // The name it displaced does not come back at once; a port listed already gets no second name.
  EXPECT_EQ(ServerTable::BeaconResult::Ignored, table.OnBeacon("spoof0", 1, 1000, 40));
  EXPECT_EQ(ServerTable::BeaconResult::Ignored, table.OnBeacon("another", 1, 7, 40));

  // When every listed server answers, a candidate that answers waits outside.
  ServerTable full(2, kSilenceMs);
  full.OnBeacon("a", 1, 7, 0);
  full.OnBeacon("b", 1, 47321, 0);
  EXPECT_EQ(ServerTable::BeaconResult::Candidate, full.OnBeacon("c", 1, 8, 0));
  out = CheckDuePorts(full, 0, {7, 8, 47321});
  EXPECT_TRUE(out.removed.empty());
  EXPECT_TRUE(out.added.empty());
  EXPECT_EQ(nullptr, full.Find("c"));
}

// A server silent for 3.5 s leaves the list; its name goes to another announcer once its port
// refuses (a crashed server restarted on a new port gets its name back).
TEST(ServerTable, SilentServersLeaveAndTheirNamesAreFreeOnceTheirPortRefusesAcrossTheClockWrap) {
  ServerTable table(8, kSilenceMs);
  const uint32_t t0 = 0xFFFFF000u;  // 4 s before GetTickCount wraps
  table.OnBeacon("old", 1, 1, t0);
  table.OnBeacon("fresh", 1, 2, t0 + 3000);
  std::vector<std::string> removed;
  table.Expire(t0 + 3500, removed);
  EXPECT_TRUE(removed.empty());
  table.Expire(t0 + 5000, removed);  // past the wrap
  EXPECT_EQ(std::vector<std::string>{"old"}, removed);
  EXPECT_EQ(1u, table.Size());
  EXPECT_FALSE(table.OnGoodbye("old", 1, 1));
  EXPECT_EQ(0u, CheckDuePorts(table, t0 + 5000).checked);  // silence alone checks nothing
  EXPECT_EQ(ServerTable::BeaconResult::Claimed, table.OnBeacon("old", 1, 5, t0 + 5100));
  EXPECT_EQ(1u, CheckDuePorts(table, t0 + 5100).checked);  // port 1 refuses
  EXPECT_EQ(ServerTable::BeaconResult::Added, table.OnBeacon("old", 1, 5, t0 + 6000));
}

TEST(ServerTable, FindsExactNamesBeforeOnesDifferingInCase) {
  ServerTable table(8, kSilenceMs);
  table.OnBeacon("Lab", 1, 1, 0);
  table.OnBeacon("lab", 2, 2, 0);
  EXPECT_EQ(2u, table.Find("lab")->nAddress);
  EXPECT_EQ(1u, table.Find("Lab")->nAddress);
  EXPECT_EQ(1u, table.Find("LAB")->nAddress);
  EXPECT_EQ(nullptr, table.Find("la"));
}

TEST(ServerTable, AutoConnectPrefersTheLastServerElseTheFirstAnnounced) {
  ServerTable table(8, kSilenceMs);
  EXPECT_EQ(nullptr, table.PickForAutoConnect("x"));
  table.OnBeacon("first", 1, 1, 0);
  table.OnBeacon("second", 1, 1, 0);
  EXPECT_EQ("first", table.PickForAutoConnect("")->strName);
  EXPECT_EQ("second", table.PickForAutoConnect("second")->strName);
  EXPECT_EQ("first", table.PickForAutoConnect("gone")->strName);
}

TEST(ServerAddress, ParsesHostAndOptionalPort) {
  struct Case {
    const char* text;
    AddressParse result;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"localhost", AddressParse::Ok, "localhost", 47321},
      {"127.0.0.1:5000", AddressParse::Ok, "127.0.0.1", 5000},
      {"data-host.lab_1:65535", AddressParse::Ok, "data-host.lab_1", 65535},
      {"host:1", AddressParse::Ok, "host", 1},
      {"host:0", AddressParse::BadPort, "", 0},
      {"host:65536", AddressParse::BadPort, "", 0},
      {"host:", AddressParse::BadPort, "", 0},
      {"host:12a", AddressParse::BadPort, "", 0},
      {"host:+80", AddressParse::BadPort, "", 0},
      {"host:1:2", AddressParse::BadPort, "", 0},
      {"host:0000080", AddressParse::BadPort, "", 0},
      {":80", AddressParse::BadHost, "", 0},
      {"", AddressParse::BadHost, "", 0},
      {"Demo Server", AddressParse::BadHost, "", 0},
      {"h\xe9te", AddressParse::BadHost, "", 0},
  };
  for (const Case& c : cases) {
    std::string host;
    uint16_t port = 0;
    EXPECT_EQ(c.result, ParseServerAddress(c.text, 47321, host, port)) << c.text;
    if (c.result == AddressParse::Ok) {
      EXPECT_EQ(c.host, host) << c.text;
      EXPECT_EQ(c.port, port) << c.text;
    }
  }
  std::string host;
  uint16_t port;
  EXPECT_EQ(AddressParse::Ok, ParseServerAddress(std::string(253, 'a'), 1, host, port));
  EXPECT_EQ(AddressParse::BadHost, ParseServerAddress(std::string(254, 'a'), 1, host, port));
}

TEST(Backoff, DoublesToItsCapAndStartsOverAfterReset) {
  Backoff backoff;
  std::vector<uint32_t> delays;
  for (int i = 0; i < 7; ++i) delays.push_back(backoff.NextDelayMs());
  EXPECT_EQ((std::vector<uint32_t>{500, 1000, 2000, 4000, 8000, 8000, 8000}), delays);
  backoff.Reset();
  EXPECT_EQ(500u, backoff.NextDelayMs());
}

// Sinks that change the list from inside a report.
TEST(SinkList, RemovalDuringAWalkTakesEffectAtOnce) {
  testhost::RecordingSink a, b, c;
  SinkList list;
  list.Add(&a, 1);
  list.Add(&b, 2);
  list.Add(&c, 3);
  std::vector<DWORD> order;
  list.ForEach(
      [&](IDataClientSink* s, DWORD ctx) {
        order.push_back(ctx);
        if (s == &a) list.Remove(&b);  // a later sink, removed before its turn
        if (s == &c) list.Add(&b, 4);  // added back: first hears the next report
      },
      [] { return true; });
  EXPECT_EQ((std::vector<DWORD>{1, 3}), order);
  order.clear();
  list.ForEach([&](IDataClientSink*, DWORD ctx) { order.push_back(ctx); }, [] { return true; });
  EXPECT_EQ((std::vector<DWORD>{1, 3, 4}), order);
}

TEST(SinkList, ClearDuringAWalkStopsAllFurtherCalls) {
  testhost::RecordingSink a, b;
  SinkList list;
  list.Add(&a, 1);
  list.Add(&b, 2);
  list.Add(&a, 7);  // the same sink again only changes its context
  int calls = 0;
  list.ForEach(
      [&](IDataClientSink*, DWORD ctx) {
        ++calls;
        EXPECT_EQ(7u, ctx);
        list.Clear();
      },
      [] { return true; });
  EXPECT_EQ(1, calls);
  list.ForEach([&](IDataClientSink*, DWORD) { ++calls; }, [] { return true; });
  EXPECT_EQ(1, calls);
}

// Each case: the bytes each receive took before the socket ran dry (one entry per dry spell), and
// whether the thread then polls. A stream of a few MB a second (240 KB per 10 ms block) must never
// poll, and a stream that goes quiet or light must stop polling, or an idle connection (or a
// 30 kHz one after a backlog) would keep a thread looking a thousand times a second.
TEST(SocketPoll, PollsOnlyWhileTheStreamIsHeavyAndStopsWhenItGoesQuiet) {
  const size_t kHeavy = SocketPoll::kPollAfterBytes;
  const int kQuiet = SocketPoll::kPollWindow;
  struct Case {
    const char* what;
    std::vector<size_t> spells;  // bytes received between two dry moments
    bool bPolling;               // after the last one
  };
  std::vector<Case> cases = {
      {"nothing yet", {0}, false},
      {"a 30 kHz stream, block after block", std::vector<size_t>(500, 240 * 1024), false},
      {"a heavy spell", {kHeavy}, true},
      {"one byte short of heavy", {kHeavy - 1}, false},
      {"heavy, then small amounts keep it", {kHeavy, 10, 0, 10, 0, 10}, true},
  };
  std::vector<size_t> quietAfterHeavy = {kHeavy};
  quietAfterHeavy.insert(quietAfterHeavy.end(), kQuiet - 1, 0);
  cases.push_back({"heavy, then one look short of quiet", quietAfterHeavy, true});
  quietAfterHeavy.push_back(0);
  cases.push_back({"heavy, then quiet", quietAfterHeavy, false});
  quietAfterHeavy.push_back(kHeavy);
  cases.push_back({"quiet, then heavy again", quietAfterHeavy, true});
  // A look every millisecond: a 10 ms block of 240 KB, then nine looks that find nothing.
  std::vector<size_t> lightAfterHeavy = {kHeavy};
  for (int block = 0; block < 10; ++block) {
    lightAfterHeavy.push_back(240 * 1024);
    lightAfterHeavy.insert(lightAfterHeavy.end(), 9, 0);
  }
  cases.push_back({"heavy, then a 30 kHz stream", lightAfterHeavy, false});
  std::vector<size_t> heavyAll = {kHeavy};
  heavyAll.insert(heavyAll.end(), 10 * kQuiet, kHeavy / 8);
  cases.push_back({"heavy, and it stays so in small pieces", heavyAll, true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SocketPoll poll;
    bool bPolling = false;
    for (size_t cb : c.spells) {
      if (cb > 0) poll.OnReceived(cb);
      bPolling = poll.OnDry();
    }
    EXPECT_EQ(c.bPolling, bPolling);
  }
}

}  // namespace
