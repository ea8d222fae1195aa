// HandlerFixture.h: what the tests of the dialog's handlers share.
//
//   HandlerFixture  the real dialog with the scripted fake component, run by the harness
//   ScratchDir      a fresh directory under the Windows temp folder, removed with its files
//   ReadWholeFile   a file's bytes, or nullopt when it cannot be opened
//   LogLines        the log split into lines (without their CR LF)
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dialog/DumpFiles.h"
#include "dialog/DumperDlg.h"
#include "tests/wine/support/DialogHarness.h"
#include "tests/wine/support/FakeDataClient.h"

using Lines = std::vector<std::string>;

// Every run starts as the program does: no connection has been made yet, so the stamp is empty
// (it is a process global that the program never clears).
struct HandlerFixture {
  CallLog log;
  FakeDataClient fake{log};
  DialogHarness h;
  FakeComponentRegistration reg{&fake};
  std::unique_ptr<CDumperDlg> dlg;

  HandlerFixture() {
    g_szConnectStamp[0] = '\0';
    dlg = std::make_unique<CDumperDlg>();
  }

  // Runs the steps and then closes the dialog with Escape.
  void Run(std::vector<DialogHarness::Step> steps, DWORD timeoutMs = 20000) {
    steps.push_back([](DialogHarness& h) { h.PostKey(VK_ESCAPE); });
    EXPECT_EQ(h.Run(*dlg, std::move(steps), timeoutMs), IDCANCEL);
  }
  // Destroys the dialog object, as the program does once the modal loop has returned.
  void DestroyDialog() { dlg.reset(); }

  IDataClientSink* Sink() { return fake.Sink(); }
  void SetOutputDir(const std::string& dir) { SetWindowTextA(h.Item(IDC_OUTPUT_DIR), dir.c_str()); }
  void Data(LONG nId, const std::vector<double>& samples) {
    Sink()->OnChannelData(1, nId, samples.data(), static_cast<ULONG>(samples.size()));
  }
};

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // Without a trailing backslash.
  const std::string& Path() const { return m_path; }
  std::string File(const std::string& name) const { return m_path + "\\" + name; }
  // The names of the files in it, sorted.
  std::vector<std::string> FileNames() const;

 private:
  std::string m_path;
};

std::optional<std::string> ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const std::string& bytes);
// The size on disk as the system sees it (what a crash would leave), or -1.
long long FileSizeOnDisk(const std::string& path);

Lines LogLines(const DialogHarness& h);
std::string LastLogLine(const DialogHarness& h);

// The bytes of the samples as a binary dump file holds them.
std::string RawBytes(const std::vector<double>& samples);

// Handles the thread's messages (timers included) for the given time.
void PumpFor(const DialogHarness& h, DWORD ms);
