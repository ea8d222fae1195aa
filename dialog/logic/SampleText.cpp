#include "dialog/logic/SampleText.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace dumper {

namespace {

char* AppendLineEnd(char* out) {
  out[0] = '\r';
  out[1] = '\n';
  return out + 2;
}

char* FormatNotFinite(char* out, double sample) {
  // One spelling for every NaN: the sign bit and payload of a NaN carry no meaning here.
  const char* word = std::isnan(sample) ? "nan" : (sample < 0 ? "-inf" : "inf");
  const std::size_t length = std::strlen(word);
  std::memcpy(out, word, length);
  return out + length;
}

}  // namespace

char* FormatSampleLine(char* out, double sample) {
  char* end;
  if (std::isfinite(sample)) {
    // Scientific with precision 6 is exactly C's %e with a two-digit minimum exponent.
    end =
        std::to_chars(out, out + kMaxSampleLineChars - 2, sample, std::chars_format::scientific, 6)
            .ptr;
  } else {
    end = FormatNotFinite(out, sample);
  }
  return AppendLineEnd(end);
}

char* FormatSampleLines(char* out, const double* samples, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out = FormatSampleLine(out, samples[i]);
  return out;
}

void AppendSampleLines(std::string& text, const double* samples, std::size_t count) {
  const std::size_t start = text.size();
  text.resize(start + SampleTextCapacity(count));
  char* const begin = &text[0] + start;
  char* const end = FormatSampleLines(begin, samples, count);
  text.resize(start + static_cast<std::size_t>(end - begin));
}

}  // namespace dumper
