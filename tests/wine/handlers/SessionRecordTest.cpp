// The session record under Wine with the fake component: every kind of line, hostile texts kept
// whole and escaped, the time-point rule with the dumper's own clock, a component without the
// session interface, a write error on a full disk, and the dialog's close while connected.
#include <windows.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "dialog/DumpFiles.h"
#include "tests/wine/handlers/HandlerFixture.h"

namespace {

constexpr LONGLONG kT0 = 1798185600000000000;  // 2026-12-25T08:00:00Z
constexpr LONGLONG kMs = 1000000;
// The component's result for a connection the server cut off, HRESULT_FROM_WIN32(WSAECONNRESET).
constexpr HRESULT kConnReset = static_cast<HRESULT>(0x80072746);

std::string RecordPath(const std::string& dir, const std::string& stamp) {
  return dir + "\\session-" + stamp + ".jsonl";
}

// The record's lines with what varies from run to run replaced: the dumper's clock (T), the
// connection's time (U), the local offset (O), the stamp (S) and the dumper's version (V).
Lines RecordLines(const std::string& path) {
  static const std::pair<std::regex, const char*> kReplacements[] = {
      {std::regex(R"("receive_ns":\d+)"), R"("receive_ns":T)"},
      {std::regex(R"("utc":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z")"), R"("utc":U)"},
      {std::regex(R"("local_offset_min":-?\d+)"), R"("local_offset_min":O)"},
      {std::regex(R"(\d{8}_\d{6})"), "S"},
      {std::regex(R"("dumper":"\d+\.\d+\.\d+\.\d+")"), R"("dumper":V)"},
  };
  Lines lines;
  const std::optional<std::string> text = ReadWholeFile(path);
  if (!text) return {"<no record at " + path + ">"};
  size_t start = 0;
  while (start < text->size()) {
    const size_t end = text->find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text->substr(start) + "<cut line>");
      break;
    }
    std::string line = text->substr(start, end - start);
    for (const auto& [pattern, replacement] : kReplacements) {
      line = std::regex_replace(line, pattern, replacement);
    }
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::vector<double> Samples(size_t nCount) { return std::vector<double>(nCount, 0.5); }

struct SessionFixture : HandlerFixture {
  std::string stamp;
  void Connect(const char* pszServer) {
    Sink()->OnConnectResult(1, pszServer, S_OK);
    stamp = g_szConnectStamp;
  }
  IDataClientSessionSink* Session() { return fake.SessionSink(); }
  // A block with its server time, as the component reports it.
  void TimedData(LONG nId, ULONGLONG nIndex, LONGLONG nServerNs, size_t nCount) {
    Session()->OnBlockTime(1, nId, nIndex, nServerNs, static_cast<ULONG>(nCount));
    Data(nId, Samples(nCount));
  }
};

}  // namespace

TEST(SessionRecord, HoldsEveryKindOfLine) {
  ScratchDir dir;
  SessionFixture f;
  std::string record;
  f.Run({[&](DialogHarness& h) {
    f.SetOutputDir(dir.Path());
    f.Connect("Lab A");
    record = RecordPath(dir.Path(), f.stamp);
    // Written at once: the connection line is on disk before anything else happens.
    EXPECT_EQ(RecordLines(record).size(), 1u);
    f.Sink()->OnChannelAdded(1, 0, "EEG", 256.0);
    f.Session()->OnChannelUnit(1, 0, "uV");
    f.Sink()->OnChannelAdded(1, 100, "Aux", 10.0);
    f.Sink()->OnChannelAdded(1, 2, "Bad/Name", 100.0);
    f.SetOutputDir(dir.Path() + "\\missing");
    f.Sink()->OnChannelAdded(1, 4, "Gone", 100.0);
    f.SetOutputDir(dir.Path());
    EXPECT_EQ(RecordLines(record).size(), 1u);  // these wait for the next flush
    f.Sink()->OnPlaying(1);
    EXPECT_EQ(RecordLines(record).size(), 7u);  // a play state goes out at once, with them
    f.TimedData(0, 0, kT0, 26);
    f.TimedData(0, 26, kT0 + 101562500, 26);  // steady: 26 samples at 256 Hz later
    f.Sink()->OnChannelNameChanged(1, 0, "EEG renamed");
    f.Sink()->OnChannelSampleRateChanged(1, 0, 512.0);
    f.TimedData(0, 52, kT0 + 203125000, 51);
    f.Sink()->OnChannelRemoved(1, 100);
    f.Session()->OnEvent(1, kT0 + 5 * kMs, -1, 0, FALSE, "Stimulus A");
    f.Session()->OnEvent(1, kT0 + 6 * kMs, 250 * kMs, 0, TRUE, "on EEG");
    h.Click(IDC_FORMAT_BINARY);
    h.Click(IDC_FORMAT_BINARY);  // no switch: no line
    f.Sink()->OnPaused(1);
    f.Session()->OnConnectionEnd(1, kConnReset, DCSR_CLIENT_TOO_SLOW, "client too slow");
    f.Sink()->OnDisconnected(1);
  }});
  const Lines want = {
      R"({"rec":"connection","receive_ns":T,"server":"Lab A","address":"127.0.0.1:7010",)"
      R"("protocol":"1.1","utc":U,"local_offset_min":O,"stamp":"S","dumper":V,"form":"text"})",
      R"({"rec":"channel","receive_ns":T,"id":0,"name":"EEG","rate":256,)"
      R"("file":",0-EEG-256.0-S.txt","file_offset":0,"form":"text"})",
      R"({"rec":"unit","receive_ns":T,"id":0,"unit":"uV"})",
      R"({"rec":"channel","receive_ns":T,"id":100,"name":"Aux","rate":10,"file":null,)"
      R"("file_error":"id outside 0 to 99","form":"text"})",
      R"({"rec":"channel","receive_ns":T,"id":2,"name":"Bad/Name","rate":100,"file":null,)"
      R"("file_error":"name not usable in a file name","form":"text"})",
      R"({"rec":"channel","receive_ns":T,"id":4,"name":"Gone","rate":100,"file":null,)"
      R"("file_error":E3,"form":"text"})",
      R"({"rec":"play","receive_ns":T,"state":"playing","counts":{"0":0}})",
      R"({"rec":"time","receive_ns":T,"id":0,"sample":0,"server_index":0,)"
      R"("server_ns":1798185600000000000,"why":"first"})",
      R"({"rec":"rename","receive_ns":T,"id":0,"name":"EEG renamed","count":52})",
      R"({"rec":"rate","receive_ns":T,"id":0,"rate":512,"count":52})",
      R"({"rec":"time","receive_ns":T,"id":0,"sample":52,"server_index":52,)"
      R"("server_ns":1798185600203125000,"why":"rate"})",
      R"({"rec":"removed","receive_ns":T,"id":100,"count":0})",
      R"({"rec":"event","receive_ns":T,"server_ns":1798185600005000000,"duration_ns":null,)"
      R"("id":null,"text":"Stimulus A"})",
      R"({"rec":"event","receive_ns":T,"server_ns":1798185600006000000,)"
      R"("duration_ns":250000000,"id":0,"text":"on EEG"})",
      R"({"rec":"form","receive_ns":T,"form":"binary","counts":{"0":103}})",
      R"({"rec":"play","receive_ns":T,"state":"paused","counts":{"0":103}})",
      R"({"rec":"end","receive_ns":T,"reason":"server","server_reason":"client too slow",)"
      R"("server_reason_code":2,"result":"0x80072746","counts":{"0":103}})",
  };
  // The open error is the system's text of ERROR_PATH_NOT_FOUND.
  Lines got = RecordLines(record);
  for (std::string& line : got) {
    line = std::regex_replace(line, std::regex(R"re("file_error":"[^"]*\(error 3\)")re"),
                              R"("file_error":E3)");
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(f.fake.sessionCalls, (std::vector<std::string>{"AddSessionSink(1)", "GetConnectionInfo",
                                                           "RemoveSessionSink"}));
}

// Texts from outside are plain data: quotes, backslashes, line breaks and control characters are
// escaped, ANSI names become UTF-8, bytes that are not UTF-8 become U+FFFD, nothing is cut.
TEST(SessionRecord, EscapesHostileTextsAndKeepsThemWhole) {
  ScratchDir dir;
  SessionFixture f;
  const std::string longText(6000, 'x');  // longer than a page of the file
  std::string record;
  f.Run({[&](DialogHarness&) {
    f.SetOutputDir(dir.Path());
    f.Connect("Srv \"1\"\r\n{\"rec\":\"end\"}\\");
    record = RecordPath(dir.Path(), f.stamp);
    f.Sink()->OnChannelAdded(1, 1, "Ch\x01\x1b\x7f\xB5", 1.0);
    f.Session()->OnChannelUnit(1, 1, "\xC2\xB5V");
    f.Sink()->OnChannelNameChanged(1, 1, "a\"b\\c\nd");
    f.Session()->OnEvent(1, kT0, -1, 0, FALSE, "say \"hi\"\\\n\xFF");
    f.Session()->OnEvent(1, kT0, -1, 0, FALSE, longText.c_str());
    f.Session()->OnEvent(1, kT0, -1, 0, FALSE, nullptr);
    f.Session()->OnConnectionEnd(1, kConnReset, DCSR_DROPPED, "bye\"\r\n");
    f.Sink()->OnDisconnected(1);
  }});
  // 0xB5 of the ANSI code page: MICRO SIGN in 1252, the Wine default.
  const std::string micro = GetACP() == 1252 ? "\xC2\xB5" : "";
  Lines got = RecordLines(record);
  ASSERT_EQ(got.size(), 8u) << ::testing::PrintToString(got);
  EXPECT_NE(got[0].find(R"("server":"Srv \"1\"\u000d\u000a{\"rec\":\"end\"}\\")"),
            std::string::npos)
      << got[0];
  if (!micro.empty()) {
    EXPECT_NE(got[1].find(R"("name":"Ch\u0001\u001b\u007f)" + micro + "\""), std::string::npos)
        << got[1];
  }
  EXPECT_NE(got[1].find(R"("file_error":"name not usable in a file name")"), std::string::npos);
  EXPECT_NE(got[2].find("\"unit\":\"\xC2\xB5V\""), std::string::npos) << got[2];
  EXPECT_NE(got[3].find(R"("name":"a\"b\\c\u000ad")"), std::string::npos) << got[3];
  EXPECT_NE(got[4].find("\"text\":\"say \\\"hi\\\"\\\\\\u000a\xEF\xBF\xBD\"}"), std::string::npos)
      << got[4];
  EXPECT_NE(got[5].find("\"text\":\"" + longText + "\"}"), std::string::npos);
  EXPECT_NE(got[6].find(R"("text":""})"), std::string::npos);
  EXPECT_NE(got[7].find(R"("reason":"server","server_reason":"bye\"\u000d\u000a",)"
                        R"("server_reason_code":4,)"),
            std::string::npos)
      << got[7];
}

// With the dumper's own clock: a steady stream makes no line after its first, a server whose
// times jitter beyond the tolerance at most one a second, and a gap, a pause and a rate change
// each make a point. The bursts take a few milliseconds here; a burst that took more than 700 ms
// (a machine too loaded to tell a second) skips the test rather than judging the rule by it.
TEST(SessionRecord, TimePointsFollowTheRule) {
  ScratchDir dir;
  SessionFixture f;
  std::string record;
  bool bTooSlow = false;
  f.Run({[&](DialogHarness& h) {
          f.SetOutputDir(dir.Path());
          f.Connect("S");
          record = RecordPath(dir.Path(), f.stamp);
          f.Sink()->OnChannelAdded(1, 7, "Fast", 1000.0);
          const DWORD dwStart = GetTickCount();
          ULONGLONG index = 0;
          for (int i = 0; i < 50; ++i, index += 10) f.TimedData(7, index, kT0 + index * kMs, 10);
          // Jitter of 3 ms against a tolerance of 1 ms, within a second of the first point.
          for (int i = 0; i < 50; ++i, index += 10) {
            f.TimedData(7, index, kT0 + index * kMs + (i % 2 ? 3 : -3) * kMs, 10);
          }
          bTooSlow = GetTickCount() - dwStart > 700;
          PumpFor(h, 1100);
          // A second later, the jitter makes one point, and no more within the second.
          for (int i = 0; i < 50; ++i, index += 10) {
            f.TimedData(7, index, kT0 + index * kMs + (i % 2 ? 3 : -3) * kMs, 10);
          }
          PumpFor(h, 1100);
          // A gap of 50 ms in the stream.
          f.TimedData(7, index, kT0 + index * kMs + 50 * kMs, 10);
          index += 10;
          f.TimedData(7, index, kT0 + index * kMs + 50 * kMs, 10);
          index += 10;
          f.Sink()->OnPaused(1);
          f.Sink()->OnPlaying(1);
          f.TimedData(7, index, kT0 + index * kMs + 2000 * kMs, 10);
          index += 10;
          f.Sink()->OnChannelSampleRateChanged(1, 7, 2000.0);
          f.TimedData(7, index, kT0 + 3000 * kMs, 10);
          f.TimedData(7, index + 10, kT0 + 3005 * kMs, 10);
          f.Sink()->OnDisconnected(1);
        }},
        30000);
  if (bTooSlow) GTEST_SKIP() << "a burst of blocks took more than 700 ms";
  std::vector<std::string> points;
  for (const std::string& line : RecordLines(record)) {
    if (line.find(R"("rec":"time")") == std::string::npos) continue;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, std::regex(R"re("sample":(\d+).*"why":"(\w+)")re")));
    points.push_back(m[2].str() + "@" + m[1].str());
  }
  EXPECT_EQ(points, (std::vector<std::string>{"first@0", "gap@1000", "gap@1500", "resume@1520",
                                              "rate@1530"}));
}

// A component of the 1.0 contract: the record has the dumper's times only, and the end's reason
// is what the dialog knows (its user's Disconnect, or a loss).
TEST(SessionRecord, AComponentWithoutTheSessionInterfaceGivesTheDumpersTimesOnly) {
  ScratchDir dir;
  SessionFixture f;
  f.fake.bSession = false;
  std::string record;
  f.Run({[&](DialogHarness& h) {
    f.SetOutputDir(dir.Path());
    f.Connect("Old");
    record = RecordPath(dir.Path(), f.stamp);
    f.Sink()->OnChannelAdded(1, 0, "A", 10.0);
    f.Data(0, Samples(3));
    f.Data(0, Samples(3));
    f.fake.nIsDisconnected = 0;
    h.Click(IDC_DISCONNECT);
    f.Sink()->OnDisconnected(1);
  }});
  const Lines want = {
      R"({"rec":"connection","receive_ns":T,"server":"Old","address":null,"protocol":null,)"
      R"("utc":U,"local_offset_min":O,"stamp":"S","dumper":V,"form":"text"})",
      R"({"rec":"channel","receive_ns":T,"id":0,"name":"A","rate":10,)"
      R"("file":",0-A-10.0-S.txt","file_offset":0,"form":"text"})",
      R"({"rec":"time","receive_ns":T,"id":0,"sample":0,"server_index":null,"server_ns":null,)"
      R"("why":"first"})",
      R"({"rec":"end","receive_ns":T,"reason":"disconnect","server_reason":null,)"
      R"("server_reason_code":null,"result":null,"counts":{"0":6}})",
  };
  EXPECT_EQ(RecordLines(record), want);
  EXPECT_TRUE(f.fake.sessionCalls.empty());
}

// A connection lost without a word, one ended with the server's "other" reason, and then the
// dialog closed while connected: each ends its record.
TEST(SessionRecord, ALossAndTheDialogsCloseEndTheRecord) {
  ScratchDir dir;
  SessionFixture f;
  std::vector<std::string> records;
  f.Run({[&](DialogHarness&) {
    f.SetOutputDir(dir.Path());
    f.Connect("S1");
    records.push_back(RecordPath(dir.Path(), f.stamp));
    f.Sink()->OnDisconnected(1);
    Sleep(1100);  // a new stamp
    // Reason code 0 with a text: the protocol's "other", said by the server.
    f.Connect("S2");
    records.push_back(RecordPath(dir.Path(), f.stamp));
    f.Session()->OnConnectionEnd(1, kConnReset, DCSR_NONE, "maintenance");
    f.Sink()->OnDisconnected(1);
    Sleep(1100);
    f.Connect("S3");
    records.push_back(RecordPath(dir.Path(), f.stamp));
  }});
  f.DestroyDialog();
  ASSERT_EQ(records.size(), 3u);
  ASSERT_NE(records[0], records[1]);
  const Lines first = RecordLines(records[0]), second = RecordLines(records[1]),
              third = RecordLines(records[2]);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_NE(first[1].find(R"("reason":"lost","server_reason":null)"), std::string::npos);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_NE(second[1].find(R"("reason":"server","server_reason":"maintenance",)"
                           R"("server_reason_code":0,"result":"0x80072746")"),
            std::string::npos)
      << second[1];
  ASSERT_EQ(third.size(), 2u);
  EXPECT_NE(third[1].find(R"("reason":"disconnect")"), std::string::npos);
}

// Every write into the dump file fails (Linux's /dev/full): the record notes the error with the
// log's text and the samples the file keeps, and goes on.
TEST(SessionRecord, NotesAWriteErrorWithWhatTheFileKeeps) {
  std::string dir = "Z:" DUMP_FULL_DISK_DIR;
  for (char& c : dir) {
    if (c == '/') c = '\\';
  }
  SessionFixture f;
  std::string record;
  f.Run({[&](DialogHarness& h) {
    f.SetOutputDir(dir);
    f.Connect("S");
    record = RecordPath(dir, f.stamp);
    g_szConnectStamp[0] = '\0';  // the file names of the full-disk links have no stamp
    f.Sink()->OnChannelAdded(1, 3, "Full", 256.0);
    f.Data(3, Samples(100));
    PumpFor(h, 1300);  // the once-a-second flush fails
    f.Data(3, Samples(100));
    f.Sink()->OnDisconnected(1);
  }});
  const Lines lines = RecordLines(record);
  DeleteFileA(record.c_str());
  ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
  const std::string file = dir + "\\,3-Full-256.0-.txt";
  std::string escapedFile;
  for (char c : file) {
    if (c == '\\') escapedFile += '\\';
    escapedFile += c;
  }
  EXPECT_EQ(lines[3], R"({"rec":"write_error","receive_ns":T,"id":3,"file":",3-Full-256.0-.txt",)"
                      R"("error":"Error writing file: )" +
                          escapedFile + R"(","count":0})");
  EXPECT_NE(lines[4].find(R"("counts":{"3":0})"), std::string::npos) << lines[4];
}
