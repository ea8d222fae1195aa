// bench_baseline: the bare receiver that the dumper's data path is measured against.
//
//   bench_baseline SERVER OUTFILE SAMPLES_PER_BLOCK [WARMUP_S MEASURE_S]
//
// Connects to a data server in flood mode, sends the client hello, and then receives the byte
// stream as the component does (a 1 MiB socket receive buffer, one recv of up to 2 MiB at a
// time) and writes every byte it got to one file, through a stream with the dump files' 64 KiB
// buffer. It decodes nothing: samples per second are the bytes per second times the share of
// sample bytes in a data frame of SAMPLES_PER_BLOCK samples (every block of the flood has that
// length). Blocking calls on one thread, the least a Winsock program can do for each byte.
// Prints one "result baseline ..." line.
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "bench/BenchCommon.h"
#include "protocol/FrameEncoder.h"

namespace {

// The component's figures (component/DataClientObject.cpp).
constexpr int kReceiveBufferBytes = 2 * 1024 * 1024;
constexpr int kSocketReceiveBuffer = 8 * 1024 * 1024;
// The stream buffer of every dump file (dialog/DumpFiles.h).
constexpr size_t kFileBufferBytes = 64 * 1024;

bool SendAll(SOCKET s, const std::vector<uint8_t>& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const int n = send(s, reinterpret_cast<const char*>(bytes.data()) + sent,
                       static_cast<int>(bytes.size() - sent), 0);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: bench_baseline SERVER OUTFILE SAMPLES_PER_BLOCK [WARMUP_S MEASURE_S]\n");
    return 2;
  }
  const unsigned long nBlock = std::strtoul(argv[3], nullptr, 10);
  const double dWarmup = argc > 4 ? std::atof(argv[4]) : 1.0;
  const double dMeasure = argc > 5 ? std::atof(argv[5]) : 3.0;
  const double dSampleShare =
      8.0 * nBlock /
      static_cast<double>(protocol::DataBlockFrameSize(static_cast<uint32_t>(nBlock)));

  bench::WinsockSession winsock;
  sockaddr_in addr;
  if (!winsock.Started() || !bench::ParseHostPort(argv[1], addr)) return 2;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&kSocketReceiveBuffer),
             sizeof kSocketReceiveBuffer);
  std::vector<uint8_t> hello;
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      !protocol::EncodeClientHello(hello) || !SendAll(s, hello)) {
    std::fprintf(stderr, "bench_baseline: cannot connect to %s\n", argv[1]);
    return 1;
  }
  FILE* pFile = std::fopen(argv[2], "wb");
  if (!pFile) return 1;
  setvbuf(pFile, nullptr, _IOFBF, kFileBufferBytes);

  std::unique_ptr<double[]> buffer(new double[kReceiveBufferBytes / 8]);
  char* const pBuffer = reinterpret_cast<char*>(buffer.get());
  const double dStart = bench::Seconds();
  double dMeasureStart = 0, dCpuStart = 0, dServerCpuStart = 0;
  unsigned long long nBytes = 0, nReads = 0;
  bool bMeasuring = false;
  for (;;) {
    const int n = recv(s, pBuffer, kReceiveBufferBytes, 0);
    if (n <= 0) {
      std::fprintf(stderr, "bench_baseline: the connection ended\n");
      return 1;
    }
    if (std::fwrite(pBuffer, 1, static_cast<size_t>(n), pFile) != static_cast<size_t>(n)) return 1;
    const double dNow = bench::Seconds();
    if (!bMeasuring && dNow - dStart >= dWarmup) {
      bMeasuring = true;
      dMeasureStart = dNow;
      dCpuStart = bench::ProcessCpuSeconds();
      dServerCpuStart = bench::WineserverCpuSeconds();
      continue;
    }
    if (!bMeasuring) continue;
    nBytes += static_cast<unsigned long long>(n);
    ++nReads;
    if (dNow - dMeasureStart >= dMeasure) break;
  }
  const double dSeconds = bench::Seconds() - dMeasureStart;
  const double dCpu = bench::ProcessCpuSeconds() - dCpuStart;
  const double dServerCpu =
      dServerCpuStart >= 0 ? bench::WineserverCpuSeconds() - dServerCpuStart : -1;
  closesocket(s);
  std::fclose(pFile);

  const double dSamples = static_cast<double>(nBytes) * dSampleShare / 8.0;
  bench::Result("baseline")
      .Add("seconds", dSeconds)
      .Add("samples_per_s", dSamples / dSeconds)
      .Add("mb_per_s", static_cast<double>(nBytes) / dSeconds / 1e6)
      .Add("bytes_per_recv", nReads ? static_cast<double>(nBytes) / static_cast<double>(nReads) : 0)
      .Add("cpu_cores", dCpu / dSeconds)
      .Add("wineserver_cores", dServerCpu >= 0 ? dServerCpu / dSeconds : -1)
      .Add("cpu_ns_per_sample", dSamples > 0 ? dCpu / dSamples * 1e9 : 0)
      .Print();
  return 0;
}
