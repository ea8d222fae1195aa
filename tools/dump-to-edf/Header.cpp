// Header.cpp: labels, ranges, units, the start and the annotations, as the header states them.
#include "tools/dump-to-edf/Header.h"

#include <edflib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <tuple>

namespace dump2edf {

namespace {

constexpr std::size_t kLabelChars = 16;

// The writer cuts the digits of a limit that do not fit rather than rounding them, and 109.9674
// is a little less as a double: a nudge away from zero, far below the last digit, keeps the text
// the limit was chosen as (CheckWrittenLimits makes sure).
double ForHeader(double limit) { return limit + limit * 1e-12; }

}  // namespace

std::string Label(Channel& c, std::ostream& notes) {
  std::string label;
  bool replaced = false;
  // Works byte by byte, so a character of two bytes in UTF-8 becomes two underscores. Bytes from
  // 0x80 up fail one of the two comparisons whether char is signed or not.
  for (char ch : c.name.name) {
    const bool printable = ch >= 0x20 && ch < 0x7f;
    label += printable ? ch : '_';
    replaced |= !printable;
  }
  if (replaced) {
    notes << "note: " << ChannelText(c.name)
          << ": characters other than printable ASCII became '_' in its label\n";
  }
  // Each byte is one printable character by now, so the cut cannot split a character.
  if (label.size() > kLabelChars) {
    notes << "note: " << ChannelText(c.name) << ": the label keeps " << kLabelChars
          << " characters: \"" << label.substr(0, kLabelChars) << "\" (\""
          << label.substr(kLabelChars) << "\" is cut)\n";
    label.resize(kLabelChars);
  }
  return label;
}

void ChooseChannelScaling(Channel& c, const ExportOptions& o, int bits) {
  double lo = c.scan.min, hi = c.scan.max;
  // A range given for this channel's id comes before the one given for all channels, and that
  // before the scanned minimum and maximum. c.unit must be set by now, since the scaling depends
  // on it.
  const auto one = o.ranges.find(c.name.id);
  if (one != o.ranges.end()) {
    std::tie(lo, hi) = one->second;
  } else if (o.range) {
    std::tie(lo, hi) = *o.range;
  }
  const auto scaling = ChooseScaling(lo, hi, c.unit, bits);
  if (!scaling) {
    std::ostringstream range;
    range << lo << " to " << hi;
    Fail(kExitBadInput, ChannelText(c.name) + ": its range " + range.str() + " " + c.unit +
                            " does not fit the header's 8-character fields; give its unit with "
                            "--unit " +
                            std::to_string(c.name.id) + "=UNIT and the samples in it");
  }
  c.scaling = *scaling;
}

StartTime StartOfStamp(const std::string& stamp) {
  StartTime t;
  if (stamp.empty()) return t;
  // Fields are taken by position, with the character at index 8 skipped: 20240305-140709 gives
  // 2024-03-05 14:07:09. A stamp of another shape would make stoi or substr throw, or give wrong
  // fields.
  auto num = [&](size_t at, size_t n) { return std::stoi(stamp.substr(at, n)); };
  t.known = true;
  t.year = num(0, 4);
  t.month = num(4, 2);
  t.day = num(6, 2);
  t.hour = num(9, 2);
  t.minute = num(11, 2);
  t.second = num(13, 2);
  return t;
}

StartTime StartOfClock(std::int64_t ns, int offsetMinutes) {
  // To units of 100 µs first, so that the seconds and their fraction agree.
  const std::int64_t tenths =
      (ns + std::int64_t(offsetMinutes) * 60'000'000'000 + 50'000) / 100'000;
  // The 50,000 ns added above round to the nearest unit: 1,234,567,890 ns become 12,346 units,
  // that is 1 s and a fraction of 2346.
  std::int64_t secs = tenths / 10'000, frac = tenths % 10'000;
  // Division truncates towards zero, so times before 1970 leave negative remainders, which are
  // borrowed from the next larger unit here and below: -1 unit ends as 23:59:59.9999 on
  // 1969-12-31.
  if (frac < 0) frac += 10'000, secs -= 1;
  std::int64_t days = secs / 86400, rest = secs % 86400;
  if (rest < 0) rest += 86400, days -= 1;
  // Days since 1970-01-01 to a civil date (proleptic Gregorian).
  const std::int64_t z = days + 719468;
  // Counts in eras of 400 years, 146,097 days each, with years that begin on 1 March, so that a
  // leap day falls at the end of its year. Day 0 gives z = 719468, era 4, doe 135080, yoe 369 and
  // doy 306.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0. For day 0, mp is 10, so the day is 1 and the month January;
  // January and February belong to the next civil year, hence 369 + 1600 + 1 = 1970.
  const std::int64_t mp = (5 * doy + 2) / 153;
  StartTime t;
  t.known = true;
  t.day = int(doy - (153 * mp + 2) / 5 + 1);
  t.month = int(mp < 10 ? mp + 3 : mp - 9);
  t.year = int(yoe + era * 400 + (t.month <= 2));
  t.hour = int(rest / 3600);
  t.minute = int(rest / 60 % 60);
  t.second = int(rest % 60);
  // From units of 100 µs to units of 100 ns: 2346 becomes 2,346,000.
  t.subsecond = int(frac * 1000);
  t.hasSubsecond = true;
  return t;
}

// Needs at least one record, because records - 1 is converted to unsigned below, and the channels'
// lengths and labels already set.
std::vector<Annotation> Annotations(const std::vector<Channel>& channels, const StartTime& start,
                                    std::int64_t records, std::int64_t seconds) {
  std::vector<Annotation> list;
  if (!start.known) {
    list.push_back({0, "Recording start (time unknown)"});
  } else {
    char text[64];
    std::snprintf(text, sizeof text, "Recording start %04d-%02d-%02d %02d:%02d:%02d", start.year,
                  start.month, start.day, start.hour, start.minute, start.second);
    std::string line = text;
    if (start.hasSubsecond) {
      // Cut to milliseconds, not rounded: 2,346,000 gives .234. Rounding could reach 1000 and no
      // longer fit the seconds printed before it.
      std::snprintf(text, sizeof text, ".%03d", start.subsecond / 10000);
      line += text;
    }
    list.push_back({0, line});
  }
  long long end = 0;
  for (const Channel& c : channels) {
    const long long onset = SamplesToOnset(c.length, c.rate);
    end = std::max(end, onset);
    // With 10 records of 250 samples, a channel shorter than 2250 gets its own end; one of 2300
    // stops inside the last record and does not.
    if (c.length < std::uint64_t(records - 1) * std::uint64_t(c.perRecord)) {
      list.push_back({onset, c.label + " ends"});
    }
  }
  // Onsets are in units of 100 µs, so 10 records of 1 s last 100,000; a longest channel ending at
  // 99,960 gets this line.
  if (end < records * seconds * 10000) list.push_back({end, "Recording ends"});
  return list;
}

void EdfCall(int result, const char* what) {
  if (result < 0) Fail(kExitOutput, std::string("the writer refused ") + what);
}

void SetHeader(int handle, const std::vector<Channel>& channels, const StartTime& start,
               std::int64_t seconds, std::int64_t records, std::size_t annotations) {
  // The library takes the record length in units of 10 µs.
  EdfCall(edf_set_datarecord_duration(handle, int(seconds * 100000)), "the record length");
  for (std::size_t i = 0; i < channels.size(); ++i) {
    const Channel& c = channels[i];
    const int s = int(i);
    // Despite its name, the call takes the samples per data record: 250 Hz in records of 2 s is
    // 500.
    EdfCall(edf_set_samplefrequency(handle, s, int(c.perRecord)), "a sample count");
    EdfCall(edf_set_physical_minimum(handle, s, ForHeader(c.scaling.physMin.value)),
            "a physical minimum");
    EdfCall(edf_set_physical_maximum(handle, s, ForHeader(c.scaling.physMax.value)),
            "a physical maximum");
    EdfCall(edf_set_digital_minimum(handle, s, c.scaling.digMin), "a digital minimum");
    EdfCall(edf_set_digital_maximum(handle, s, c.scaling.digMax), "a digital maximum");
    EdfCall(edf_set_label(handle, s, c.label.c_str()), "a label");
    EdfCall(edf_set_physical_dimension(handle, s, c.scaling.dimension.c_str()), "a unit");
  }
  // An unknown start passes StartTime's defaults, so the fields are valid dates in either case.
  EdfCall(edf_set_startdatetime(handle, start.year, start.month, start.day, start.hour,
                                start.minute, start.second),
          "the start time (a year outside 1985 to 2084)");
  if (start.hasSubsecond) {
    EdfCall(edf_set_subsecond_starttime(handle, start.subsecond), "the start's fraction");
  }
  // Each record holds one annotation per annotation signal.
  const std::int64_t perRecord = (std::int64_t(annotations) + records - 1) / records;
  // Rounded up: 130 annotations over 50 records need 3 signals. At least one is kept, and the cap
  // of kMaxAnnotationSignals bounds how many annotations the file has room for.
  EdfCall(edf_set_number_of_annotation_signals(
              handle, int(std::clamp<std::int64_t>(perRecord, 1, kMaxAnnotationSignals))),
          "the annotation signals");
  EdfCall(edf_set_equipment(handle, "dump-to-edf"), "the equipment");
}

// Reads the file again by its path, so the writer must have put the header on disk before this
// call.
void CheckWrittenLimits(const std::string& path, const std::vector<Channel>& channels) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  std::string header(256, '\0');
  bool ok = f && std::fread(&header[0], 1, 256, f) == 256;
  // The first 256 bytes describe the file and end with the number of signals in 4 characters; each
  // signal then adds 256 bytes of its own.
  const int signals = ok ? std::atoi(header.substr(252, 4).c_str()) : 0;
  std::string fields(std::size_t(signals) * 256, '\0');
  ok = ok && signals > 0 && std::fread(&fields[0], 1, fields.size(), f) == fields.size();
  if (f) std::fclose(f);
  if (!ok) Fail(kExitOutput, "cannot read back the header of " + path);
  // The fields of all signals follow one another: 16 label bytes each, 80 transducer, 8 unit,
  // 8 physical minimum, 8 physical maximum.
  auto field = [&](std::size_t before, std::size_t i) {
    // The number of signals in the file, annotation signals included, sets the stride, not
    // channels.size(). With 3 signals, the physical minimum of signal 1 lies at 104 * 3 + 8 = 320.
    return fields.substr(before * std::size_t(signals) + i * 8, 8);
  };
  for (std::size_t i = 0; i < channels.size(); ++i) {
    const Scaling& s = channels[i].scaling;
    const std::string lo = field(16 + 80 + 8, i), hi = field(16 + 80 + 8 + 8, i);
    // Compared exactly, without a tolerance: a limit cut from 109.9674 to 109.9673 would shift
    // every sample that a reader converts back. This relies on channel i being signal i, as
    // SetHeader numbers them.
    if (std::strtod(lo.c_str(), nullptr) != s.physMin.value ||
        std::strtod(hi.c_str(), nullptr) != s.physMax.value) {
      Fail(kExitOutput, "the writer stated the physical range of " + ChannelText(channels[i].name) +
                            " as \"" + lo + "\" to \"" + hi + "\", not " + s.physMin.text + " to " +
                            s.physMax.text + " as its samples were scaled");
    }
  }
}

}  // namespace dump2edf
