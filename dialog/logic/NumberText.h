// NumberText.h: the number conversions of the log lines and the dump file names, independent of
// the C runtime and of the locale (always a decimal point).
#pragma once

#include <cstdint>
#include <string>

namespace dumper {

// Appends "%d": the signed decimal, with a minus sign for negative values.
void AppendDecimal(std::string& text, std::int32_t value);

// Appends "%0.1f": fixed notation with exactly one digit after the point, correctly rounded from
// the double's exact value (250.04 gives 250.0, 0 gives 0.0, -0.0 gives -0.0); "inf", "-inf" and
// "nan" for values that are not finite.
void AppendFixed1(std::string& text, double value);

// Appends "%08x": the 32 bits as eight lower-case hexadecimal digits, zero-padded.
void AppendHex8(std::string& text, std::uint32_t value);

}  // namespace dumper
