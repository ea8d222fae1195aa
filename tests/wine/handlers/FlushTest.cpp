// The dump files' buffering under Wine: blocks collect in a large buffer, and every file reaches
// the disk at least once a second, also when no timer tick comes and when the process is killed.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dialog/logic/SampleText.h"
#include "tests/wine/handlers/HandlerFixture.h"
#include "tests/wine/handlers/KillChild.h"

namespace {

std::vector<double> Ramp(size_t nCount) {
  std::vector<double> samples(nCount);
  for (size_t i = 0; i < nCount; ++i) samples[i] = static_cast<double>(i);
  return samples;
}

}  // namespace

TEST(DumpFileFlush, BlocksWaitInTheBufferAndReachTheDiskWithinASecond) {
  ScratchDir dir;
  const std::string path = dir.File(",1-Slow-1.0-.txt");
  const std::vector<double> block = Ramp(100);
  HandlerFixture f;
  f.Run({[&](DialogHarness& h) {
    f.SetOutputDir(dir.Path());
    h.Click(IDC_FORMAT_BINARY);
    f.Sink()->OnChannelAdded(1, 1, "Slow", 1.0);
    for (int i = 0; i < 75; ++i) f.Data(1, block);  // 60,000 bytes
    EXPECT_EQ(FileSizeOnDisk(path), 0);             // no flush per block
    const DWORD dwStart = GetTickCount();
    while (FileSizeOnDisk(path) < 60000 && GetTickCount() - dwStart < 3000) PumpFor(h, 20);
    EXPECT_EQ(FileSizeOnDisk(path), 60000);
    EXPECT_LE(GetTickCount() - dwStart, 1500u);
  }});
}

// A stream of blocks can keep the message queue busy, and timer ticks wait for an empty queue:
// the data path flushes by itself once the oldest unflushed block is a second old.
TEST(DumpFileFlush, AFileIsFlushedAlsoWhenNoTimerTickComes) {
  ScratchDir dir;
  const std::string path = dir.File(",2-Busy-1.0-.txt");
  HandlerFixture f;
  f.Run({[&](DialogHarness&) {
    f.SetOutputDir(dir.Path());
    f.Sink()->OnChannelAdded(1, 2, "Busy", 1.0);
    f.Data(2, {1.0});
    Sleep(1050);  // no message is handled meanwhile
    f.Data(2, {2.0});
    EXPECT_EQ(ReadWholeFile(path), "1.000000e+00\r\n2.000000e+00\r\n");
  }});
}

TEST(DumpFileFlush, AKilledProcessLosesAtMostTheLastSecond) {
  ScratchDir dir;
  const std::string eventName = "dump_flush_child_" + std::to_string(GetCurrentProcessId());
  HANDLE hEvent = CreateEventA(nullptr, TRUE, FALSE, eventName.c_str());
  ASSERT_NE(hEvent, nullptr);
  std::string commandLine =
      std::string("\"") + FLUSH_CHILD_EXE + "\" \"" + dir.Path() + "\" " + eventName;
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  ASSERT_TRUE(CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &si, &pi))
      << commandLine;
  const DWORD dwWait = WaitForSingleObject(hEvent, 20000);
  EXPECT_EQ(dwWait, WAIT_OBJECT_0) << "the child never wrote its data";
  if (dwWait == WAIT_OBJECT_0) Sleep(1500);
  TerminateProcess(pi.hProcess, 9);
  WaitForSingleObject(pi.hProcess, 10000);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  CloseHandle(hEvent);

  const std::vector<double> samples = KillChildSamples();
  std::string text;
  dumper::AppendSampleLines(text, samples.data(), samples.size());
  EXPECT_EQ(ReadWholeFile(dir.File(kKillChildTextFile)), text);
  EXPECT_EQ(ReadWholeFile(dir.File(kKillChildBinaryFile)), RawBytes(samples));
}
