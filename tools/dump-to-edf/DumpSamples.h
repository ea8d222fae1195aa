// DumpSamples.h: the two forms of a dump file's content, told apart per file, and decoded.
//
// Text form: one line per sample, "%e" with six decimals and a two- or three-digit exponent, or
// inf, -inf, nan; each line ends in LF or CR LF. Binary form: raw little-endian doubles.
// A format switch during a recording leaves a file with both forms; such a file is never
// guessed at: the scan reports the byte offset where the form changes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace dump2edf {

enum class Form { Text, Binary };

struct ScanResult {
  enum Kind {
    kText,       // every byte belongs to a whole text line
    kBinary,     // whole doubles, no text line among them
    kEmpty,      // no bytes at all
    kMixed,      // the form changes at offset
    kCutLine,    // text whose last line, from offset on, has no line end
    kCutSample,  // doubles whose last one, from offset on, has fewer than 8 bytes
  } kind = kEmpty;
  std::uint64_t offset = 0;   // for kMixed, kCutLine and kCutSample
  std::uint64_t samples = 0;  // whole samples before any fault
  double min = 0, max = 0;    // of the finite samples (both 0 when there are none)
  // The first sample that is infinite or not a number, or UINT64_MAX when there is none.
  std::uint64_t firstNonFinite = UINT64_MAX;
};

// Reads the whole content once: its form, its faults, its sample count and range. A file is text
// when it begins with a text line, binary otherwise. When scanned is given, the bytes read are
// added to it as the scan goes (for a progress report from another thread).
ScanResult ScanDumpContent(const char* data, std::size_t size,
                           std::atomic<std::uint64_t>* scanned = nullptr);

// One text line at p (before end): stores its value and returns the length of the line with its
// line end, or 0 when no whole text line begins at p.
std::size_t ParseTextLine(const char* p, const char* end, double* value);

// Decodes up to count samples from the content, starting at byte offset `at` (advanced past
// them), into out; returns how many were decoded. The content must have been scanned as kText or
// kBinary.
std::size_t DecodeSamples(Form form, const char* data, std::size_t size, std::size_t& at,
                          double* out, std::size_t count);

}  // namespace dump2edf
