// dumper-driver: drives a running dumper through its window from another process, one step per
// invocation, so shell scripts can run a whole session (demo, end-to-end tests).
//
//   dumper-driver find [SECONDS]              wait for the dialog; exit 0 when it is there
//   dumper-driver wait-server [SECONDS]       wait until the server box has a text; print it
//   dumper-driver click ID                    press a button (BM_CLICK)
//   dumper-driver press ID                    the same, posted: for a button whose handler
//                                             shows a window of its own and returns only when
//                                             that is closed (Set, the folder browser)
//   dumper-driver wait-window [SECONDS]       wait for a visible top-level window of the
//                                             dumper's thread other than the dialog; print
//                                             "owner=0|1 dialog_enabled=0|1"
//   dumper-driver set-text ID TEXT            replace a control's text (WM_SETTEXT)
//   dumper-driver text ID                     print a control's text (WM_GETTEXT)
//   dumper-driver wait-log TEXT [SECONDS [N]] wait until the event log holds TEXT (N times)
//   dumper-driver log                         print the event log
//   dumper-driver close [SECONDS]             close the dialog (SC_CLOSE) and wait until it is gone
//   dumper-driver pid                         print the dumper's Windows process id
//   dumper-driver pids                        print the process id of every dumper, one a line
//   dumper-driver hold-desktop                keep the window system's desktop open until killed
//
// With several dumpers running, DUMPER_PID (a Windows process id, as pids prints it) picks the
// one to drive; without it, the steps drive the first dumper found.
//
// Texts are read with WM_GETTEXT: GetWindowText of another process's control returns stale text.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char kCaption[] = "Tarnwell Vexmora Data Dumper V0.1";
const int kLogId = 1000;
const int kServerId = 1004;

DWORD ProcessOf(HWND hwnd) {
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  return pid;
}

// The dumper of process DUMPER_PID, or the first dumper found.
HWND FindDumper() {
  const char* pszPid = std::getenv("DUMPER_PID");
  const DWORD wanted = pszPid ? std::strtoul(pszPid, nullptr, 10) : 0;
  for (HWND hwnd = nullptr; (hwnd = FindWindowExA(nullptr, hwnd, "#32770", kCaption));)
    if (wanted == 0 || ProcessOf(hwnd) == wanted) return hwnd;
  return nullptr;
}

HWND WaitForDumper(double seconds) {
  for (DWORD start = GetTickCount();;) {
    if (HWND hwnd = FindDumper()) return hwnd;
    if (GetTickCount() - start > seconds * 1000) return nullptr;
    Sleep(50);
  }
}

std::string ControlText(HWND dialog, int id) {
  HWND control = GetDlgItem(dialog, id);
  if (!control) return std::string();
  DWORD_PTR length = 0;
  if (!SendMessageTimeoutA(control, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 5000, &length))
    return std::string();
  std::string text(length + 1, '\0');
  DWORD_PTR copied = 0;
  SendMessageTimeoutA(control, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(&text[0]),
                      SMTO_ABORTIFHUNG, 5000, &copied);
  text.resize(copied);
  return text;
}

size_t CountOf(const std::string& text, const char* needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++count;
  return count;
}

// Waits until the control's text holds the needle `times` times, or, without a needle, until it
// is not empty (and prints it).
bool WaitFor(double seconds, HWND dialog, int id, const char* needle, size_t times = 1) {
  for (DWORD start = GetTickCount();;) {
    std::string text = ControlText(dialog, id);
    if (needle ? CountOf(text, needle) >= times : !text.empty()) {
      if (!needle) std::printf("%s\n", text.c_str());
      return true;
    }
    if (GetTickCount() - start > seconds * 1000) return false;
    Sleep(50);
  }
}

int Usage() {
  std::fprintf(stderr,
               "usage: dumper-driver find|wait-server|click|press|wait-window|set-text|text|"
               "wait-log|log|close|pid|pids|hold-desktop ...\n");
  return 2;
}

struct OtherWindowSearch {
  HWND dialog;
  DWORD thread;
  HWND found;
};

BOOL CALLBACK FindOtherWindow(HWND hwnd, LPARAM lParam) {
  OtherWindowSearch* search = reinterpret_cast<OtherWindowSearch*>(lParam);
  if (hwnd != search->dialog && IsWindowVisible(hwnd) &&
      GetWindowThreadProcessId(hwnd, nullptr) == search->thread) {
    search->found = hwnd;
    return FALSE;
  }
  return TRUE;
}

// A visible top-level window of the dialog's thread other than the dialog, or null.
HWND WaitForOtherWindow(HWND dialog, double seconds) {
  OtherWindowSearch search = {dialog, GetWindowThreadProcessId(dialog, nullptr), nullptr};
  for (DWORD start = GetTickCount();;) {
    EnumWindows(&FindOtherWindow, reinterpret_cast<LPARAM>(&search));
    if (search.found) return search.found;
    if (GetTickCount() - start > seconds * 1000) return nullptr;
    Sleep(50);
  }
}

double SecondsArg(int argc, char** argv, int index, double fallback) {
  return argc > index ? std::atof(argv[index]) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string step = argv[1];
  if (step == "find") return WaitForDumper(SecondsArg(argc, argv, 2, 30)) ? 0 : 1;
  // Wine closes its desktop, and ends the desktop's process, about a second after the last
  // program that used it has ended, and starts both again for the next one: a program that
  // started just then waited 10 s for the desktop and then could open no window at all. A
  // program that stays keeps the desktop open; it answers its messages, so that nothing that
  // sends to every thread of the desktop waits for it.
  if (step == "hold-desktop") {
    GetDesktopWindow();
    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
    return 0;
  }
  if (step == "pids") {
    for (HWND hwnd = nullptr; (hwnd = FindWindowExA(nullptr, hwnd, "#32770", kCaption));)
      std::printf("%lu\n", static_cast<unsigned long>(ProcessOf(hwnd)));
    return 0;
  }

  HWND dialog = WaitForDumper(5);
  if (!dialog) {
    std::fprintf(stderr, "dumper-driver: no dumper window\n");
    return 1;
  }
  if (step == "wait-server")
    return WaitFor(SecondsArg(argc, argv, 2, 30), dialog, kServerId, nullptr) ? 0 : 1;
  if (step == "click" && argc >= 3) {
    HWND button = GetDlgItem(dialog, std::atoi(argv[2]));
    if (!button) return 1;
    DWORD_PTR result = 0;
    return SendMessageTimeoutA(button, BM_CLICK, 0, 0, SMTO_ABORTIFHUNG, 10000, &result) ? 0 : 1;
  }
  if (step == "press" && argc >= 3) {
    HWND button = GetDlgItem(dialog, std::atoi(argv[2]));
    return button && PostMessageA(button, BM_CLICK, 0, 0) ? 0 : 1;
  }
  if (step == "wait-window") {
    HWND other = WaitForOtherWindow(dialog, SecondsArg(argc, argv, 2, 30));
    if (!other) return 1;
    std::printf("owner=%d dialog_enabled=%d\n", GetWindow(other, GW_OWNER) ? 1 : 0,
                IsWindowEnabled(dialog) ? 1 : 0);
    return 0;
  }
  if (step == "set-text" && argc >= 4) {
    HWND control = GetDlgItem(dialog, std::atoi(argv[2]));
    DWORD_PTR result = 0;
    return control && SendMessageTimeoutA(control, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(argv[3]),
                                          SMTO_ABORTIFHUNG, 5000, &result)
               ? 0
               : 1;
  }
  if (step == "text" && argc >= 3) {
    std::printf("%s\n", ControlText(dialog, std::atoi(argv[2])).c_str());
    return 0;
  }
  if (step == "wait-log" && argc >= 3)
    return WaitFor(SecondsArg(argc, argv, 3, 30), dialog, kLogId, argv[2],
                   argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 1)
               ? 0
               : 1;
  if (step == "log") {
    const std::string log = ControlText(dialog, kLogId);
    std::fwrite(log.data(), 1, log.size(), stdout);
    return 0;
  }
  if (step == "pid") {
    std::printf("%lu\n", static_cast<unsigned long>(ProcessOf(dialog)));
    return 0;
  }
  if (step == "close") {
    PostMessageA(dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
    const double seconds = SecondsArg(argc, argv, 2, 30);
    for (DWORD start = GetTickCount(); IsWindow(dialog);) {
      if (GetTickCount() - start > seconds * 1000) return 1;
      Sleep(50);
    }
    return 0;
  }
  return Usage();
}
