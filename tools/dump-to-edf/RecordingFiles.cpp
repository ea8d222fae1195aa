// RecordingFiles.cpp: finding one recording's dump files, and checking their names and rates.
#include "tools/dump-to-edf/RecordingFiles.h"

#include "tools/dump-to-edf/FromRecord.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <utility>

namespace fs = std::filesystem;

namespace dump2edf {

namespace {

std::string FileName(const std::string& path) { return fs::path(path).filename().string(); }

}  // namespace

// Listed files are taken in the order given and must all carry one stamp. Otherwise the directory
// is searched, and the stamp asked for, or else the last in sort order, picks the files. Both ways
// end with parsed names and with stamp set; rates and units are still open until CheckChannels.
std::vector<Channel> FilesOfRecording(const ExportOptions& o, std::string& stamp) {
  std::vector<Channel> channels;
  auto add = [&](const std::string& path, DumpName name) {
    Channel c;
    c.path = path;
    c.name = std::move(name);
    channels.push_back(std::move(c));
  };

  if (!o.files.empty()) {
    for (const std::string& path : o.files) {
      std::string why;
      auto name = ParseDumpFileName(FileName(path), &why);
      if (!name) Fail(kExitBadInput, path + ": not a dump file name (" + why + ")");
      // The addresses tell the first file of the list from the rest. It has no stamp to agree
      // with, so it sets the one that the others must match, whatever stamp held before the call.
      if (&path != &o.files.front() && name->stamp != stamp) {
        Fail(kExitBadInput, path + " belongs to another recording (stamp \"" + name->stamp +
                                "\", not \"" + stamp + "\")");
      }
      stamp = name->stamp;
      add(path, std::move(*name));
    }
    return channels;
  }

  std::error_code ec;
  if (!fs::is_directory(o.directory, ec)) Fail(kExitNotFound, "no such directory: " + o.directory);
  // Every dump-like name: a comma first, .txt last. Those of the chosen stamp must all parse.
  std::vector<std::pair<std::string, std::optional<DumpName>>> found;
  std::vector<std::string> stamps;
  for (const auto& entry : fs::directory_iterator(o.directory, ec)) {
    const std::string file = entry.path().filename().string();
    // The length is tested first: a shorter name would make size() - 4 wrap around or leave no
    // room for both the comma and ".txt".
    if (file.size() < 5 || file[0] != ',' || file.substr(file.size() - 4) != ".txt") continue;
    auto name = ParseDumpFileName(file, nullptr);
    if (name) stamps.push_back(name->stamp);
    // A name that does not parse is kept too, with an empty optional. It offers no stamp to choose
    // from, but it must be refused later if it ends like the chosen recording's files.
    found.emplace_back(entry.path().string(), std::move(name));
  }
  if (ec) Fail(kExitNotFound, "cannot list " + o.directory + ": " + ec.message());
  std::sort(stamps.begin(), stamps.end());
  // unique drops only equal neighbours, so the sort has to come first. The binary search and the
  // choice of the last stamp below rely on that order too.
  stamps.erase(std::unique(stamps.begin(), stamps.end()), stamps.end());
  if (stamps.empty()) Fail(kExitNotFound, "no dump files in " + o.directory);
  if (o.stamp) {
    stamp = *o.stamp;
    if (!std::binary_search(stamps.begin(), stamps.end(), stamp)) {
      std::string list;
      for (const auto& s : stamps) list += (list.empty() ? "" : ", ") + (s.empty() ? "(none)" : s);
      Fail(kExitNotFound, "no recording with stamp \"" + stamp + "\" in " + o.directory +
                              " (recordings there: " + list + ")");
    }
  } else {
    stamp = stamps.back();  // stamps sort as the times they are
  }
  const std::string suffix = "-" + stamp + ".txt";
  // A directory is listed in no fixed order. Sorting by path gives the same channel order, and the
  // same file named in a failure, on every run.
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [path, name] : found) {
    const std::string file = FileName(path);
    // The ending is compared as text because a name that failed to parse has no stamp to compare.
    // Such names of other recordings are passed over here and stop nothing.
    if (file.size() < suffix.size() || file.substr(file.size() - suffix.size()) != suffix) continue;
    if (!name) {
      std::string why;
      // The search above kept no reason, so the name is parsed once more just to get it.
      ParseDumpFileName(file, &why);
      Fail(kExitBadInput, path + ": not a dump file name (" + why + ")");
    }
    // The ending alone can also fit a longer stamp that finishes the same way, so the parsed stamp
    // decides.
    if (name->stamp == stamp) add(path, std::move(*name));
  }
  return channels;
}

std::string DirectoryOf(const ExportOptions& o, const std::vector<Channel>& channels) {
  // With listed files the first one speaks for all, so channels must not be empty then. A bare
  // file name gives an empty string.
  return o.files.empty() ? o.directory : fs::path(channels.front().path).parent_path().string();
}

void CheckChannels(std::vector<Channel>& channels, const ExportOptions& o,
                   const SessionRecord* record, std::ostream& notes) {
  // The check below compares neighbours only, so it finds two files of one id only after this
  // sort.
  std::sort(channels.begin(), channels.end(),
            [](const Channel& a, const Channel& b) { return a.name.id < b.name.id; });
  for (size_t i = 1; i < channels.size(); ++i) {
    if (channels[i].name.id == channels[i - 1].name.id) {
      Fail(kExitBadInput, "two files for channel " + std::to_string(channels[i].name.id) + ": " +
                              channels[i - 1].path + " and " + channels[i].path +
                              "; list the files to convert after --files");
    }
  }
  for (Channel& c : channels) {
    const RecordFile* recorded = RecordOf(record, c);
    const auto given = o.rates.find(c.name.id);
    std::optional<Rate> fromRecord;
    // The record is asked only when no --rate settles the channel, so nothing is noted about a
    // rate that would not be used.
    if (given == o.rates.end() && recorded) fromRecord = RecordRate(*recorded, c.name, notes);
    if (given != o.rates.end()) {
      c.rate = given->second;
    } else if (fromRecord) {
      c.rate = *fromRecord;
    } else if (c.name.rateExact) {
      // The name's rate comes last and counts only when it is exact. A rounded one is refused
      // below, since 33.3 could stand for 100/3.
      c.rate = c.name.rate;
    } else if (c.name.rate.num == 0) {
      Fail(kExitBadInput, ChannelText(c.name) +
                              ": its rate is below 0.05 Hz, which the file name keeps as 0.0, so "
                              "its exact rate is not known; give it with --rate " +
                              std::to_string(c.name.id) + "=RATE (for instance --rate " +
                              std::to_string(c.name.id) + "=0.01 or a fraction such as 1/30)");
    } else {
      Fail(kExitBadInput,
           ChannelText(c.name) + ": its rate " + c.name.rateText +
               " is rounded to one decimal in the file name, so its exact rate is not known; "
               "give it with --rate " +
               std::to_string(c.name.id) + "=RATE (for instance --rate " +
               std::to_string(c.name.id) + "=" + c.name.rateText + " or a fraction such as 100/3)");
    }
    // A unit given for the channel, then one given for all, then the record's, then volts.
    const auto unit = o.units.find(c.name.id);
    std::optional<std::string> fromRecordUnit;
    // As with the rate, the record is asked only when neither the channel's own unit nor the
    // common one was given.
    if (unit == o.units.end() && !o.unit && recorded) {
      fromRecordUnit = RecordUnit(*recorded, c.name, notes);
    }
    c.unit = unit != o.units.end() ? unit->second : o.unit ? *o.unit : fromRecordUnit.value_or("V");
  }
  for (const auto& [id, rate] : o.rates) {
    // A --rate for an id that no channel has is a usage error, so a mistyped id does not pass
    // unnoticed. This runs after the loop, so a channel without a known rate is reported first.
    if (std::none_of(channels.begin(), channels.end(),
                     [id = id](const Channel& c) { return c.name.id == id; })) {
      Fail(kExitUsage, "--rate " + std::to_string(id) + "=...: the recording has no channel " +
                           std::to_string(id));
    }
  }
}

}  // namespace dump2edf
