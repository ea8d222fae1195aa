// Channel names from a server nobody vouches for, through OpenDumpFile, under Wine with the fake
// component: every name either becomes exactly one file of the expected name inside the output
// directory, holding exactly the channel's samples, or is refused with its "Error opening file:"
// line. Nothing appears beside the output directory, in the current directory or at the root of
// the drive, and no name reaches a device (a device would not keep the samples) or a stream. The
// log line of each stays one line.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "dialog/logic/LogText.h"
#include "tests/wine/handlers/HandlerFixture.h"

namespace {

// Every entry of a directory, files and folders, without "." and "..".
std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  WIN32_FIND_DATAA fd;
  HANDLE hFind = FindFirstFileA((dir + "\\*").c_str(), &fd);
  if (hFind == INVALID_HANDLE_VALUE) return names;
  do {
    const std::string name = fd.cFileName;
    if (name != "." && name != "..") names.insert(name);
  } while (FindNextFileA(hFind, &fd));
  FindClose(hFind);
  return names;
}

std::string ParentOf(const std::string& path) { return path.substr(0, path.rfind('\\')); }

std::string CurrentDirectory() {
  char sz[MAX_PATH] = "";
  GetCurrentDirectoryA(sizeof sz, sz);
  return sz;
}

struct HostileName {
  const char* what;
  std::string name;
  bool bOpened;  // a file inside the directory; otherwise refused and logged
};

// The file name always starts with ",ID-" and ends in "-RATE-STAMP.txt", so reserved device
// names, dots and blanks land inside an ordinary name; separators, the drive and stream colon and
// the other characters Windows refuses in names are refused whole.
const std::vector<HostileName>& Names() {
  static const std::vector<HostileName> names = {
      {"device CON", "CON", true},
      {"device NUL", "NUL", true},
      {"device PRN", "PRN", true},
      {"device AUX", "AUX", true},
      {"device COM1", "COM1", true},
      {"device LPT9", "LPT9", true},
      {"console input", "CONIN$", true},
      {"device with extension", "nul.txt", true},
      {"dot", ".", true},
      {"dot dot", "..", true},
      {"three dots", "...", true},
      {"trailing dot", "name.", true},
      {"trailing blank", "name ", true},
      {"trailing dots and blanks", "name. . ", true},
      {"leading blank", " name", true},
      {"format directives", "%s%n%x%%", true},
      {"delete character", "\x7f", true},
      {"Latin-1 letters", "\xe9t\xe9", true},
      {"parent by backslash", "..\\..\\escape", false},
      {"parent by slash", "../escape", false},
      {"absolute path", "C:\\windows\\escape", false},
      {"network path", "\\\\server\\share\\escape", false},
      {"drive-relative", "C:escape", false},
      {"alternate stream", "name:stream", false},
      {"default stream", "name::$DATA", false},
      {"device path", "\\\\.\\NUL", false},
      {"carriage return", "a\rb", false},
      {"line feed", "a\nb", false},
      {"escape", "a\x1b[2Jb", false},
      {"pipe", "a|b", false},
      {"redirections", "<a>", false},
      {"wildcards", "a*?", false},
      {"quote", "a\"b", false},
      {"300 characters", std::string(300, 'n'), false},
  };
  return names;
}

}  // namespace

TEST(HostileChannelNames, OpenAFileInsideTheDirectoryOrAreRefusedAndLogged) {
  ScratchDir dir;
  const std::string parent = ParentOf(dir.Path());
  const std::string root = dir.Path().substr(0, 3);  // "C:\"
  const std::string current = CurrentDirectory();
  const std::set<std::string> parentBefore = Entries(parent);
  const std::set<std::string> rootBefore = Entries(root);
  const std::set<std::string> currentBefore = Entries(current);

  const std::vector<HostileName>& names = Names();
  std::vector<std::string> expectedFiles;
  HandlerFixture f;
  f.Run({[&](DialogHarness& h) {
    f.SetOutputDir(dir.Path());
    for (size_t i = 0; i < names.size(); ++i) {
      const HostileName& c = names[i];
      SCOPED_TRACE(c.what);
      const LONG nId = static_cast<LONG>(i);
      const std::string file = "," + std::to_string(nId) + "-" + c.name + "-1.0-.txt";
      f.Sink()->OnChannelAdded(1, nId, c.name.c_str(), 1.0);
      // The path in the log shows a control character of the name escaped, on one line.
      EXPECT_EQ(LastLogLine(h), (c.bOpened ? "Opened file: " : "Error opening file: ") +
                                    dumper::EscapeForLog(dir.File(file)));
      f.Data(nId, {static_cast<double>(i)});
      if (c.bOpened) expectedFiles.push_back(file);
    }
  }});
  f.DestroyDialog();

  std::sort(expectedFiles.begin(), expectedFiles.end());
  EXPECT_EQ(dir.FileNames(), expectedFiles);
  for (size_t i = 0; i < names.size(); ++i) {
    if (!names[i].bOpened) continue;
    SCOPED_TRACE(names[i].what);
    const std::string path = dir.File("," + std::to_string(i) + "-" + names[i].name + "-1.0-.txt");
    const std::optional<std::string> bytes = ReadWholeFile(path);
    ASSERT_TRUE(bytes.has_value());
    // The sample i in the text form: a device or a stream would not give it back.
    EXPECT_EQ(std::stod(*bytes), static_cast<double>(i));
    EXPECT_EQ(bytes->substr(bytes->size() - 2), "\r\n");
    EXPECT_EQ(GetFileAttributesA(path.c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
  }

  std::set<std::string> parentAfter = Entries(parent);
  parentAfter.erase(dir.Path().substr(parent.size() + 1));
  std::set<std::string> expectedParent = parentBefore;
  expectedParent.erase(dir.Path().substr(parent.size() + 1));
  EXPECT_EQ(parentAfter, expectedParent) << "something was written beside the output directory";
  EXPECT_EQ(Entries(root), rootBefore) << "something was written at the root of the drive";
  EXPECT_EQ(Entries(current), currentBefore) << "something was written in the current directory";
}
