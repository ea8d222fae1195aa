// LslStreamDescription.h: what the server knows of one LSL stream and what it makes of it, free of
// liblsl so that it is tested natively.
//
//   StreamDescription  the fields of a stream's info that the server uses
//   Classify           channels, events or refused (with the reason)
//   StreamKeys         the stream's identity and the key of its stable ids
//   ChannelNames       one name per channel: its label, or the stream's name and number
//   MarkerText         the text of a marker sample as an event's text
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/lsl/LslApi.h"

namespace server::lsl {

// Channels of one stream the server serves at most (as --channels).
constexpr int32_t kMaxStreamChannels = 1000;

struct StreamDescription {
  std::string name, type, sourceId, uid, hostname;
  int32_t channelCount = 0;
  LslFormat format = LslFormat::Undefined;
  double nominalRate = 0;           // 0: irregular
  std::vector<std::string> labels;  // desc/channels/channel/label, one per channel or none
  std::vector<std::string> units;   // desc/channels/channel/unit, likewise
};

enum class StreamUse { Channels, Events, Refused };

struct Classification {
  StreamUse use = StreamUse::Refused;
  std::string reason;  // why it is refused
};

// A numeric stream of regular rate becomes channels; a stream of strings or of irregular rate
// becomes events; the rest (and any stream of more than kMaxStreamChannels) is refused.
Classification Classify(const StreamDescription& d);

struct StreamKeys {
  // Tells streams apart while served: a stream that liblsl recovers under a new uid (its outlet
  // restarted with the same source id, name, type, channel count and format) is the same stream.
  std::string identity;
  // What the stream's ids are kept for: the same as the identity with a source id; without one,
  // name, type, host, channel count and format.
  std::string ids;
};
StreamKeys KeysOf(const StreamDescription& d);

// The channel names of a stream: each channel's label when the description gives one, else
// "NAME N" (N from 1). Cut at kMaxNameLength bytes (at a character's start).
std::vector<std::string> ChannelNames(const StreamDescription& d);

// Each channel's unit from the description, or "" (cut and checked as ChannelNames).
std::vector<std::string> ChannelUnits(const StreamDescription& d);

// An event's text from the values of one marker sample: the strings joined by ", ". Control
// characters become spaces, bytes that are not UTF-8 become '?', and the text is cut at
// `maxBytes` at a character's start.
std::string MarkerText(const std::vector<std::string>& values, size_t maxBytes);

// Makes any text fit for an event or unit: as MarkerText with one value.
std::string CleanText(const std::string& text, size_t maxBytes);

// "double", "float", ... for the log.
const char* FormatName(LslFormat f);

}  // namespace server::lsl
