// The data server against a hostile neighbour on the same machine: connections beyond its
// descriptors or its client limit, clients that never send a hello, clients that never read; and
// its beacons where the loopback broadcast does not arrive.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "tests/native/server/TestClient.h"

using namespace testclient;
using protocol::FrameType;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

// The CPU time (user and system) the process has used, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The fields after the command's closing parenthesis; utime and stime are the 12th and 13th.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 1; i <= 13 && fields >> field; ++i) {
    if (i == 12) utime = std::stoull(field);
    if (i == 13) stime = std::stoull(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// A field of /proc/PID/status in kB (VmRSS, VmHWM).
long StatusKb(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The server started with a soft limit of `limit` descriptors (the test process keeps its own).
std::unique_ptr<ServerProcess> StartWithDescriptorLimit(rlim_t limit,
                                                        std::vector<std::string> args) {
  rlimit old{};
  getrlimit(RLIMIT_NOFILE, &old);
  rlimit low = old;
  low.rlim_cur = limit;
  setrlimit(RLIMIT_NOFILE, &low);
  auto server = std::make_unique<ServerProcess>(std::move(args));
  setrlimit(RLIMIT_NOFILE, &old);
  return server;
}

// True when the server closes the client (end of stream or reset) within the timeout.
bool ClosedWithin(Client& client, milliseconds timeout) {
  Received r;
  const auto until = Clock::now() + timeout;
  while (Clock::now() < until) {
    const Client::Result result = client.Next(r, milliseconds(100));
    if (result == Client::Result::Closed || result == Client::Result::Error) return true;
  }
  return false;
}

}  // namespace

// Out of descriptors, accept fails and the listening socket stays readable: the server must wait
// instead of retrying at once (which took a whole core and wrote tens of MB of log lines a second),
// and must accept again once descriptors are free.
TEST(ServerBounds, AtItsDescriptorLimitTheServerWaitsInsteadOfSpinning) {
  // 24 descriptors: about 10 are the server's own, the rest run out long before --max-clients.
  auto server = StartWithDescriptorLimit(24, {"--port", "0", "--initial-state", "paused"});
  ASSERT_TRUE(server->started()) << server->Log();
  std::vector<std::unique_ptr<Client>> silent;  // never send a hello
  for (int i = 0; i < 40; ++i) silent.push_back(std::make_unique<Client>(server->port()));
  std::this_thread::sleep_for(milliseconds(300));
  const double cpuBefore = CpuSeconds(server->pid());
  std::this_thread::sleep_for(milliseconds(2000));
  const double cpuUsed = CpuSeconds(server->pid()) - cpuBefore;
  // A spinning server uses the whole 2 s; a waiting one a few ms (a quarter is far from both).
  EXPECT_LT(cpuUsed, 0.5) << "CPU seconds in 2 s at the descriptor limit";
  const std::string log = server->Log();
  EXPECT_EQ(Occurrences(log, "accept failed"), 1u) << log.substr(0, 2000);
  EXPECT_LT(log.size(), 20000u);

  // With the neighbour gone, the server accepts again.
  silent.clear();
  Client client(server->port());
  ASSERT_TRUE(client.SendHello());
  std::vector<Received> frames;
  ASSERT_TRUE(client.ReadUntil(FrameType::PlayState, frames, milliseconds(5000))) << server->Log();
  EXPECT_EQ(frames.front().type, FrameType::ServerHello);
  EXPECT_NE(server->Log().find("accepting again"), std::string::npos);
}

// Beyond --max-clients a connection is closed at once, with one log line for the whole episode;
// a connection that sends no hello holds its place for 5 s at most.
TEST(ServerBounds, ClientsBeyondTheLimitAreRefusedAndTheSilentOnesGoAfterFiveSeconds) {
  ServerProcess server({"--port", "0", "--max-clients", "3", "--initial-state", "paused"});
  ASSERT_TRUE(server.started()) << server.Log();
  const auto connected = Clock::now();
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(std::make_unique<Client>(server.port()));
  std::this_thread::sleep_for(milliseconds(200));
  for (int i = 0; i < 10; ++i) {
    Client extra(server.port());
    ASSERT_TRUE(extra.SendHello());
    EXPECT_TRUE(ClosedWithin(extra, milliseconds(2000))) << "extra client " << i;
  }
  EXPECT_EQ(Occurrences(server.Log(), "client refused"), 1u) << server.Log();

  // The silent ones are closed 5 s after they connected (8 s allows for a loaded machine; the
  // bound used to be 10 s).
  for (auto& client : silent) EXPECT_TRUE(ClosedWithin(*client, milliseconds(8000)));
  const double seconds = std::chrono::duration<double>(Clock::now() - connected).count();
  EXPECT_GE(seconds, 4.5);
  EXPECT_LE(seconds, 8.0);
  Client late(server.port());
  ASSERT_TRUE(late.SendHello());
  std::vector<Received> frames;
  EXPECT_TRUE(late.ReadUntil(FrameType::PlayState, frames, milliseconds(3000))) << server.Log();
}

// Clients that never read: each is cut off at its own bound, and together they hold no more than
// the total bound, however many there are; the client that reads goes on.
TEST(ServerBounds, SlowClientsTogetherTakeNoMoreThanTheTotalBound) {
  // 8 channels of 100 kHz: 6.4 MB/s to each client; 6 stuck clients would take 154 MB in 4 s
  // under their own bound of 32 MiB each. The sanitizers' allocator would keep every freed queue
  // resident (and their shadow): the server frees them at once here, as a release build does.
  const char* oldAsanOptions = std::getenv("ASAN_OPTIONS");
  const std::string asanOptions = oldAsanOptions ? oldAsanOptions : "";
  setenv("ASAN_OPTIONS", (asanOptions + ":quarantine_size_mb=0").c_str(), 1);
  ServerProcess server({"--port", "0", "--channels", "8", "--rate", "100000", "--max-queue-bytes",
                        "33554432", "--max-total-queue-bytes", "8388608", "--initial-state",
                        "stopped", "--scenario",
                        WriteTempFile("wait-clients 7\nsleep 1000\nplay\n")});
  setenv("ASAN_OPTIONS", asanOptions.c_str(), 1);
  ASSERT_TRUE(server.started()) << server.Log();
  Client reader(server.port());
  ASSERT_TRUE(reader.SendHello());
  std::vector<std::unique_ptr<Client>> stuck;
  for (int i = 0; i < 6; ++i) {
    stuck.push_back(std::make_unique<Client>(server.port(), 4096));
    ASSERT_TRUE(stuck.back()->SendHello());
  }
  // Every client served, nothing queued yet (the sanitizers' shadow of each queue's reserved
  // room is resident by now).
  std::this_thread::sleep_for(milliseconds(500));
  const long baseKb = StatusKb(server.pid(), "VmRSS");
  int blocks = 0;
  Received r;
  const auto until = Clock::now() + milliseconds(4000);
  while (Clock::now() < until) {
    ASSERT_EQ(reader.Next(r, milliseconds(2000)), Client::Result::Frame) << server.Log();
    blocks += r.type == FrameType::DataBlock;
  }
  const long peakKb = StatusKb(server.pid(), "VmHWM");
  EXPECT_GT(blocks, 100);
  const std::string log = server.Log();
  EXPECT_GE(Occurrences(log, "memory for all clients is used up"), 1u) << log;
  EXPECT_EQ(Occurrences(log, "cut off: cannot keep up"), 0u) << log;
  // The bound is 8 MiB (measured: 13.4 MB with the sanitizers' shadow); three times that allows
  // for the allocator. Without the total bound: about 150 MB.
  EXPECT_LT(peakKb - baseKb, 24 * 1024) << "peak " << peakKb << " kB, at start " << baseKb << log;
}

// The server writes while it queues: a burst of 3.2 MB (200 blocks of 16 kB, made in one handler)
// reaches a client whose bound is 512 KiB, as the socket takes it while it is made. A server that
// wrote only between handlers had the whole burst queued at once and cut the client off, and so
// it did with the blocks of one tick at 100 channels of 1 MHz (8 MB) whenever a write was waiting.
TEST(ServerBounds, ABurstLargerThanTheBoundGoesOutWhileItIsMade) {
  // The socket's send buffer (the server asks for 8 MiB) takes the burst even before it is read.
  long wmemMax = 0;
  std::ifstream("/proc/sys/net/core/wmem_max") >> wmemMax;
  if (wmemMax < 2 * 1024 * 1024) GTEST_SKIP() << "send buffers of " << wmemMax << " bytes at most";
  ServerProcess server({"--port", "0", "--channel", "0:A:20000", "--initial-state", "paused",
                        "--max-queue-bytes", "524304", "--scenario",
                        WriteTempFile("wait-clients 1\nburst 200\nsleep 2000\nquit\n")});
  ASSERT_TRUE(server.started()) << server.Log();
  Client client(server.port());
  ASSERT_TRUE(client.SendHello());
  std::vector<Received> frames;
  ASSERT_TRUE(client.ReadToClose(frames, milliseconds(10000))) << server.Log();
  size_t blocks = 0;
  for (const Received& f : frames) blocks += f.type == FrameType::DataBlock;
  EXPECT_EQ(blocks, 200u) << server.Log();
  EXPECT_EQ(Occurrences(server.Log(), "cut off"), 0u) << server.Log();
}

// A flood refills a client's queue whenever a handler finds it written, also when Send itself
// wrote every round as it queued it (rounds of 256 KiB or more, a client that keeps up): the flood
// once stopped there for good after its first refill.
TEST(ServerBounds, AFloodGoesOnWhateverTheSizeOfItsRounds) {
  struct Case {
    const char* what;
    const char* rate;  // of the one channel, in 10 ms blocks
  };
  const Case cases[] = {{"rounds of 24 kB", "300000"}, {"rounds of 320 kB", "4000000"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ServerProcess server({"--port", "0", "--no-beacon", "--flood", "--channels", "1", "--rate",
                          k.rate, "--block-ms", "10", "--duration", "10"});
    ASSERT_TRUE(server.started()) << server.Log();
    Client client(server.port());
    ASSERT_TRUE(client.SendHello());
    uint64_t samples = 0;
    Received r;
    const auto until = Clock::now() + milliseconds(2000);
    while (Clock::now() < until && client.Next(r, milliseconds(1000)) == Client::Result::Frame)
      if (r.type == FrameType::DataBlock) samples += r.samples.size();
    // 5 M samples (40 MB) in 2 s: a twentieth of what a sanitizer build delivers here; the
    // stopped flood gave the 2 MiB of its first refill and the socket's few MB.
    EXPECT_GT(samples, 5'000'000u) << server.Log();
  }
}

// Where a system does not deliver the loopback broadcast (or to a program bound to the loopback
// address, as on Linux), the default beacons still reach a program on the machine by unicast.
TEST(ServerBounds, DefaultBeaconsAlsoReachAListenerBoundToTheLoopbackAddress) {
  BeaconListener listener = BeaconListener::OnLoopbackAddress(protocol::kDefaultDiscoveryPort);
  if (!listener.valid()) GTEST_SKIP() << "discovery port held on 127.0.0.1";
  const std::string name = "Unicast " + std::to_string(getpid());
  ServerProcess server({"--port", "0", "--name", name, "--beacon-interval-ms", "100"});
  ASSERT_TRUE(server.started()) << server.Log();
  int ours = 0;
  protocol::Beacon b;
  const auto until = Clock::now() + milliseconds(3000);
  while (ours < 3 && Clock::now() < until)
    if (listener.Next(b, milliseconds(500)) && b.name == name) ++ours;
  EXPECT_EQ(ours, 3);
}
