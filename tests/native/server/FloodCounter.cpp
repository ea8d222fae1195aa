// flood-counter PORT SECONDS [MINOR]: connects to a data server on 127.0.0.1, completes the
// hand-shake (with minor version MINOR, the current one unless given) and counts the samples it
// receives, decoding every frame but copying nothing; prints "received N samples in T s, X
// samples/s". Used to measure the server's flood mode.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "protocol/FrameDecoder.h"
#include "protocol/FrameEncoder.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: flood-counter PORT SECONDS [MINOR]\n");
    return 2;
  }
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(std::atoi(argv[1])));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    return 1;
  }
  std::vector<uint8_t> hello;
  protocol::EncodeClientHello(hello, protocol::kVersionMajor,
                              argc == 4 ? uint16_t(std::atoi(argv[3])) : protocol::kVersionMinor);
  if (send(fd, hello.data(), hello.size(), 0) != ssize_t(hello.size())) return 1;

  std::vector<double> storage((protocol::kMaxFrameSize + (1 << 20)) / 8);
  auto* buf = reinterpret_cast<uint8_t*>(storage.data());
  const size_t capacity = storage.size() * 8;
  size_t len = 0;
  uint64_t samples = 0;
  double checksum = 0;  // touches the samples, as a sink would
  const auto limit = std::chrono::duration<double>(std::atof(argv[2]));
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < limit) {
    const ssize_t n = recv(fd, buf + len, capacity - len, 0);
    if (n <= 0) break;
    len += size_t(n);
    size_t pos = 0;
    protocol::Frame f;
    size_t used;
    protocol::DecodeError err;
    protocol::DecodeStatus st;
    while ((st = protocol::DecodeFrame(buf + pos, len - pos, f, used, err)) ==
           protocol::DecodeStatus::Ok) {
      if (f.type == protocol::FrameType::DataBlock) {
        samples += f.sampleCount;
        checksum += protocol::AlignedSamples(f)[f.sampleCount - 1];
      }
      pos += used;
    }
    if (st == protocol::DecodeStatus::Error) {
      std::fprintf(stderr, "decode error: %s\n", protocol::DecodeErrorText(err));
      return 1;
    }
    std::memmove(buf, buf + pos, len - pos);
    len -= pos;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("received %llu samples in %.3f s, %.0f samples/s (checksum %g)\n",
              (unsigned long long)samples, seconds, double(samples) / seconds, checksum);
  close(fd);
  return 0;
}
