/*
 * Keeps the single application object and runs the program around it. The CWinApp constructor
 * stores its own address in g_pApp, which the Afx functions read, so an application object must
 * exist before AfxWinMain is called. AfxWinMain then goes through InitInstance, the message loop
 * in Run and ExitInstance.
 */
#include "classlib/App.h"

#include <cstring>

namespace {

CWinApp* g_pApp = nullptr;

// The program file's path with its extension replaced; the whole path when it has none.
void ModulePathWithExtension(HINSTANCE hInstance, const char* pszExtension, char* pszOut,
                             size_t nOut) {
  char szPath[MAX_PATH] = "";
  ::GetModuleFileNameA(hInstance, szPath, MAX_PATH);
  char* pDot = std::strrchr(szPath, '.');
  char* pSlash = std::strrchr(szPath, '\\');
  // A dot counts only after the last backslash: in C:\a.b\prog it belongs to the folder, and
  // cutting there would lose the file name.
  if (pDot && (!pSlash || pDot > pSlash)) *pDot = '\0';
  ::lstrcpynA(pszOut, szPath, static_cast<int>(nOut));
  const size_t nUsed = std::strlen(pszOut);
  ::lstrcpynA(pszOut + nUsed, pszExtension, static_cast<int>(nOut - nUsed));
}

}  // namespace

CWinApp::CWinApp(LPCSTR lpszAppName)
    : m_hInstance(::GetModuleHandleA(nullptr)), m_pszHelpFilePath(m_szHelpFilePath) {
  g_pApp = this;
  if (lpszAppName) {
    ::lstrcpynA(m_szAppName, lpszAppName, MAX_PATH);
  } else {
    // Without a given name, the bare file name serves: C:\bin\tool.exe gives tool.
    char szBase[MAX_PATH];
    ModulePathWithExtension(m_hInstance, "", szBase, MAX_PATH);
    const char* pSlash = std::strrchr(szBase, '\\');
    ::lstrcpynA(m_szAppName, pSlash ? pSlash + 1 : szBase, MAX_PATH);
  }
  m_pszAppName = m_szAppName;
  ModulePathWithExtension(m_hInstance, ".HLP", m_szHelpFilePath, MAX_PATH);
}

CWinApp::~CWinApp() {
  // An object constructed later has replaced this one in g_pApp and must stay registered.
  if (g_pApp == this) g_pApp = nullptr;
}

// clang-format off
BEGIN_MESSAGE_MAP(CWinApp, CCmdTarget)
END_MESSAGE_MAP()
// clang-format on

int CWinApp::Run() {
  MSG msg;
  // GetMessageA returns 0 for WM_QUIT and -1 on an error; both end the loop.
  while (::GetMessageA(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageA(&msg);
    // Runs after each dispatched message, so nothing it frees may be kept for the next one.
    AfxFreeTemporaries();
  }
  return ExitInstance();
}

HICON CWinApp::LoadIcon(UINT nIDResource) const { return LoadIcon(MAKEINTRESOURCEA(nIDResource)); }

HICON CWinApp::LoadIcon(LPCSTR lpszResourceName) const {
  return ::LoadIconA(AfxFindResourceHandle(lpszResourceName, RT_GROUP_ICON), lpszResourceName);
}

void CWinApp::OnHelp() {
  HWND hWnd = m_pMainWnd ? m_pMainWnd->m_hWnd : nullptr;
  ::WinHelpA(hWnd, m_pszHelpFilePath, HELP_FINDER, 0);
}

CWinApp* AfxGetApp() { return g_pApp; }

HINSTANCE AfxGetInstanceHandle() {
  return g_pApp ? g_pApp->m_hInstance : ::GetModuleHandleA(nullptr);
}

HINSTANCE AfxGetResourceHandle() { return AfxGetInstanceHandle(); }

HINSTANCE AfxFindResourceHandle(LPCSTR, LPCSTR) { return AfxGetResourceHandle(); }

int AfxMessageBox(LPCSTR lpszText, UINT nType, UINT) {
  CWinApp* pApp = AfxGetApp();
  HWND hOwner = nullptr;
  // A missing or hidden main window is not made the owner; the box then has none.
  if (pApp && pApp->m_pMainWnd && pApp->m_pMainWnd->m_hWnd &&
      ::IsWindowVisible(pApp->m_pMainWnd->m_hWnd)) {
    hOwner = pApp->m_pMainWnd->m_hWnd;
  }
  return ::MessageBoxA(hOwner, lpszText, pApp ? pApp->m_pszAppName : nullptr, nType);
}

BOOL AfxInitRichEdit() {
  // Loaded on the first call only; a failure is remembered too, and later calls do not retry.
  static HMODULE hRichEdit = ::LoadLibraryA("riched32.dll");
  return hRichEdit != nullptr;
}

int AfxWinMain(HINSTANCE hInstance, HINSTANCE, LPSTR, int) {
  CWinApp* pApp = AfxGetApp();
  if (!pApp) return -1;
  pApp->m_hInstance = hInstance;
  // Run ends by calling ExitInstance itself, so it is called here only when InitInstance fails.
  const int nExitCode = pApp->InitInstance() ? pApp->Run() : pApp->ExitInstance();
  AfxFreeTemporaries();
  return nExitCode;
}
