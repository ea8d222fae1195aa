// The component's pure pieces: the server table, address parsing, the back-off, the sink list and
// the receiving thread's choice between polling a dry socket and waiting for its event.
#include <gtest/gtest.h>

#include <vector>

#include "component/Backoff.h"
#include "component/ServerAddress.h"
#include "component/ServerTable.h"
#include "component/SinkList.h"
#include "component/SocketPoll.h"
#include "tests/wine/component/TestHost.h"

namespace {

TEST(ServerTable, KeepsFirstAnnouncementOrderAndRefreshesKnownNames) {
  ServerTable table(8);
  EXPECT_EQ(ServerTable::BeaconResult::Added, table.OnBeacon("b", 1, 100, 0));
  EXPECT_EQ(ServerTable::BeaconResult::Added, table.OnBeacon("a", 2, 200, 0));
  EXPECT_EQ(ServerTable::BeaconResult::Refreshed, table.OnBeacon("b", 1, 100, 10));
  ASSERT_EQ(2u, table.Size());
  EXPECT_EQ("b", table.At(0).strName);
  EXPECT_EQ(10u, table.At(0).nLastSeenMs);
  EXPECT_EQ("a", table.At(1).strName);
}

// Another program announcing a live server's name, from another machine or from this one with
// its own port, neither redirects the name nor removes it with a goodbye.
TEST(ServerTable, ANameStaysWithItsServerUntilItExpiresOrSaysGoodbye) {
  struct Claim {
    const char* what;
    uint32_t address;
    uint16_t port;
  } claims[] = {{"another address", 9, 100}, {"another port", 1, 999}, {"both", 9, 999}};
  for (const Claim& c : claims) {
    SCOPED_TRACE(c.what);
    ServerTable table(8);
    ASSERT_EQ(ServerTable::BeaconResult::Added, table.OnBeacon("Rack", 1, 100, 0));
    EXPECT_EQ(ServerTable::BeaconResult::NameTaken, table.OnBeacon("Rack", c.address, c.port, 10));
    EXPECT_FALSE(table.OnGoodbye("Rack", c.address, c.port));
    ASSERT_EQ(1u, table.Size());
    EXPECT_EQ(1u, table.Find("Rack")->nAddress);
    EXPECT_EQ(100, table.Find("Rack")->nPort);
    EXPECT_EQ(0u, table.At(0).nLastSeenMs) << "the claim renewed the real server's time";

    // Once the first has gone silent, the name is free: a server restarted elsewhere gets it.
    std::vector<std::string> removed;
    table.Expire(4000, 3500, removed);
    EXPECT_EQ(ServerTable::BeaconResult::Added, table.OnBeacon("Rack", c.address, c.port, 4000));
    EXPECT_TRUE(table.OnGoodbye("Rack", c.address, c.port));
    EXPECT_EQ(0u, table.Size());
  }
}

TEST(ServerTable, TypedAddressesAreNeverLookedUp) {
  ServerTable table(8);
  // Such names never pass the beacon parser; the table refuses the lookup all the same.
  for (const char* text : {"127.0.0.1:37279", "localhost:47321", "10.0.0.1"}) {
    table.OnBeacon(text, 5, 5, 0);
    EXPECT_EQ(nullptr, table.Find(text)) << text;
  }
  table.OnBeacon("127.0.0.1:x", 6, 6, 0);  // not an address: a name like any other
  ASSERT_NE(nullptr, table.Find("127.0.0.1:x"));
}

TEST(ServerTable, IsBoundedAgainstFloodsOfNames) {
  ServerTable table(3);
  for (int i = 0; i < 1000; ++i) table.OnBeacon("spoof" + std::to_string(i), 1, 1, 0);
  EXPECT_EQ(3u, table.Size());
  // Known names keep refreshing while the table is full; a new one waits for room.
  EXPECT_EQ(ServerTable::BeaconResult::Refreshed, table.OnBeacon("spoof1", 1, 1, 5));
  EXPECT_EQ(ServerTable::BeaconResult::Ignored, table.OnBeacon("real", 1, 1, 5));
  EXPECT_TRUE(table.OnGoodbye("spoof0", 1, 1));
  EXPECT_EQ(ServerTable::BeaconResult::Added, table.OnBeacon("real", 1, 1, 5));
}

TEST(ServerTable, ExpiresSilentServersAcrossTheClockWrap) {
  ServerTable table(8);
  const uint32_t t0 = 0xFFFFF000u;  // 4 s before GetTickCount wraps
  table.OnBeacon("old", 1, 1, t0);
  table.OnBeacon("fresh", 1, 1, t0 + 3000);
  std::vector<std::string> removed;
  table.Expire(t0 + 3500, 3500, removed);
  EXPECT_TRUE(removed.empty());
  table.Expire(t0 + 5000, 3500, removed);  // past the wrap
  EXPECT_EQ(std::vector<std::string>{"old"}, removed);
  EXPECT_EQ(1u, table.Size());
  EXPECT_FALSE(table.OnGoodbye("old", 1, 1));
}

TEST(ServerTable, FindsExactNamesBeforeOnesDifferingInCase) {
  ServerTable table(8);
  table.OnBeacon("Lab", 1, 1, 0);
  table.OnBeacon("lab", 2, 2, 0);
  EXPECT_EQ(2u, table.Find("lab")->nAddress);
  EXPECT_EQ(1u, table.Find("Lab")->nAddress);
  EXPECT_EQ(1u, table.Find("LAB")->nAddress);
  EXPECT_EQ(nullptr, table.Find("la"));
}

TEST(ServerTable, AutoConnectPrefersTheLastServerElseTheFirstAnnounced) {
  ServerTable table(8);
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
// poll, and a stream that goes quiet must stop polling, or an idle connection would keep a
// thread looking a thousand times a second.
TEST(SocketPoll, PollsOnlyWhileTheStreamIsHeavyAndStopsWhenItGoesQuiet) {
  const size_t kHeavy = SocketPoll::kPollAfterBytes;
  const int kQuiet = SocketPoll::kMaxEmptyPolls;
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
