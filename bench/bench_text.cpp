// bench_text: the speed of the dump files' text form, against the two things it is measured by.
//
//   bench_text [MILLION_SAMPLES, default 4]
//
// The doubles are what the flood sends (the sine channels 0 to 99 of the data server's source at
// 30 kHz), formatted in blocks of 300 samples (10 ms), as WriteChannelData gets them.
//   to_chars    a bare std::to_chars(scientific, 6) loop with '\n' into a buffer
//   ours        dumper::AppendSampleLines into the reused string, as WriteChannelData does
//   ours_file   ours, then one fwrite per block into a stream on NUL with the dump files' buffer
//   fprintf     fprintf(f, "%le\n") per sample into the same kind of stream, with mingw-w64's
//               stdio (what C++ code gets by default) and with msvcrt.dll's (the C runtime)
// Each figure is the best of three runs, in samples per second. Before timing, every flood sample
// and a million doubles of every kind and size are formatted both ways, and the lines compared
// with to_chars' (plus CR LF): the figure of a form that wrote other bytes would mean nothing.
// Prints one "result text ..." line (same_as_to_chars=1 when no line differed).
#include <windows.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/BenchCommon.h"
#include "bench/bench_text_crt.h"
#include "dialog/logic/SampleText.h"
#include "protocol/SyntheticSignal.h"

namespace {

constexpr size_t kChannels = 100;
constexpr size_t kPerChannel = 640;
constexpr size_t kBlock = 300;
constexpr size_t kFileBufferBytes = 64 * 1024;  // the dump files' (dialog/DumpFiles.h)

std::vector<double> FloodSamples() {
  std::vector<double> samples(kChannels * kPerChannel);
  for (size_t c = 0; c < kChannels; ++c) {
    protocol::SignalParams params;
    params.channel = static_cast<uint32_t>(c);
    params.sampleRate = 30000;
    protocol::FillSynthetic(params, 0, &samples[c * kPerChannel], kPerChannel);
  }
  return samples;
}

// The best of three runs of run(), which handles `rounds` times every sample.
template <class Run>
double BestRate(size_t nSamples, Run&& run) {
  double best = 0;
  for (int i = 0; i < 3; ++i) {
    const double t0 = bench::Seconds();
    run();
    const double rate = static_cast<double>(nSamples) / (bench::Seconds() - t0);
    if (rate > best) best = rate;
  }
  return best;
}

// Lines of FormatSampleLine that differ from to_chars' with CR LF, over the given samples and
// a million more: random bit patterns, random values from 1e-25 to 1e35, and values halfway
// between two seven-digit results (and their neighbours), where rounding decides.
size_t CountDifferences(const std::vector<double>& samples) {
  size_t nDiffer = 0;
  const auto check = [&](double v) {
    if (!std::isfinite(v)) return;
    char ours[dumper::kMaxSampleLineChars], ref[32];
    const char* pOurs = dumper::FormatSampleLine(ours, v);
    char* pRef = std::to_chars(ref, ref + 30, v, std::chars_format::scientific, 6).ptr;
    *pRef++ = '\r';
    *pRef++ = '\n';
    if (pOurs - ours != pRef - ref || std::memcmp(ours, ref, static_cast<size_t>(pRef - ref)) != 0)
      ++nDiffer;
  };
  for (const double v : samples) check(v);
  uint64_t state = 0x9E3779B97F4A7C15u;
  const auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int i = 0; i < 250000; ++i) {
    const uint64_t bits = next();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    check(v);
    const double unit = std::ldexp(static_cast<double>(next() >> 11), -53) - 0.5;
    check(unit * std::pow(10.0, static_cast<int>(next() % 60) - 25));
    const double digits = static_cast<double>(1000000 + next() % 9000000) + 0.5;
    const double halfway = digits * std::pow(10.0, static_cast<int>(next() % 50) - 30);
    check(halfway);
    check(std::nextafter(halfway, 0.0));
  }
  return nDiffer;
}

FILE* OpenNull() {
  FILE* pFile = std::fopen("NUL", "wb");
  if (pFile) setvbuf(pFile, nullptr, _IOFBF, kFileBufferBytes);
  return pFile;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<double> samples = FloodSamples();
  const size_t nRounds =
      static_cast<size_t>((argc > 1 ? std::atof(argv[1]) : 4.0) * 1e6) / samples.size() + 1;
  const size_t nTotal = nRounds * samples.size();
  const size_t nBlocks = samples.size() / kBlock;
  const size_t nDiffer = CountDifferences(samples);
  // The bytes made, summed so that no loop can be left out.
  volatile size_t nSink = 0;

  std::vector<char> buffer(samples.size() * 16);
  const double dToChars = BestRate(nTotal, [&] {
    for (size_t r = 0; r < nRounds; ++r) {
      char* p = buffer.data();
      for (const double v : samples) {
        p = std::to_chars(p, p + 16, v, std::chars_format::scientific, 6).ptr;
        *p++ = '\n';
      }
      nSink = nSink + static_cast<size_t>(p - buffer.data());
    }
  });

  std::string text;
  const double dOurs = BestRate(nTotal, [&] {
    for (size_t r = 0; r < nRounds; ++r) {
      for (size_t b = 0; b < nBlocks; ++b) {
        text.clear();
        dumper::AppendSampleLines(text, &samples[b * kBlock], kBlock);
        nSink = nSink + text.size();
      }
    }
  });

  FILE* pNull = OpenNull();
  if (!pNull) {
    std::fprintf(stderr, "bench_text: cannot open NUL\n");
    return 1;
  }
  const double dOursFile = BestRate(nTotal, [&] {
    for (size_t r = 0; r < nRounds; ++r) {
      for (size_t b = 0; b < nBlocks; ++b) {
        text.clear();
        dumper::AppendSampleLines(text, &samples[b * kBlock], kBlock);
        std::fwrite(text.data(), 1, text.size(), pNull);
      }
    }
  });
  // fprintf is slow: a quarter of the samples give the same rate in less time.
  const size_t nPrintRounds = nRounds / 4 + 1;
  const size_t nPrintTotal = nPrintRounds * samples.size();
  const double dFprintfMingw = BestRate(nPrintTotal, [&] {
    for (size_t r = 0; r < nPrintRounds; ++r)
      for (const double v : samples) std::fprintf(pNull, "%le\n", v);
  });
  const double dFprintfCrt = BestRate(nPrintTotal, [&] {
    for (size_t r = 0; r < nPrintRounds; ++r)
      PrintSamplesWithCrt(pNull, samples.data(), samples.size());
  });
  std::fclose(pNull);

  const double dFastestFprintf = dFprintfMingw > dFprintfCrt ? dFprintfMingw : dFprintfCrt;
  bench::Result("text")
      .Add("to_chars_per_s", dToChars)
      .Add("ours_per_s", dOurs)
      .Add("ours_file_per_s", dOursFile)
      .Add("fprintf_mingw_per_s", dFprintfMingw)
      .Add("fprintf_msvcrt_per_s", dFprintfCrt)
      .Add("ours_vs_to_chars", dOurs / dToChars)
      .Add("ours_file_vs_fprintf", dOursFile / dFastestFprintf)
      .Add("same_as_to_chars", nDiffer == 0 ? 1 : 0)
      .Add("lines_differing", static_cast<double>(nDiffer))
      .Print();
  return nDiffer == 0 ? 0 : 1;
}
