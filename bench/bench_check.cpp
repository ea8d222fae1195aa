// bench_check: checks every dump file of a recording against the data server's source.
//
//   bench_check DIR SEED RATE WAVEFORM text|binary BLOCK CHANNELS [PLAY_SECONDS]
//
// DIR must hold exactly one dump file (",ID-NAME-RATE-STAMP.txt") for each channel id 0 to
// CHANNELS - 1. Each must hold that channel's samples 0, 1, 2, ... in the given form, every byte
// as the server's source predicts (protocol::SyntheticSample, the text form of
// dialog/logic/SampleText; WAVEFORM "lsl" for a recording of one LSL test outlet of doubles, whose
// channel C has id C: the values it pushes, lsltest::DoubleValue, SEED unused), ending after a
// whole block of BLOCK samples. All channels must hold the same number of samples; with
// PLAY_SECONDS (the server's play time when it paused), that number must be the samples due in that
// time, within one block. Prints one "result check ..." line; exit status 0 when everything holds.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchCommon.h"
#include "dialog/logic/SampleText.h"
#include "protocol/SyntheticSignal.h"
#include "tests/native/server/LslTestSignal.h"

namespace {

struct FileCheck {
  std::string path;
  long nId = -1;
  unsigned long long nSamples = 0;
  std::string error;  // empty when the content is right
};

bool ReadWhole(const std::string& path, std::string& out) {
  FILE* pFile = std::fopen(path.c_str(), "rb");
  if (!pFile) return false;
  out.clear();
  char chunk[1 << 16];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pFile)) > 0) out.append(chunk, n);
  std::fclose(pFile);
  return true;
}

// The content of one file, sample by sample; the count of whole samples that matched.
void CheckContent(const protocol::SignalParams& params, bool bLsl, bool bText, FileCheck& file) {
  std::string content;
  if (!ReadWhole(file.path, content)) {
    file.error = "cannot be read";
    return;
  }
  size_t pos = 0;
  unsigned long long n = 0;
  char line[dumper::kMaxSampleLineChars];
  while (pos < content.size()) {
    const double sample = bLsl ? lsltest::DoubleValue(static_cast<int>(params.channel), n)
                               : protocol::SyntheticSample(params, n);
    const char* pExpected = line;
    size_t nExpected;
    if (bText) {
      nExpected = static_cast<size_t>(dumper::FormatSampleLine(line, sample) - line);
    } else {
      pExpected = reinterpret_cast<const char*>(&sample);
      nExpected = sizeof sample;
    }
    if (content.size() - pos < nExpected ||
        std::memcmp(content.data() + pos, pExpected, nExpected) != 0) {
      char szWhy[96];
      std::snprintf(szWhy, sizeof szWhy, "sample %llu (byte %zu) differs", n, pos);
      file.error = szWhy;
      break;
    }
    pos += nExpected;
    ++n;
  }
  file.nSamples = n;
}

std::vector<FileCheck> ListDumpFiles(const std::string& dir) {
  std::vector<FileCheck> files;
  WIN32_FIND_DATAA found;
  HANDLE hFind = FindFirstFileA((dir + "\\,*.txt").c_str(), &found);
  if (hFind == INVALID_HANDLE_VALUE) return files;
  do {
    FileCheck file;
    file.path = dir + "\\" + found.cFileName;
    char* pEnd = nullptr;
    file.nId = std::strtol(found.cFileName + 1, &pEnd, 10);
    if (pEnd && *pEnd == '-') files.push_back(file);
  } while (FindNextFileA(hFind, &found));
  FindClose(hFind);
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 8) {
    std::fprintf(stderr,
                 "usage: bench_check DIR SEED RATE WAVEFORM text|binary BLOCK CHANNELS "
                 "[PLAY_SECONDS]\n");
    return 2;
  }
  const std::string dir = argv[1];
  protocol::SignalParams base;
  base.seed = std::strtoull(argv[2], nullptr, 10);
  base.sampleRate = std::strtod(argv[3], nullptr);
  const bool bLsl = std::strcmp(argv[4], "lsl") == 0;
  if (!bLsl && !protocol::ParseWaveform(argv[4], base.waveform)) return 2;
  const bool bText = std::strcmp(argv[5], "text") == 0;
  const unsigned long long nBlock = std::strtoull(argv[6], nullptr, 10);
  const long nChannels = std::strtol(argv[7], nullptr, 10);
  const double dPlaySeconds = argc > 8 ? std::strtod(argv[8], nullptr) : -1;

  std::vector<FileCheck> files = ListDumpFiles(dir);
  std::sort(files.begin(), files.end(),
            [](const FileCheck& a, const FileCheck& b) { return a.nId < b.nId; });

  const double t0 = bench::Seconds();
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  const unsigned nThreads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  for (unsigned t = 0; t < nThreads; ++t) {
    workers.emplace_back([&] {
      for (size_t i; (i = next++) < files.size();) {
        protocol::SignalParams params = base;
        params.channel = static_cast<uint32_t>(files[i].nId);
        CheckContent(params, bLsl, bText, files[i]);
      }
    });
  }
  for (std::thread& w : workers) w.join();

  std::vector<std::string> problems;
  if (static_cast<long>(files.size()) != nChannels) {
    problems.push_back(std::to_string(files.size()) + " files for " + std::to_string(nChannels) +
                       " channels");
  }
  unsigned long long nMin = ~0ull, nMax = 0, nTotal = 0;
  for (long id = 0; id < static_cast<long>(files.size()); ++id) {
    const FileCheck& file = files[static_cast<size_t>(id)];
    if (file.nId != id) {
      problems.push_back("no file, or two, for channel " + std::to_string(id));
      break;
    }
    if (!file.error.empty()) problems.push_back(file.path + ": " + file.error);
    if (nBlock && file.nSamples % nBlock != 0)
      problems.push_back(file.path + ": not a whole number of blocks");
    nMin = std::min(nMin, file.nSamples);
    nMax = std::max(nMax, file.nSamples);
    nTotal += file.nSamples;
  }
  if (files.empty()) nMin = 0;
  if (nMin != nMax) problems.push_back("the channels hold different numbers of samples");
  double dDue = -1;
  if (dPlaySeconds >= 0) {
    dDue = dPlaySeconds * base.sampleRate;
    if (std::fabs(static_cast<double>(nMax) - dDue) > static_cast<double>(nBlock))
      problems.push_back("the files hold " + std::to_string(nMax) + " samples, " +
                         std::to_string(static_cast<long long>(dDue)) + " were due");
  }
  for (const std::string& p : problems) std::fprintf(stderr, "bench_check: %s\n", p.c_str());
  bench::Result("check")
      .Add("files", static_cast<double>(files.size()))
      .Add("samples_per_file", static_cast<double>(nMax))
      .Add("samples_due", dDue)
      .Add("total_samples", static_cast<double>(nTotal))
      .Add("problems", static_cast<double>(problems.size()))
      .Add("check_seconds", bench::Seconds() - t0)
      .Print();
  return problems.empty() ? 0 : 1;
}
