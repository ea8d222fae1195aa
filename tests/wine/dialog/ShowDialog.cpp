// show_dialog: not a test. Shows the real dialog with the fake component for a while (the first
// argument, in milliseconds; 4000 by default) and closes it; with a second argument "reports" a
// few reports fill its log first. For screenshots under Xvfb:
//   wine show_dialog.exe 4000 & sleep 2; import -window root shot.png
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "dialog/DumperDlg.h"
#include "tests/wine/support/DialogHarness.h"
#include "tests/wine/support/FakeDataClient.h"

int main(int argc, char** argv) {
  const int nMs = argc > 1 ? std::atoi(argv[1]) : 4000;
  const bool bReports = argc > 2 && std::strcmp(argv[2], "reports") == 0;
  CallLog log;
  FakeDataClient fake(log);
  DialogHarness h;
  FakeComponentRegistration reg(&fake);
  CDumperDlg dlg;

  std::vector<DialogHarness::Step> steps;
  steps.push_back([&](DialogHarness& h) {
    if (!bReports) return;
    IDataClientSink* pSink = fake.Sink();
    pSink->OnServerAdded(1, "Demo Server");
    SetWindowTextA(h.Item(IDC_SERVER), "Demo Server");
    h.Click(IDC_CONNECT);
    pSink->OnConnectResult(1, "Demo Server", S_OK);
    pSink->OnChannelAdded(1, 0, "EEG Fp1", 256.0);
    pSink->OnChannelAdded(1, 1, "EEG Fp2", 256.0);
    pSink->OnChannelAdded(1, 2, "ECG", 512.0);
    pSink->OnPlaying(1);
  });
  // Idle ticks (a few milliseconds each) while the dialog is on the screen.
  for (int i = 0; i < nMs / 5; ++i) steps.push_back([](DialogHarness&) {});
  steps.push_back([](DialogHarness& h) { h.PostKey(VK_ESCAPE); });
  return h.Run(dlg, steps, static_cast<DWORD>(nMs) * 4 + 10000) == IDCANCEL ? 0 : 1;
}
