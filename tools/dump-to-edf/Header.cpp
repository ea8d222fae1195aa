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
  for (char ch : c.name.name) {
    const bool printable = ch >= 0x20 && ch < 0x7f;
    label += printable ? ch : '_';
    replaced |= !printable;
  }
  if (replaced) {
    notes << "note: " << ChannelText(c.name)
          << ": characters other than printable ASCII became '_' in its label\n";
  }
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

std::vector<Annotation> Annotations(const std::vector<Channel>& channels, const std::string& stamp,
                                    std::int64_t records) {
  std::vector<Annotation> list;
  if (stamp.empty()) {
    list.push_back({0, "Recording start (time unknown)"});
  } else {
    list.push_back({0, "Recording start " + stamp.substr(0, 4) + "-" + stamp.substr(4, 2) + "-" +
                           stamp.substr(6, 2) + " " + stamp.substr(9, 2) + ":" +
                           stamp.substr(11, 2) + ":" + stamp.substr(13, 2)});
  }
  // A channel ends early when its samples stop before the last data record: the rest of it is
  // its last sample repeated.
  for (const Channel& c : channels) {
    const std::uint64_t n = c.scan.samples;
    if (n < std::uint64_t(records - 1) * std::uint64_t(c.perRecord)) {
      const long long onset = static_cast<long long>(
          std::llround(double(n) * double(c.rate.den) * 10000.0 / double(c.rate.num)));
      list.push_back({onset, c.label + " ends"});
    }
  }
  return list;
}

void EdfCall(int result, const char* what) {
  if (result < 0) Fail(kExitOutput, std::string("the writer refused ") + what);
}

void SetHeader(int handle, const std::vector<Channel>& channels, const std::string& stamp,
               std::int64_t seconds, std::int64_t records, std::size_t annotations) {
  EdfCall(edf_set_datarecord_duration(handle, int(seconds * 100000)), "the record length");
  for (std::size_t i = 0; i < channels.size(); ++i) {
    const Channel& c = channels[i];
    const int s = int(i);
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
  if (stamp.empty()) {
    EdfCall(edf_set_startdatetime(handle, 1985, 1, 1, 0, 0, 0), "the start time");
  } else {
    auto num = [&](size_t at, size_t n) { return std::stoi(stamp.substr(at, n)); };
    EdfCall(edf_set_startdatetime(handle, num(0, 4), num(4, 2), num(6, 2), num(9, 2), num(11, 2),
                                  num(13, 2)),
            "the start time (a year outside 1985 to 2084)");
  }
  // Each record holds one annotation per annotation signal.
  const std::int64_t perRecord = (std::int64_t(annotations) + records - 1) / records;
  EdfCall(edf_set_number_of_annotation_signals(
              handle, int(std::clamp<std::int64_t>(perRecord, 1, kMaxAnnotationSignals))),
          "the annotation signals");
  EdfCall(edf_set_equipment(handle, "dump-to-edf"), "the equipment");
}

void CheckWrittenLimits(const std::string& path, const std::vector<Channel>& channels) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  std::string header(256, '\0');
  bool ok = f && std::fread(&header[0], 1, 256, f) == 256;
  const int signals = ok ? std::atoi(header.substr(252, 4).c_str()) : 0;
  std::string fields(std::size_t(signals) * 256, '\0');
  ok = ok && signals > 0 && std::fread(&fields[0], 1, fields.size(), f) == fields.size();
  if (f) std::fclose(f);
  if (!ok) Fail(kExitOutput, "cannot read back the header of " + path);
  // The fields of all signals follow one another: 16 label bytes each, 80 transducer, 8 unit,
  // 8 physical minimum, 8 physical maximum.
  auto field = [&](std::size_t before, std::size_t i) {
    return fields.substr(before * std::size_t(signals) + i * 8, 8);
  };
  for (std::size_t i = 0; i < channels.size(); ++i) {
    const Scaling& s = channels[i].scaling;
    const std::string lo = field(16 + 80 + 8, i), hi = field(16 + 80 + 8 + 8, i);
    if (std::strtod(lo.c_str(), nullptr) != s.physMin.value ||
        std::strtod(hi.c_str(), nullptr) != s.physMax.value) {
      Fail(kExitOutput, "the writer stated the physical range of " + ChannelText(channels[i].name) +
                            " as \"" + lo + "\" to \"" + hi + "\", not " + s.physMin.text + " to " +
                            s.physMax.text + " as its samples were scaled");
    }
  }
}

}  // namespace dump2edf
