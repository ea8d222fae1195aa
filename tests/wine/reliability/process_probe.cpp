// process_probe: what another Windows process holds, for the long runs' leak figures.
//
//   process_probe PID     prints "handles H windows W gdi G user U log_chars C last_line_y Y
//                         log_height LH"
//
// handles: the process's kernel handles, from the system's handle list; windows: its top-level
// windows and their children; gdi and user: GetGuiResources, which Wine answers with 0 (the
// figures are kept for Windows). GetProcessHandleCount also answers 0 under Wine, so the handle
// list is used instead. last_line_y is where the log's newest line lies in the log control
// (visible when 0 <= Y < LH), asked with EM_POSFROMCHAR in the form that returns the position
// (the rich edit 1.0 form that takes a POINTL pointer cannot cross processes).
#include <windows.h>
#include <winternl.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr ULONG kSystemHandleInformation = 16;
constexpr NTSTATUS kStatusInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004L);

struct HandleEntry {
  ULONG nOwnerPid;
  BYTE nObjectType;
  BYTE nFlags;
  USHORT nValue;
  PVOID pObject;
  ULONG nAccess;
};

struct HandleList {
  ULONG nCount;
  HandleEntry entries[1];
};

long CountKernelHandles(DWORD pid) {
  std::vector<char> buffer(1 << 20);
  for (;;) {
    ULONG nReturned = 0;
    const NTSTATUS status =
        NtQuerySystemInformation(static_cast<SYSTEM_INFORMATION_CLASS>(kSystemHandleInformation),
                                 buffer.data(), static_cast<ULONG>(buffer.size()), &nReturned);
    if (status == kStatusInfoLengthMismatch) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (status != 0) return -1;
    break;
  }
  const HandleList* pList = reinterpret_cast<const HandleList*>(buffer.data());
  long nHandles = 0;
  for (ULONG i = 0; i < pList->nCount; ++i) {
    if (pList->entries[i].nOwnerPid == pid) ++nHandles;
  }
  return nHandles;
}

struct WindowCount {
  DWORD pid;
  long nWindows;
};

BOOL CALLBACK CountChild(HWND, LPARAM lParam) {
  ++reinterpret_cast<WindowCount*>(lParam)->nWindows;
  return TRUE;
}

BOOL CALLBACK CountTopLevel(HWND hwnd, LPARAM lParam) {
  WindowCount* pCount = reinterpret_cast<WindowCount*>(lParam);
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  if (pid == pCount->pid) {
    ++pCount->nWindows;
    EnumChildWindows(hwnd, CountChild, lParam);
  }
  return TRUE;
}

struct DialogSearch {
  DWORD pid;
  HWND hwndDialog;
};

BOOL CALLBACK FindDialog(HWND hwnd, LPARAM lParam) {
  DialogSearch* pSearch = reinterpret_cast<DialogSearch*>(lParam);
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  char szClass[16] = "";
  GetClassNameA(hwnd, szClass, sizeof szClass);
  if (pid != pSearch->pid || lstrcmpA(szClass, "#32770") != 0) return TRUE;
  pSearch->hwndDialog = hwnd;
  return FALSE;
}

LRESULT Ask(HWND hwnd, UINT nMsg, WPARAM wParam) {
  DWORD_PTR nResult = 0;
  SendMessageTimeoutA(hwnd, nMsg, wParam, 0, SMTO_ABORTIFHUNG, 5000, &nResult);
  return static_cast<LRESULT>(nResult);
}

void PrintLogView(DWORD pid) {
  constexpr int kLogId = 1000;
  DialogSearch search = {pid, nullptr};
  EnumWindows(FindDialog, reinterpret_cast<LPARAM>(&search));
  HWND hwndLog = search.hwndDialog ? GetDlgItem(search.hwndDialog, kLogId) : nullptr;
  if (!hwndLog) {
    std::printf(" log_chars -1 last_line_y -1 log_height -1\n");
    return;
  }
  // The newest line's last character: the one before the line end that starts the log's last
  // (empty) line, in the control's own indexing (a line end counts one there, two in the text's
  // length). The dialog may append between two questions, so the answers are taken again until
  // the end stayed where it was.
  LRESULT nChars = 0, nPos = 0;
  for (int attempt = 0; attempt < 10; ++attempt) {
    const LRESULT nLines = Ask(hwndLog, EM_GETLINECOUNT, 0);
    const LRESULT nEnd =
        Ask(hwndLog, EM_LINEINDEX, static_cast<WPARAM>(nLines > 0 ? nLines - 1 : 0));
    nPos = Ask(hwndLog, EM_POSFROMCHAR, static_cast<WPARAM>(nEnd >= 2 ? nEnd - 2 : 0));
    nChars = Ask(hwndLog, WM_GETTEXTLENGTH, 0);
    if (Ask(hwndLog, EM_GETLINECOUNT, 0) == nLines &&
        Ask(hwndLog, EM_LINEINDEX, static_cast<WPARAM>(nLines > 0 ? nLines - 1 : 0)) == nEnd)
      break;
  }
  RECT rc = {};
  GetClientRect(hwndLog, &rc);
  std::printf(" log_chars %ld last_line_y %d log_height %ld\n", static_cast<long>(nChars),
              static_cast<short>(HIWORD(nPos)), static_cast<long>(rc.bottom));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: process_probe PID\n");
    return 2;
  }
  const DWORD pid = std::strtoul(argv[1], nullptr, 10);
  HANDLE hProcess = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid);
  if (!hProcess) {
    std::fprintf(stderr, "process_probe: no process %lu\n", static_cast<unsigned long>(pid));
    return 1;
  }
  WindowCount windows = {pid, 0};
  EnumWindows(CountTopLevel, reinterpret_cast<LPARAM>(&windows));
  std::printf("handles %ld windows %ld gdi %lu user %lu", CountKernelHandles(pid), windows.nWindows,
              static_cast<unsigned long>(GetGuiResources(hProcess, GR_GDIOBJECTS)),
              static_cast<unsigned long>(GetGuiResources(hProcess, GR_USEROBJECTS)));
  PrintLogView(pid);
  CloseHandle(hProcess);
  return 0;
}
