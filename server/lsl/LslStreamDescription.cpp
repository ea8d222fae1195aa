#include "server/lsl/LslStreamDescription.h"

#include <cmath>

#include "protocol/NameRules.h"
#include "protocol/Protocol.h"

namespace server::lsl {
namespace {

using namespace std::string_literals;

std::string Field(const std::vector<std::string>& values, size_t i) {
  return i < values.size() ? values[i] : std::string();
}

}  // namespace

const char* FormatName(LslFormat f) {
  switch (f) {
    case LslFormat::Float32:
      return "float";
    case LslFormat::Double64:
      return "double";
    case LslFormat::String:
      return "string";
    case LslFormat::Int32:
      return "int32";
    case LslFormat::Int16:
      return "int16";
    case LslFormat::Int8:
      return "int8";
    case LslFormat::Int64:
      return "int64";
    case LslFormat::Undefined:
      break;
  }
  return "undefined";
}

Classification Classify(const StreamDescription& d) {
  const auto f = static_cast<int32_t>(d.format);
  if (f < static_cast<int32_t>(LslFormat::Float32) || f > static_cast<int32_t>(LslFormat::Int64))
    return {StreamUse::Refused, "channel format " + std::to_string(f) + " is not supported"};
  if (d.format == LslFormat::Int64)
    return {StreamUse::Refused,
            "64-bit integer samples are not supported: not every one fits a double exactly"};
  if (d.channelCount < 1) return {StreamUse::Refused, "the stream has no channels"};
  if (!std::isfinite(d.nominalRate) || d.nominalRate < 0)
    return {StreamUse::Refused, "its nominal rate is not a rate"};
  if (d.channelCount > kMaxStreamChannels)
    return {StreamUse::Refused, std::to_string(d.channelCount) + " channels, more than the " +
                                    std::to_string(kMaxStreamChannels) +
                                    " the server serves of one stream"};
  if (d.format == LslFormat::String || d.nominalRate == 0) return {StreamUse::Events, ""};
  return {StreamUse::Channels, ""};
}

StreamKeys KeysOf(const StreamDescription& d) {
  // Fields are separated by a byte that none of them holds (liblsl's XML carries no NUL).
  const std::string shape =
      d.name + '\0' + d.type + '\0' + std::to_string(d.channelCount) + '\0' + FormatName(d.format);
  if (!d.sourceId.empty()) {
    const std::string key = "source\0"s + d.sourceId + '\0' + shape;
    return {key, key};
  }
  return {"uid\0"s + d.uid, "host\0"s + d.hostname + '\0' + shape};
}

std::vector<std::string> ChannelNames(const StreamDescription& d) {
  std::vector<std::string> names;
  for (int32_t i = 0; i < d.channelCount; ++i) {
    std::string label = Field(d.labels, size_t(i));
    if (label.empty()) label = d.name + " " + std::to_string(i + 1);
    names.push_back(std::string(protocol::CutAtCharacter(label, protocol::kMaxNameLength)));
  }
  return names;
}

std::vector<std::string> ChannelUnits(const StreamDescription& d) {
  std::vector<std::string> units;
  for (int32_t i = 0; i < d.channelCount; ++i)
    units.push_back(CleanText(Field(d.units, size_t(i)), protocol::kMaxNameLength));
  return units;
}

std::string CleanText(const std::string& text, size_t maxBytes) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const size_t n = protocol::Utf8SequenceLength(std::string_view(text).substr(i));
    const auto b = static_cast<unsigned char>(text[i]);
    if (n == 0)
      out += '?';
    else if (b < 32 || b == 127)
      out += ' ';
    else
      out.append(text, i, n);
    i += n == 0 ? 1 : n;
  }
  return std::string(protocol::CutAtCharacter(out, maxBytes));
}

std::string MarkerText(const std::vector<std::string>& values, size_t maxBytes) {
  std::string joined;
  for (size_t i = 0; i < values.size(); ++i) joined += (i ? ", " : "") + values[i];
  return CleanText(joined, maxBytes);
}

}  // namespace server::lsl
