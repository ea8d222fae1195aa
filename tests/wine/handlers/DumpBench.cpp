// dump_bench: not a test. The throughput of WriteChannelData under Wine, in both forms and for a
// few block sizes, against a bare fwrite of the same bytes into a stream with the same buffer,
// measured in the same run. Prints samples per second and the ratio; for the text form also
// one fprintf per sample, for comparison.
//   wine dump_bench.exe [million samples per measurement, default 4]
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dialog/DumpFiles.h"
#include "dialog/DumperDlg.h"
#include "dialog/logic/SampleText.h"
#include "tests/wine/handlers/HandlerFixture.h"
#include "tests/wine/support/DialogHarness.h"
#include "tests/wine/support/FakeDataClient.h"

namespace {

double Seconds() {
  static LARGE_INTEGER s_freq = {};
  if (s_freq.QuadPart == 0) QueryPerformanceFrequency(&s_freq);
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<double>(now.QuadPart) / static_cast<double>(s_freq.QuadPart);
}

// The best of three, in samples per second.
template <class F>
double BestRate(size_t nSamples, F&& run) {
  double best = 0;
  for (int i = 0; i < 3; ++i) {
    const double t0 = Seconds();
    run();
    const double rate = static_cast<double>(nSamples) / (Seconds() - t0);
    if (rate > best) best = rate;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t nTotal = static_cast<size_t>((argc > 1 ? std::atof(argv[1]) : 4.0) * 1e6);
  ScratchDir dir;
  CallLog log;
  FakeDataClient fake(log);
  DialogHarness h;
  FakeComponentRegistration reg(&fake);
  CDumperDlg dlg;

  std::vector<double> samples(4096);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = 1e-5 * static_cast<double>(i) - 0.013;

  h.Run(dlg,
        {[&](DialogHarness& h) {
           SetWindowTextA(h.Item(IDC_OUTPUT_DIR), dir.Path().c_str());
           fake.Sink()->OnChannelAdded(1, 1, "Bench", 1000.0);
           std::printf("%-7s %6s %14s %14s %7s %14s\n", "form", "block", "ours/s", "fwrite/s",
                       "ratio", "fprintf/s");
           for (const bool bBinary : {true, false}) {
             for (const size_t nBlock : {size_t{1}, size_t{32}, size_t{1024}}) {
               const size_t nSamples = bBinary ? nTotal : nTotal / 4;
               const size_t nBlocks = nSamples / nBlock;
               // The bytes the dump file gets per block, made before the bare run's clock.
               std::vector<std::string> texts;
               if (!bBinary) {
                 for (size_t i = 0; i < samples.size() / nBlock; ++i) {
                   texts.emplace_back();
                   dumper::AppendSampleLines(texts.back(), &samples[i * nBlock], nBlock);
                 }
               }
               const size_t nRound = samples.size() / nBlock;
               dlg.m_bBinary = bBinary;
               const double ours = BestRate(nBlocks * nBlock, [&] {
                 for (size_t b = 0; b < nBlocks; ++b) {
                   dlg.WriteChannelData(1, &samples[(b % nRound) * nBlock],
                                        static_cast<ULONG>(nBlock));
                 }
               });
               const std::string barePath = dir.File("bare.bin");
               const double bare = BestRate(nBlocks * nBlock, [&] {
                 FILE* pFile = fopen(barePath.c_str(), "wb");
                 setvbuf(pFile, nullptr, _IOFBF, kDumpFileBufferBytes);
                 for (size_t b = 0; b < nBlocks; ++b) {
                   if (bBinary) {
                     fwrite(&samples[(b % nRound) * nBlock], sizeof(double), nBlock, pFile);
                   } else {
                     const std::string& text = texts[b % nRound];
                     fwrite(text.data(), 1, text.size(), pFile);
                   }
                 }
                 fclose(pFile);
               });
               // For the text form, also one fprintf per sample into a stream with the
               // runtime's default buffer: a dump file written without a block buffer.
               double printed = 0;
               if (!bBinary) {
                 printed = BestRate(nBlocks * nBlock, [&] {
                   FILE* pFile = fopen(barePath.c_str(), "wb");
                   for (size_t b = 0; b < nBlocks; ++b) {
                     const double* p = &samples[(b % nRound) * nBlock];
                     for (size_t i = 0; i < nBlock; ++i) fprintf(pFile, "%e\r\n", p[i]);
                   }
                   fclose(pFile);
                 });
               }
               std::printf("%-7s %6u %14.0f %14.0f %7.2f %14.0f\n", bBinary ? "binary" : "text",
                           static_cast<unsigned>(nBlock), ours, bare, ours / bare, printed);
               std::fflush(stdout);
             }
           }
           CloseAllDumpFiles();
         },
         [](DialogHarness& h) { h.PostKey(VK_ESCAPE); }},
        600000);
  return 0;
}
