// bench_files: what writing the dump files costs, apart from everything else in the data path.
//
//   bench_files DIR [MEGABYTES per variant, default 1024] [BLOCK_BYTES, default 2400] [dump]
//
// Writes the same bytes, block after block in the order a flood of 100 channels brings them, into
// 100 files in DIR in several ways (and the same blocks into one file), and once into a single
// file in 2 MiB writes (what the baseline receiver does). The dump files' own way is the first
// variant: fopen "ab" with a 64 KiB stream buffer and one fwrite per block; with "dump" only that
// one is run (the text form's block size). Prints one "result files ..." line with MB/s of each
// variant (the best of two runs) and removes the files.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench/BenchCommon.h"

namespace {

constexpr int kFiles = 100;
constexpr size_t kBigWrite = 2 * 1024 * 1024;

struct Variant {
  const char* pszName;
  const char* pszMode;  // fopen mode
  size_t cbBuffer;      // stream buffer
  int nFiles;           // the blocks go round robin to this many files
};

std::string FilePath(const std::string& dir, int i) {
  return dir + "\\bench_files_" + std::to_string(i) + ".bin";
}

void RemoveFiles(const std::string& dir) {
  for (int i = 0; i <= kFiles; ++i) DeleteFileA(FilePath(dir, i).c_str());
}

// Seconds to write nBytes to the 100 files, one block after another, round robin.
double WriteStreams(const std::string& dir, const Variant& v, const std::vector<char>& data,
                    size_t cbBlock, size_t nBytes) {
  std::vector<FILE*> files(static_cast<size_t>(v.nFiles));
  for (int i = 0; i < v.nFiles; ++i) {
    files[i] = std::fopen(FilePath(dir, i).c_str(), v.pszMode);
    if (!files[i]) return -1;
    if (v.cbBuffer) setvbuf(files[i], nullptr, _IOFBF, v.cbBuffer);
  }
  const double t0 = bench::Seconds();
  size_t nBlock = 0;
  for (size_t done = 0; done < nBytes; done += cbBlock, ++nBlock) {
    std::fwrite(&data[(nBlock * cbBlock) % (data.size() - cbBlock)], 1, cbBlock,
                files[nBlock % files.size()]);
  }
  for (FILE* f : files) std::fclose(f);
  return bench::Seconds() - t0;
}

double WriteHandles(const std::string& dir, const std::vector<char>& data, size_t cbBlock,
                    size_t nBytes) {
  std::vector<HANDLE> files(kFiles);
  for (int i = 0; i < kFiles; ++i) {
    files[i] = CreateFileA(FilePath(dir, i).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (files[i] == INVALID_HANDLE_VALUE) return -1;
  }
  const double t0 = bench::Seconds();
  size_t nBlock = 0;
  for (size_t done = 0; done < nBytes; done += cbBlock, ++nBlock) {
    DWORD cbWritten = 0;
    WriteFile(files[nBlock % kFiles], &data[(nBlock * cbBlock) % (data.size() - cbBlock)],
              static_cast<DWORD>(cbBlock), &cbWritten, nullptr);
  }
  for (HANDLE h : files) CloseHandle(h);
  return bench::Seconds() - t0;
}

double WriteOneFile(const std::string& dir, const std::vector<char>& data, size_t nBytes) {
  FILE* pFile = std::fopen(FilePath(dir, kFiles).c_str(), "wb");
  if (!pFile) return -1;
  setvbuf(pFile, nullptr, _IOFBF, 64 * 1024);
  const double t0 = bench::Seconds();
  for (size_t done = 0; done < nBytes; done += kBigWrite)
    std::fwrite(data.data(), 1, kBigWrite, pFile);
  std::fclose(pFile);
  return bench::Seconds() - t0;
}

double Best(const std::function<double()>& run) {
  double best = 1e30;
  for (int i = 0; i < 2; ++i) {
    const double t = run();
    if (t < 0) return -1;
    if (t < best) best = t;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_files DIR [MEGABYTES] [BLOCK_BYTES]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const size_t nBytes = static_cast<size_t>((argc > 2 ? std::atof(argv[2]) : 1024) * 1e6);
  const size_t cbBlock = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 2400;
  const bool bDumpOnly = argc > 4 && std::string(argv[4]) == "dump";
  std::vector<char> data(kBigWrite + cbBlock);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131);

  const Variant variants[] = {
      {"ab_64k", "ab", 64 * 1024, kFiles},  {"wb_64k", "wb", 64 * 1024, kFiles},
      {"ab_16k", "ab", 16 * 1024, kFiles},  {"ab_256k", "ab", 256 * 1024, kFiles},
      {"ab_64k_1file", "ab", 64 * 1024, 1},
  };
  bench::Result r("files");
  r.Add("block_bytes", static_cast<double>(cbBlock));
  for (const Variant& v : variants) {
    const double t = Best([&] { return WriteStreams(dir, v, data, cbBlock, nBytes); });
    r.Add((std::string(v.pszName) + "_mb_per_s").c_str(), t > 0 ? nBytes / t / 1e6 : -1);
    RemoveFiles(dir);
    if (bDumpOnly) {
      r.Print();
      return 0;
    }
  }
  const double tHandles = Best([&] { return WriteHandles(dir, data, cbBlock, nBytes); });
  r.Add("writefile_per_block_mb_per_s", tHandles > 0 ? nBytes / tHandles / 1e6 : -1);
  RemoveFiles(dir);
  const double tOne = Best([&] { return WriteOneFile(dir, data, nBytes); });
  r.Add("one_file_2m_mb_per_s", tOne > 0 ? nBytes / tOne / 1e6 : -1);
  RemoveFiles(dir);
  r.Print();
  return 0;
}
