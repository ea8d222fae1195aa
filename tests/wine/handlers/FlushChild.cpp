// flush_child: not a test by itself; the child process that FlushTest kills (see KillChild.h).
#include <windows.h>

#include <string>
#include <vector>

#include "dialog/DumpFiles.h"
#include "dialog/DumperDlg.h"
#include "tests/wine/handlers/KillChild.h"
#include "tests/wine/support/DialogHarness.h"
#include "tests/wine/support/FakeDataClient.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string dir = argv[1];
  const std::string eventName = argv[2];
  CallLog log;
  FakeDataClient fake(log);
  DialogHarness h;
  FakeComponentRegistration reg(&fake);
  CDumperDlg dlg;

  const std::vector<double> samples = KillChildSamples();
  std::vector<DialogHarness::Step> steps;
  steps.push_back([&](DialogHarness& h) {
    SetWindowTextA(h.Item(IDC_OUTPUT_DIR), dir.c_str());
    IDataClientSink* pSink = fake.Sink();
    pSink->OnChannelAdded(1, 3, "Kill", 100.0);
    pSink->OnChannelAdded(1, 4, "Kill", 100.0);
    // Blocks of ten samples, as a slow source would send them.
    for (size_t i = 0; i < samples.size(); i += 10) {
      h.Click(IDC_FORMAT_TEXT);
      pSink->OnChannelData(1, 3, &samples[i], 10);
      h.Click(IDC_FORMAT_BINARY);
      pSink->OnChannelData(1, 4, &samples[i], 10);
    }
    HANDLE hEvent = OpenEventA(EVENT_MODIFY_STATE, FALSE, eventName.c_str());
    if (hEvent) {
      SetEvent(hEvent);
      CloseHandle(hEvent);
    }
  });
  // Idles with the dialog open until it is killed (or gives up after 20 s).
  steps.push_back([](DialogHarness& h) {
    const DWORD dwStart = GetTickCount();
    MSG msg;
    while (GetTickCount() - dwStart < 20000) {
      while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (!IsDialogMessageA(h.Dialog(), &msg)) {
          TranslateMessage(&msg);
          DispatchMessageA(&msg);
        }
      }
      Sleep(10);
    }
  });
  steps.push_back([](DialogHarness& h) { h.PostKey(VK_ESCAPE); });
  h.Run(dlg, steps, 60000);
  return 0;
}
