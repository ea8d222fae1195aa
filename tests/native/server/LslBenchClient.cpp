// lsl-bench-client PORT CHANNELS SAMPLES SECONDS: a protocol 1.0 client of a data server that
// serves one lsl-test-outlet stream of CHANNELS doubles (channels named "NAME 1" to "NAME N"),
// checking every sample against what the outlet pushes (LslTestSignal.h) until each channel has
// SAMPLES or SECONDS have passed. Frames are decoded in place, as flood-counter does, so that it
// keeps up with the server. Prints
//   result channels=N samples=S wrong=W missing=M seconds=T
// (T from the first sample to the last) and exits 0 only when nothing was wrong or missing.
// The LSL benchmark (bench/lsl_bench.py) uses it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "protocol/FrameDecoder.h"
#include "protocol/FrameEncoder.h"
#include "tests/native/server/LslTestSignal.h"

namespace {

struct Check {
  std::map<int32_t, int> channelOf;  // id -> the outlet's channel
  std::vector<uint64_t> next;
  uint64_t wrong = 0, total = 0, complete = 0, wanted = 0;

  void Take(const protocol::Frame& f) {
    if (f.type == protocol::FrameType::ChannelAdded) {
      const std::string name(f.name);
      const size_t space = name.rfind(' ');
      const int c = space == std::string::npos ? -1 : std::atoi(name.c_str() + space + 1) - 1;
      if (c >= 0 && c < int(next.size())) channelOf[f.channelId] = c;
      return;
    }
    auto it = channelOf.find(f.channelId);
    if (f.type != protocol::FrameType::DataBlock || it == channelOf.end()) return;
    uint64_t& k = next[size_t(it->second)];
    const double* s = protocol::AlignedSamples(f);
    for (uint32_t i = 0; i < f.sampleCount; ++i, ++k)
      wrong += s[i] != lsltest::DoubleValue(it->second, k);
    total += f.sampleCount;
    if (k >= wanted && k - f.sampleCount < wanted) ++complete;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: lsl-bench-client PORT CHANNELS SAMPLES SECONDS\n");
    return 2;
  }
  using Clock = std::chrono::steady_clock;
  Check check;
  check.next.assign(size_t(std::atoi(argv[2])), 0);
  check.wanted = std::strtoull(argv[3], nullptr, 10);
  const auto deadline = Clock::now() + std::chrono::seconds(std::atoi(argv[4]));
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(std::atoi(argv[1])));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<uint8_t> hello;
  protocol::EncodeClientHello(hello);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      send(fd, hello.data(), hello.size(), 0) != ssize_t(hello.size()))
    return 2;

  std::vector<double> storage((protocol::kMaxFrameSize + (1 << 20)) / 8);
  auto* buf = reinterpret_cast<uint8_t*>(storage.data());
  const size_t capacity = storage.size() * 8;
  size_t len = 0;
  Clock::time_point first, last;
  while (check.complete < check.next.size() && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    const ssize_t n = recv(fd, buf + len, capacity - len, 0);
    if (n <= 0) break;
    len += size_t(n);
    size_t pos = 0, used;
    protocol::Frame f;
    protocol::DecodeError err;
    protocol::DecodeStatus st;
    const uint64_t before = check.total;
    while ((st = protocol::DecodeFrame(buf + pos, len - pos, f, used, err)) ==
           protocol::DecodeStatus::Ok) {
      check.Take(f);
      pos += used;
    }
    if (st == protocol::DecodeStatus::Error) break;
    if (check.total > before) {
      if (before == 0) first = Clock::now();
      last = Clock::now();
    }
    std::memmove(buf, buf + pos, len - pos);
    len -= pos;
  }
  uint64_t missing = 0;
  for (uint64_t k : check.next) missing += k < check.wanted ? check.wanted - k : 0;
  std::printf("result channels=%zu samples=%llu wrong=%llu missing=%llu seconds=%.3f\n",
              check.next.size(), (unsigned long long)check.total, (unsigned long long)check.wrong,
              (unsigned long long)missing, std::chrono::duration<double>(last - first).count());
  close(fd);
  return check.wrong == 0 && missing == 0 ? 0 : 1;
}
