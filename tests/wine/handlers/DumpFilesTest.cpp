// The dump files under Wine with the fake component, byte for byte: their names, both forms, the
// switch between them, appending, refused names and paths, whole blocks on disk at every moment,
// one writer per file, closing on Disconnect and at the end, and write errors on a full disk and
// on a disk that refuses the cut-back of a failed write once.
#include <windows.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "dialog/logic/LogText.h"
#include "dialog/logic/SampleText.h"
#include "tests/wine/handlers/HandlerFixture.h"
#include "tests/wine/support/ImportPatch.h"

namespace {

const double kInf = std::numeric_limits<double>::infinity();

// A double whose eight bytes are all line feeds: text-mode translation would damage it.
double LineFeedDouble() {
  double d;
  std::memset(&d, 0x0A, sizeof d);
  return d;
}

struct NameCase {
  const char* what;
  std::string box;  // the output directory box
  LONG nId;
  std::string name;
  double rate;
  std::string path;  // expected in the log, and the file that must exist when opened
  bool bOpened;
};

}  // namespace

// Names before any successful connection: the stamp is empty.
TEST(DumpFileName, IsComposedFromTheBoxIdNameAndRate) {
  ScratchDir dir;
  const std::string d = dir.Path();
  // 14 characters around the name: ",1-" "-256.0-" ".txt"; a path of exactly 259 characters fits.
  const size_t nFitting = 259 - (d.size() + 1) - 14;
  const std::string fits(nFitting, 'n');
  const std::string tooLong(nFitting + 1, 'n');
  const std::string longBox = d + "\\" + std::string(300, 'x');
  const NameCase cases[] = {
      {"plain box", d, 3, "EEG1", 256.0, d + "\\,3-EEG1-256.0-.txt", true},
      {"box ending in a backslash", d + "\\", 4, "EEG2", 256.0, d + "\\,4-EEG2-256.0-.txt", true},
      {"box ending in a slash", d + "/", 5, "EEG3", 250.04, d + "/\\,5-EEG3-250.0-.txt", true},
      {"name with blanks, rate 0", d, 6, "Left ear", 0.0, d + "\\,6-Left ear-0.0-.txt", true},
      {"empty name", d, 99, "", 1.0, d + "\\,99--1.0-.txt", true},
      {"path of 259 characters", d, 1, fits, 256.0, d + "\\,1-" + fits + "-256.0-.txt", true},
      {"path of 260 characters", d, 2, tooLong, 256.0, d + "\\,2-" + tooLong + "-256.0-.txt",
       false},
      {"box of 300 characters", longBox, 7, "A", 1.0, longBox + "\\,7-A-1.0-.txt", false},
      {"missing directory", d + "\\missing", 8, "A", 1.0, d + "\\missing\\,8-A-1.0-.txt", false},
  };
  ASSERT_EQ(cases[5].path.size(), 259u);
  ASSERT_EQ(cases[6].path.size(), 260u);
  HandlerFixture f;
  std::vector<DialogHarness::Step> steps;
  for (const NameCase& c : cases) {
    steps.push_back([&](DialogHarness& h) {
      SCOPED_TRACE(c.what);
      f.SetOutputDir(c.box);
      f.Sink()->OnChannelAdded(1, c.nId, c.name.c_str(), c.rate);
      EXPECT_EQ(LastLogLine(h), (c.bOpened ? "Opened file: " : "Error opening file: ") + c.path);
      EXPECT_EQ(FileSizeOnDisk(c.path) >= 0, c.bOpened);
      EXPECT_LT(std::strlen(f.dlg->m_szOutputDir), sizeof f.dlg->m_szOutputDir);
      EXPECT_LT(std::strlen(g_pDumpFiles[c.nId].szPath), sizeof g_pDumpFiles[c.nId].szPath);
    });
  }
  f.Run(std::move(steps));
}

// An empty box names the root of the current drive. The test's current directory is on C:, so
// the file lands in C:\.
TEST(DumpFileName, AnEmptyBoxGivesTheRootOfTheCurrentDrive) {
  ScratchDir dir;
  char szOld[MAX_PATH];
  GetCurrentDirectoryA(sizeof szOld, szOld);
  ASSERT_TRUE(SetCurrentDirectoryA(dir.Path().c_str()));
  const std::string root = dir.Path().substr(0, 3);  // "C:\"
  const std::string file = root + ",9-Root-1.0-.txt";
  DeleteFileA(file.c_str());
  {
    HandlerFixture f;
    f.Run({[&](DialogHarness& h) {
      f.SetOutputDir("");
      f.Sink()->OnChannelAdded(1, 9, "Root", 1.0);
      EXPECT_EQ(LastLogLine(h), "Opened file: \\,9-Root-1.0-.txt");
      f.Data(9, {0.5});
    }});
  }
  SetCurrentDirectoryA(szOld);
  EXPECT_EQ(ReadWholeFile(file), "5.000000e-01\r\n");
  DeleteFileA(file.c_str());
}

TEST(DumpFileContent, TextAndBinaryHoldExactlyTheSamples) {
  ScratchDir dir;
  const double lf = LineFeedDouble();
  {
    HandlerFixture f;
    f.Run({[&](DialogHarness& h) {
      f.SetOutputDir(dir.Path());
      f.Sink()->OnChannelAdded(1, 1, "Text", 10.0);
      f.Data(1, {0.5, -0.00012, 1e-300});
      f.Data(1, {-0.0, kInf, -kInf, std::nan("")});
      f.Data(1, {42.0});  // one sample, one line
      h.Click(IDC_FORMAT_BINARY);
      f.Sink()->OnChannelAdded(1, 2, "Binary", 10.0);
      f.Data(2, {0.5, lf, -1e-300});
      f.Data(2, {lf});
    }});
  }
  EXPECT_EQ(ReadWholeFile(dir.File(",1-Text-10.0-.txt")),
            "5.000000e-01\r\n-1.200000e-04\r\n1.000000e-300\r\n"
            "-0.000000e+00\r\ninf\r\n-inf\r\nnan\r\n"
            "4.200000e+01\r\n");
  EXPECT_EQ(ReadWholeFile(dir.File(",2-Binary-10.0-.txt")), RawBytes({0.5, lf, -1e-300, lf}));
}

// The form follows the setting at each block, and every byte reaches the file as it is; text lines
// end as the mode of the file's open has them: CR LF for a file opened while Text was selected,
// LF alone for one opened while Binary was.
TEST(DumpFileContent, SwitchingTheFormWhileFilesAreOpenKeepsEveryByte) {
  ScratchDir dir;
  const double lf = LineFeedDouble();
  {
    HandlerFixture f;
    f.Run({[&](DialogHarness& h) {
      f.SetOutputDir(dir.Path());
      f.Sink()->OnChannelAdded(1, 1, "A", 1.0);
      f.Data(1, {1.0});
      h.Click(IDC_FORMAT_BINARY);
      f.Data(1, {lf, 2.0});
      f.Sink()->OnChannelAdded(1, 2, "B", 1.0);  // opened while Binary is set
      f.Data(2, {lf});
      h.Click(IDC_FORMAT_TEXT);
      f.Data(1, {3.0});
      f.Data(2, {4.0});
    }});
  }
  EXPECT_EQ(ReadWholeFile(dir.File(",1-A-1.0-.txt")),
            "1.000000e+00\r\n" + RawBytes({lf, 2.0}) + "3.000000e+00\r\n");
  EXPECT_EQ(ReadWholeFile(dir.File(",2-B-1.0-.txt")), RawBytes({lf}) + "4.000000e+00\n");
}

TEST(DumpFileContent, AnExistingFileIsAppendedToNeverEmptied) {
  ScratchDir dir;
  const std::string path = dir.File(",3-EEG-256.0-.txt");
  WriteWholeFile(path, "earlier run\r\n");
  {
    HandlerFixture f;
    f.Run({[&](DialogHarness& h) {
      f.SetOutputDir(dir.Path());
      f.Sink()->OnChannelAdded(1, 3, "EEG", 256.0);
      f.Data(3, {1.0});
      // Announced again under the same stamp: the same path, the file closed and reopened.
      f.Sink()->OnChannelAdded(1, 3, "EEG", 256.0);
      f.Data(3, {2.0});
      EXPECT_EQ(LogLines(h), (Lines{"Channel Added: 3  EEG  256.0", "Opened file: " + path,
                                    "Channel Added: 3  EEG  256.0", "Opened file: " + path}));
    }});
  }
  EXPECT_EQ(ReadWholeFile(path), "earlier run\r\n1.000000e+00\r\n2.000000e+00\r\n");
}

// A name that would leave the directory or open an alternate stream opens nothing; the file that
// the slot held before is closed whole, and later blocks for the id are dropped.
TEST(DumpFileContent, RefusedNamesOpenNothingAndCloseTheSlotsFile) {
  const std::string refused[] = {"a\\b", "a/b", "a:b", "a<b",  "a>b",  "a\"b",
                                 "a|b",  "a?b", "a*b", "a\tb", "\x01", "a\x1f"};
  for (const std::string& name : refused) {
    SCOPED_TRACE("name " + name);
    ScratchDir dir;
    const std::string good = dir.File(",5-Good-8.0-.txt");
    HandlerFixture f;
    f.Run({[&](DialogHarness& h) {
      f.SetOutputDir(dir.Path());
      f.Sink()->OnChannelAdded(1, 5, "Good", 8.0);
      f.Data(5, {1.0});
      f.Sink()->OnChannelAdded(1, 5, name.c_str(), 8.0);
      // A control character of the name shows escaped in the log (\x09 for the tab).
      EXPECT_EQ(LastLogLine(h), "Error opening file: " +
                                    dumper::EscapeForLog(dir.File(",5-" + name + "-8.0-.txt")));
      EXPECT_EQ(ReadWholeFile(good), "1.000000e+00\r\n");
      f.Data(5, {2.0});
      EXPECT_EQ(dir.FileNames(), std::vector<std::string>{",5-Good-8.0-.txt"});
    }});
    f.DestroyDialog();
    EXPECT_EQ(ReadWholeFile(good), "1.000000e+00\r\n");
  }
}

namespace {

// Samples whose lines are not all of one length, so that no buffer size falls on a line's end
// by chance.
std::vector<double> MixedSamples(size_t nCount, size_t nFirst) {
  std::vector<double> samples(nCount);
  for (size_t i = 0; i < nCount; ++i) {
    const size_t n = nFirst + i;
    samples[i] = (n % 3 == 0 ? -1.0 : 1.0) * static_cast<double>(n) * (n % 2 ? 1e-5 : 1e+120);
  }
  return samples;
}

// The lines' exact form is checked above; here only where they end matters.
std::string TextOf(const std::vector<double>& samples) {
  std::string text;
  char szLine[dumper::kMaxSampleLineChars];
  for (double d : samples) text.append(szLine, dumper::FormatSampleLine(szLine, d));
  return text;
}

}  // namespace

// What the system holds of a file ends on a whole line or a whole sample after every block,
// whether the blocks collect in the buffer, push it out or are larger than it; nothing waits for
// a flush to be whole.
TEST(DumpFileContent, TheFileOnDiskEndsOnAWholeLineOrSampleAfterEveryBlock) {
  // Sample counts per block: small ones that fill the buffer at odd places, ones of about the
  // buffer's size in either form, and ones larger than the buffer in either form.
  const size_t nTextFits = kDumpFileBufferBytes / dumper::kMaxSampleLineChars;
  const size_t nBinaryFits = kDumpFileBufferBytes / sizeof(double);
  // clang-format off
  const size_t counts[] = {1, 700, 1500, 2999, nTextFits, nTextFits + 1, nTextFits / 3, 13,
                           nBinaryFits, nBinaryFits + 1, 50, nBinaryFits * 5 / 2, 4100};
  // clang-format on
  for (bool bBinary : {false, true}) {
    SCOPED_TRACE(bBinary ? "binary" : "text");
    ScratchDir dir;
    const std::string path = dir.File(",1-Whole-50000.0-.txt");
    std::string expected;
    HandlerFixture f;
    f.Run({[&](DialogHarness& h) {
      f.SetOutputDir(dir.Path());
      if (bBinary) h.Click(IDC_FORMAT_BINARY);
      f.Sink()->OnChannelAdded(1, 1, "Whole", 50000.0);
      size_t nSent = 0;
      for (size_t nCount : counts) {
        const std::vector<double> block = MixedSamples(nCount, nSent);
        nSent += nCount;
        f.Data(1, block);
        expected += bBinary ? RawBytes(block) : TextOf(block);
        const std::string onDisk = ReadWholeFile(path).value_or("?");
        ASSERT_LE(onDisk.size(), expected.size()) << nSent;
        EXPECT_EQ(onDisk, expected.substr(0, onDisk.size())) << nSent;
        if (bBinary) {
          EXPECT_EQ(onDisk.size() % sizeof(double), 0u) << nSent;
        } else if (!onDisk.empty()) {
          EXPECT_EQ(onDisk.compare(onDisk.size() - 2, 2, "\r\n"), 0) << "cut after " << nSent;
        }
      }
    }});
    f.DestroyDialog();
    EXPECT_EQ(ReadWholeFile(path), expected);
  }
}

// While a dump file is open, no other writer may open it, and readers may; a file that another
// program holds for writing is not opened, so two writers never share one.
TEST(DumpFileWriters, AnOpenFileHasOneWriterAndAnyNumberOfReaders) {
  ScratchDir dir;
  const std::string ours = dir.File(",1-Ours-1.0-.txt");
  const std::string held = dir.File(",2-Held-1.0-.txt");
  const auto openForWriting = [](const std::string& path, DWORD dwAccess) {
    return CreateFileA(path.c_str(), dwAccess, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  HANDLE hHolder = openForWriting(held, GENERIC_WRITE);
  ASSERT_NE(hHolder, INVALID_HANDLE_VALUE);
  DWORD nWritten = 0;
  ASSERT_TRUE(WriteFile(hHolder, "theirs\r\n", 8, &nWritten, nullptr));
  HandlerFixture f;
  f.Run({[&](DialogHarness& h) {
    f.SetOutputDir(dir.Path());
    f.Sink()->OnChannelAdded(1, 1, "Ours", 1.0);
    f.Sink()->OnChannelAdded(1, 2, "Held", 1.0);
    EXPECT_EQ(LogLines(h), (Lines{"Channel Added: 1  Ours  1.0", "Opened file: " + ours,
                                  "Channel Added: 2  Held  1.0", "Error opening file: " + held}));
    f.Data(1, {1.0});
    f.Data(2, {2.0});
    for (DWORD dwAccess : {DWORD{GENERIC_WRITE}, DWORD{FILE_APPEND_DATA}}) {
      SetLastError(0);
      HANDLE hSecond = openForWriting(ours, dwAccess);
      EXPECT_EQ(hSecond, INVALID_HANDLE_VALUE) << "a second writer got in, access " << dwAccess;
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
      if (hSecond != INVALID_HANDLE_VALUE) CloseHandle(hSecond);
    }
    PumpFor(h, 1300);                                    // the once-a-second flush
    EXPECT_EQ(ReadWholeFile(ours), "1.000000e+00\r\n");  // a reader gets in
    h.Click(IDC_DISCONNECT);
    // Closed: the file is anybody's again.
    HANDLE hAfter = openForWriting(ours, FILE_APPEND_DATA);
    EXPECT_NE(hAfter, INVALID_HANDLE_VALUE);
    if (hAfter != INVALID_HANDLE_VALUE) CloseHandle(hAfter);
  }});
  CloseHandle(hHolder);
  EXPECT_EQ(ReadWholeFile(held), "theirs\r\n");
  EXPECT_EQ(ReadWholeFile(ours), "1.000000e+00\r\n");
}

TEST(DumpFileLife, DisconnectClosesEveryFileBeforeAskingTheComponent) {
  for (LONG nIsDisconnected : {0, 1}) {
    SCOPED_TRACE(nIsDisconnected ? "not connected" : "connected");
    ScratchDir dir;
    HandlerFixture f;
    f.fake.nIsDisconnected = nIsDisconnected;
    std::string atQuestion;
    f.fake.onCall = [&](const std::string& call) {
      if (call == "IsDisconnected" && f.dlg->m_hWnd) {
        atQuestion = ReadWholeFile(dir.File(",0-A-1.0-.txt")).value_or("?") + "|" +
                     ReadWholeFile(dir.File(",99-B-1.0-.txt")).value_or("?");
      }
    };
    f.Run({[&](DialogHarness& h) {
      f.SetOutputDir(dir.Path());
      f.Sink()->OnChannelAdded(1, 0, "A", 1.0);
      f.Sink()->OnChannelAdded(1, 99, "B", 1.0);
      f.Data(0, {1.0});
      f.Data(99, {2.0});
      h.Click(IDC_DISCONNECT);
      EXPECT_EQ(atQuestion, "1.000000e+00\r\n|2.000000e+00\r\n");
      // Until the component reports the end, blocks still arrive: they reach no file now, but
      // still move the meters.
      f.Data(0, {3.0});
      f.Data(99, {4.0});
      EXPECT_EQ(f.dlg->m_channels[0]->dLatestValue, 3.0);
      h.Click(IDC_DISCONNECT);  // finds every slot empty
      const Lines lines = LogLines(h);
      EXPECT_EQ(lines.back(), nIsDisconnected ? "Not connected" : "Disconnecting...");
    }});
    f.DestroyDialog();
    EXPECT_EQ(ReadWholeFile(dir.File(",0-A-1.0-.txt")), "1.000000e+00\r\n");
    EXPECT_EQ(ReadWholeFile(dir.File(",99-B-1.0-.txt")), "2.000000e+00\r\n");
  }
}

// Only Disconnect, a new open of the id and the end of the program close a file.
TEST(DumpFileLife, FilesOutliveTheirChannelsAndTheComponentsDisconnection) {
  ScratchDir dir;
  HandlerFixture f;
  f.Run({[&](DialogHarness& h) {
    f.SetOutputDir(dir.Path());
    f.Sink()->OnChannelAdded(1, 10, "A", 1.0);
    f.Sink()->OnChannelAdded(1, 11, "B", 1.0);
    f.Sink()->OnChannelRemoved(1, 10);
    f.Data(10, {1.0});
    f.Sink()->OnChannelNameChanged(1, 11, "Renamed");
    f.Sink()->OnChannelSampleRateChanged(1, 11, 2.0);
    f.Sink()->OnStopped(1);
    f.Sink()->OnDisconnected(1);
    f.SetOutputDir(dir.Path() + "\\elsewhere");
    h.Click(IDC_FORMAT_BINARY);
    f.Data(10, {2.0});
    f.Data(11, {3.0});
  }});
  // The window is gone; the dialog object still holds the files.
  f.DestroyDialog();
  EXPECT_EQ(dir.FileNames(), (std::vector<std::string>{",10-A-1.0-.txt", ",11-B-1.0-.txt"}));
  EXPECT_EQ(ReadWholeFile(dir.File(",10-A-1.0-.txt")), "1.000000e+00\r\n" + RawBytes({2.0}));
  EXPECT_EQ(ReadWholeFile(dir.File(",11-B-1.0-.txt")), RawBytes({3.0}));
}

// The dialog object's end flushes what the stream buffers still hold, for every open file.
TEST(DumpFileLife, TheEndOfTheDialogWritesOutEveryFile) {
  ScratchDir dir;
  std::vector<double> block(1000);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<double>(i) / 7.0;
  HandlerFixture f;
  f.Run({[&](DialogHarness& h) {
    f.SetOutputDir(dir.Path());
    h.Click(IDC_FORMAT_BINARY);
    for (LONG nId = 0; nId < 100; ++nId) {
      f.Sink()->OnChannelAdded(1, nId, "C", 1.0);
      f.Data(nId, block);
    }
  }});
  f.DestroyDialog();
  const std::string expected = RawBytes(block);
  ASSERT_EQ(dir.FileNames().size(), 100u);
  for (LONG nId = 0; nId < 100; ++nId) {
    EXPECT_EQ(ReadWholeFile(dir.File("," + std::to_string(nId) + "-C-1.0-.txt")), expected) << nId;
  }
}

namespace {

// The build's folder whose dump file names lead to Linux's /dev/full (see CMakeLists.txt).
std::string FullDiskDir() {
  std::string dir = "Z:" DUMP_FULL_DISK_DIR;
  for (char& c : dir) {
    if (c == '/') c = '\\';
  }
  return dir;
}

}  // namespace

// Every write fails when the buffer goes out: one line per open file, however often it fails;
// the file stays open and a new open of the id may report again.
TEST(DumpFileErrors, AFullDiskIsLoggedOncePerOpenFile) {
  const std::string dir = FullDiskDir();
  const std::string path3 = dir + "\\,3-Full-256.0-.txt";
  const std::string path4 = dir + "\\,4-Full-256.0-.txt";
  std::vector<double> block(100, 0.25);
  HandlerFixture f;
  f.Run({
      [&](DialogHarness& h) {
        f.SetOutputDir(dir);
        f.Sink()->OnChannelAdded(1, 3, "Full", 256.0);
        f.Sink()->OnChannelAdded(1, 4, "Full", 256.0);
        f.Data(3, block);
        f.Data(4, block);
        PumpFor(h, 1300);  // the once-a-second flush fails
        f.Data(3, block);
        f.Data(4, block);
        PumpFor(h, 1300);         // and fails again
        h.Click(IDC_DISCONNECT);  // as does the close
        f.Sink()->OnChannelAdded(1, 3, "Full", 256.0);
        f.Data(3, block);
        h.Click(IDC_DISCONNECT);
      },
      [&](DialogHarness& h) {
        EXPECT_EQ(LogLines(h),
                  (Lines{"Channel Added: 3  Full  256.0", "Opened file: " + path3,
                         "Channel Added: 4  Full  256.0", "Opened file: " + path4,
                         "Error writing file: " + path3, "Error writing file: " + path4,
                         "Disconnecting...", "Not connected", "Channel Added: 3  Full  256.0",
                         "Opened file: " + path3, "Disconnecting...",
                         "Error writing file: " + path3, "Not connected"}));
      },
  });
}

namespace {

using WriteFileFn = BOOL(WINAPI*)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
using SetEndOfFileFn = BOOL(WINAPI*)(HANDLE);
WriteFileFn g_pWriteFile = nullptr;
SetEndOfFileFn g_pSetEndOfFile = nullptr;

// The disk as the dialog's WriteFile and SetEndOfFile calls meet it.
struct DiskFaults {
  DWORD cbShortFrom = MAXDWORD;  // the next write of at least this many bytes lands in part
  int nCutRefusals = 0;          // cut-backs refused before one works
};
DiskFaults g_disk;

// Half the bytes and three more land, and the write fails as on a disk that has just filled: the
// file then ends inside a line or a sample.
BOOL WINAPI ShortWrite(HANDLE hFile, LPCVOID pData, DWORD cb, LPDWORD pcbWritten, LPOVERLAPPED p) {
  if (cb < g_disk.cbShortFrom) return g_pWriteFile(hFile, pData, cb, pcbWritten, p);
  g_disk.cbShortFrom = MAXDWORD;
  DWORD cbLanded = 0;
  g_pWriteFile(hFile, pData, cb / 2 + 3, &cbLanded, p);
  if (pcbWritten) *pcbWritten = cbLanded;
  SetLastError(ERROR_DISK_FULL);
  return FALSE;
}

BOOL WINAPI RefusedCut(HANDLE hFile) {
  if (g_disk.nCutRefusals == 0) return g_pSetEndOfFile(hFile);
  --g_disk.nCutRefusals;
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}

}  // namespace

// A write that lands in part is cut back off the file; when that cut-back is refused, the file
// holds the cut line or sample until it is closed, and the close finishes the cut, whichever
// close it is: what stays on disk is the blocks written whole before the failure.
TEST(DumpFileErrors, ACutBackRefusedOnceIsFinishedAtTheClose) {
  enum class Close { Disconnect, OpenedAgain, DialogEnd };
  const struct {
    const char* what;
    bool bBinary;
    Close close;
  } cases[] = {
      {"text, closed by Disconnect", false, Close::Disconnect},
      {"binary, closed by a new open of its id", true, Close::OpenedAgain},
      {"text, closed at the dialog's end", false, Close::DialogEnd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const std::string path = dir.File(",2-Cut-1000.0-.txt");
    const std::vector<double> whole = MixedSamples(100, 0);
    const std::string expected = c.bBinary ? RawBytes(whole) : TextOf(whole);
    // Sizes first: a binary file's bytes make a long message.
    const auto expectCutBack = [&](const char* pszWhen) {
      const std::string onDisk = ReadWholeFile(path).value_or("?");
      EXPECT_EQ(expected.size(), onDisk.size()) << pszWhen;
      EXPECT_TRUE(onDisk == expected) << pszWhen;
    };
    HandlerFixture f;
    f.Run({[&](DialogHarness& h) {
      f.SetOutputDir(dir.Path());
      if (c.bBinary) h.Click(IDC_FORMAT_BINARY);
      f.Sink()->OnChannelAdded(1, 2, "Cut", 1000.0);
      f.Data(2, whole);  // held in the buffer, written whole before the next block
      {
        ImportPatch write("kernel32.dll", "WriteFile", reinterpret_cast<const void*>(&ShortWrite));
        ImportPatch cut("kernel32.dll", "SetEndOfFile", reinterpret_cast<const void*>(&RefusedCut));
        ASSERT_TRUE(write.IsApplied() && cut.IsApplied());
        g_pWriteFile = write.Original<WriteFileFn>();
        g_pSetEndOfFile = cut.Original<SetEndOfFileFn>();
        g_disk = DiskFaults{kDumpFileBufferBytes, 1};
        // Larger than the buffer: one write of its own, which fails.
        f.Data(2, MixedSamples(kDumpFileBufferBytes / sizeof(double) + 100, 100));
        EXPECT_EQ(MAXDWORD, g_disk.cbShortFrom) << "no write failed";
        EXPECT_EQ(0, g_disk.nCutRefusals) << "no cut-back was tried";
      }
      g_disk = DiskFaults{};
      const std::string cutFile = ReadWholeFile(path).value_or("?");
      ASSERT_GT(cutFile.size(), expected.size()) << "the failed write left nothing to cut";
      EXPECT_EQ("Error writing file: " + path, LastLogLine(h));
      switch (c.close) {
        case Close::Disconnect:
          h.Click(IDC_DISCONNECT);
          break;
        case Close::OpenedAgain:
          f.Sink()->OnChannelAdded(1, 2, "Cut", 1000.0);
          break;
        case Close::DialogEnd:
          break;
      }
      if (c.close != Close::DialogEnd) expectCutBack("after the close");
    }});
    f.DestroyDialog();
    expectCutBack("after the dialog's end");
  }
}
