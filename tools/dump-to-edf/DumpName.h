// DumpName.h: what a dump file's name says (id, channel name, rate, connection stamp), and exact
// sample rates as fractions.
//
// A dump file is named   ,<id>-<name>-<rate>-<stamp>.txt   for instance
// ,3-EEG-1-256.0-20261222_140312.txt The name may hold '-', so the rate and the stamp are taken
// from the right and the id from the left; what lies between is the name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dump2edf {

// A sample rate as a reduced fraction num / den (both positive).
struct Rate {
  std::int64_t num = 0;
  std::int64_t den = 1;
  double Value() const { return double(num) / double(den); }
  std::string Text() const;  // "256", "0.5" or "100/3"
};

bool operator==(const Rate& a, const Rate& b);

struct DumpName {
  int id = 0;
  std::string name;      // the channel's name as the server gave it (may be empty)
  std::string rateText;  // as in the file name, one decimal: "256.0"
  Rate rate;             // what rateText says; 0 / 1 for "0.0", a rate below 0.05 Hz
  // Names keep one decimal: x.0 and x.5 are taken as exact; any other decimal may stand for a
  // rate that was rounded (33.3 for 100/3), so the rate needs to be given; as for "0.0".
  bool rateExact = false;
  std::string stamp;  // "YYYYMMDD_HHMMSS", or empty for a file made before any connection
};

// The parts of a file name (no directory), or nothing with why set to the reason.
std::optional<DumpName> ParseDumpFileName(std::string_view fileName, std::string* why);

// A rate given by the user: "256", "0.5", "33.33", "100/3". Nothing when it is not a positive
// number of that form.
std::optional<Rate> ParseExactRate(std::string_view text);

// The exact rate that a double stands for: the fraction of the smallest denominator up to
// maxDen within a billionth of it (33.333333333333336 as 100/3). Nothing for no such fraction.
std::optional<Rate> RateOfValue(double rate, std::int64_t maxDen);

// True for a well-formed connection stamp, a valid calendar date and time included.
bool IsConnectStamp(std::string_view stamp);

}  // namespace dump2edf
