// FirstPass.cpp: scanning the dump files before anything is written.
#include "tools/dump-to-edf/FirstPass.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace dump2edf {

namespace {

// hardware_concurrency may return 0 when the count is unknown; without the floor of 1, ScanAll
// would start no thread and wait without end.
std::size_t Processors() { return std::max(1u, std::thread::hardware_concurrency()); }

// The path as one word of a POSIX shell, so that a command naming it can be pasted as it is.
std::string ShellQuoted(const std::string& path) {
  std::string quoted = "'";
  // Between single quotes a shell takes each character as it stands except the quote itself, so a
  // quote closes the word, adds an escaped one and opens it again: it's becomes 'it'\''s'.
  for (char ch : path) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return quoted + "'";
}

}  // namespace

// Needs c.path and a nonzero c.perRecord, the divisor below.
void Open(Channel& c, std::size_t& populateBudget) {
  c.file = std::make_unique<MappedFile>(c.path);
  const char* data = c.file->data();
  const std::size_t size = c.file->size();
  double first;
  // A return of 0 means that the file does not begin with a text line, so its size divided by 8 is
  // its sample count. Text lines vary in length; Judge checks their count once they are scanned.
  if (size > 0 && ParseTextLine(data, data + size, &first) == 0) {
    // Rounded up, since a partly filled record is still a whole one in the file: 8008 bytes are
    // 1001 samples, and at 250 per record (1001 + 249) / 250 gives 5.
    const std::uint64_t records = (size / 8 + c.perRecord - 1) / c.perRecord;
    if (records > std::uint64_t(kMaxRecords)) {
      Fail(kExitBadInput, c.path + ": " + std::to_string(size / 8) + " samples at " +
                              c.rate.Text() + " Hz need " + std::to_string(records) +
                              " data records, more than the " + std::to_string(kMaxRecords) +
                              " one file can hold");
    }
  }
  // Comes after the check, so that a file refused by its size uses up neither time nor budget.
  c.file->Populate(populateBudget);
}

// Needs every channel's file open. With no channels no thread starts, and the wait ends at once
// because 0 of 0 are finished.
void ScanAll(std::vector<Channel>& channels, unsigned long long total,
             const ProgressReport& progress) {
  std::atomic<std::uint64_t> scanned{0};
  std::atomic<std::size_t> next{0}, finished{0};
  std::mutex mutex;
  std::condition_variable allDone;
  auto work = [&] {
    // fetch_add hands each index to one worker alone, so c.scan is written without a lock, and a
    // thread done with a short file goes on to the next one.
    for (std::size_t i; (i = next.fetch_add(1)) < channels.size();) {
      Channel& c = channels[i];
      c.scan = ScanDumpContent(c.file->data(), c.file->size(), &scanned);
      // Counting under the mutex keeps the last increment from falling between the waiter's test
      // and its sleep, where the notification would be lost.
      std::lock_guard<std::mutex> lock(mutex);
      if (++finished == channels.size()) allDone.notify_one();
    }
  };
  const std::size_t threads = std::min<std::size_t>(channels.size(), Processors());
  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < threads; ++t) workers.emplace_back(work);
  {
    std::unique_lock<std::mutex> lock(mutex);
    // Wakes every 200 ms to report even when no file has finished. progress runs on the calling
    // thread with the mutex held, so a worker finishing just then waits for it to return.
    while (!allDone.wait_for(lock, std::chrono::milliseconds(200),
                             [&] { return finished == channels.size(); })) {
      if (progress) progress(scanned.load(), total);
    }
  }
  // The workers use this function's locals by reference, so they have to end before it returns.
  for (std::thread& w : workers) w.join();
  // The loop may end without a report since the last bytes were scanned; this one shows the final
  // count.
  if (progress) progress(scanned.load(), total);
}

// Needs the result of ScanAll. The refusing cases have no break because Fail does not return.
void Judge(Channel& c) {
  const ScanResult& s = c.scan;
  switch (s.kind) {
    case ScanResult::kText:
      c.form = Form::Text;
      break;
    case ScanResult::kBinary:
      c.form = Form::Binary;
      break;
    case ScanResult::kEmpty:
      Fail(kExitBadInput, c.path +
                              ": the file is empty (the channel got no samples); leave it out "
                              "by listing the other files after --files");
    case ScanResult::kMixed: {
      double first;
      // The scan result says where the form changes but not in which direction; parsing the start
      // of the file again tells which form came first.
      const bool textFirst =
          ParseTextLine(c.file->data(), c.file->data() + c.file->size(), &first) > 0;
      Fail(kExitBadInput, c.path +
                              ": the file holds both forms (the format was switched while "
                              "recording): the form changes at sample " +
                              std::to_string(s.samples) + " (counting from 0), byte " +
                              std::to_string(s.offset) +
                              (textFirst ? ", from text lines to raw doubles (or other bytes)"
                                         : ", from raw doubles to text lines"));
    }
    case ScanResult::kCutLine:
      // The offset serves as the new size for truncate, so it is also the length of the part worth
      // keeping.
      Fail(kExitBadInput,
           c.path + ": the file is cut inside a line at byte " + std::to_string(s.offset) +
               "; drop the partial line with: truncate -s " + std::to_string(s.offset) + " " +
               ShellQuoted(c.path) + " (unless the dumper is still writing it)");
    case ScanResult::kCutSample:
      Fail(kExitBadInput, c.path + ": the file is cut inside a sample at byte " +
                              std::to_string(s.offset) +
                              " (its size is not a multiple of 8); drop "
                              "the partial sample with: truncate -s " +
                              std::to_string(s.offset) + " " + ShellQuoted(c.path) +
                              " (unless the dumper is still writing it)");
  }
  // UINT64_MAX stands for no such sample.
  if (s.firstNonFinite != UINT64_MAX) {
    Fail(kExitBadInput, c.path + ": sample " + std::to_string(s.firstNonFinite) +
                            " (counting from 0) is infinite or not a number, which the file "
                            "format cannot hold");
  }
  // The bound that Open applies to raw doubles by size, now with the scanned count, so that it
  // holds for text files too.
  const std::uint64_t records = (s.samples + c.perRecord - 1) / c.perRecord;
  if (records > std::uint64_t(kMaxRecords)) {
    Fail(kExitBadInput, c.path + ": " + std::to_string(s.samples) + " samples need " +
                            std::to_string(records) + " data records, more than the " +
                            std::to_string(kMaxRecords) + " one file can hold");
  }
}

double FirstSample(const Channel& c) {
  double first = 0;
  // A local position, so that c.at, which belongs to the second pass, stays untouched.
  std::size_t at = 0;
  DecodeSamples(c.form, c.file->data(), c.file->size(), at, &first, 1);
  return first;
}

}  // namespace dump2edf
