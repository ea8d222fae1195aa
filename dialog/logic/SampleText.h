// SampleText.h: the text form of a dump file: one line per sample, "%e" with its default
// precision and a two-digit minimum exponent, each line ending in CR LF written out explicitly
// (the dump files are opened in binary mode, so the bytes are the same on every C runtime), or in
// LF alone in a file that was opened while Binary was selected.
//
//   0.5       5.000000e-01\r\n
//   -0.00012  -1.200000e-04\r\n
//   1e-300    1.000000e-300\r\n
//   -0.0      -0.000000e+00\r\n
//   +inf      inf\r\n
//   -inf      -inf\r\n
//   NaN       nan\r\n      (every NaN, whatever its sign bit or payload)
#pragma once

#include <cstddef>
#include <string>

namespace dumper {

// The longest line: "-1.000000e-308\r\n" is 16 characters.
constexpr std::size_t kMaxSampleLineChars = 16;

// How a line ends.
enum class LineEnd { kCrLf, kLf };

// Room that FormatSampleLines needs for count samples.
constexpr std::size_t SampleTextCapacity(std::size_t count) { return count * kMaxSampleLineChars; }

// Writes one sample's line at out, which must have room for kMaxSampleLineChars characters;
// returns the end of what was written. No terminator is written.
char* FormatSampleLine(char* out, double sample);

// Writes the lines of count samples at out, which must have room for SampleTextCapacity(count)
// characters; returns the end of what was written. No terminator is written.
char* FormatSampleLines(char* out, const double* samples, std::size_t count,
                        LineEnd lineEnd = LineEnd::kCrLf);

// Appends the lines of count samples to text, so that a block can go to its file with one write.
// Reusing the same string for every block keeps its capacity and costs no allocation.
void AppendSampleLines(std::string& text, const double* samples, std::size_t count);

}  // namespace dumper
