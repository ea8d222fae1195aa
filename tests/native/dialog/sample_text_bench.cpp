// Measures the text form of a block: ns per sample of AppendSampleLines against a bare to_chars
// loop and snprintf("%e\n"), in the same run on the same samples. Prints figures, checks nothing.
//
//   sample_text_bench [samples per block] [rounds]

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dialog/logic/SampleText.h"

namespace {

// Signal-like values on the meters' scale, with now and then a value of another magnitude.
std::vector<double> MakeSamples(std::size_t count) {
  std::vector<double> samples(count);
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  for (std::size_t i = 0; i < count; ++i) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    const double noise = static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5;
    samples[i] = 0.00004 * std::sin(0.01 * static_cast<double>(i)) + 0.000005 * noise;
    if (i % 97 == 0) samples[i] *= 1e12;
  }
  return samples;
}

template <typename Format>
double BestNsPerSample(const std::vector<double>& samples, int rounds, Format format,
                       std::size_t& checksum) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    checksum += format(samples);
    const auto stop = std::chrono::steady_clock::now();
    const double ns = std::chrono::duration<double, std::nano>(stop - start).count();
    if (ns < best) best = ns;
  }
  return best / static_cast<double>(samples.size());
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 4096;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 200;
  const std::vector<double> samples = MakeSamples(count);
  std::vector<char> buffer(dumper::SampleTextCapacity(count) + 64);
  std::string text;
  std::size_t checksum = 0;

  const double ours = BestNsPerSample(
      samples, rounds,
      [&](const std::vector<double>& s) {
        text.clear();
        dumper::AppendSampleLines(text, s.data(), s.size());
        return text.size();
      },
      checksum);

  const double bare = BestNsPerSample(
      samples, rounds,
      [&](const std::vector<double>& s) {
        char* out = buffer.data();
        char* const end = buffer.data() + buffer.size();
        for (const double v : s) {
          out = std::to_chars(out, end, v, std::chars_format::scientific, 6).ptr;
          *out++ = '\n';
        }
        return static_cast<std::size_t>(out - buffer.data());
      },
      checksum);

  const double printf = BestNsPerSample(
      samples, rounds,
      [&](const std::vector<double>& s) {
        char* out = buffer.data();
        for (const double v : s) out += std::snprintf(out, 32, "%e\n", v);
        return static_cast<std::size_t>(out - buffer.data());
      },
      checksum);

  std::printf("samples per block %zu, best of %d rounds\n", count, rounds);
  std::printf("AppendSampleLines   %7.1f ns/sample\n", ours);
  std::printf("bare to_chars loop  %7.1f ns/sample\n", bare);
  std::printf("snprintf(\"%%e\\n\")    %7.1f ns/sample\n", printf);
  std::printf("throughput of AppendSampleLines: %.2f of bare to_chars, %.2f x snprintf\n",
              bare / ours, printf / ours);
  std::printf("(checksum %zu)\n", checksum);
  return 0;
}
