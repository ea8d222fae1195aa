// App.h: the application object and the process-wide helpers.
//
//   CWinApp                the one application object: InitInstance, the main window, icons
//   AfxWinMain             the program's start: what WinMain calls
//   AfxGetApp, AfxGetInstanceHandle, AfxGetResourceHandle, AfxFindResourceHandle
//   AfxMessageBox          a message box owned by the main window, captioned with the app's name
//   AfxInitRichEdit        loads the rich edit control of version 1.0 (riched32.dll)
//
// The application object is a global of the program, constructed before WinMain runs;
// AfxGetApp returns it from its construction on. A program's WinMain is one line:
//
//   int WINAPI WinMain(HINSTANCE h, HINSTANCE p, LPSTR cmd, int show) {
//     return AfxWinMain(h, p, cmd, show);
//   }
#pragma once

#include <windows.h>

#include "classlib/Wnd.h"

// The command id of Help, routed to CWinApp::OnHelp by a line ON_COMMAND(ID_HELP, OnHelp).
#define ID_HELP 0xE146

class CWinApp : public CCmdTarget {
 public:
  // pszAppName null: the name is the program file's name without its extension.
  explicit CWinApp(LPCSTR lpszAppName = nullptr);
  ~CWinApp() override;

  // The program's work; FALSE ends the program without a message loop of its own.
  virtual BOOL InitInstance() { return TRUE; }
  // A message loop until WM_QUIT, for programs whose InitInstance returns TRUE.
  virtual int Run();
  // The process's exit code.
  virtual int ExitInstance() { return 0; }

  // LoadIcon of the resource module that holds the icon group (AfxFindResourceHandle).
  HICON LoadIcon(UINT nIDResource) const;
  HICON LoadIcon(LPCSTR lpszResourceName) const;
  // The system draws every control three-dimensional; there is nothing to load. TRUE.
  BOOL Enable3dControls() { return TRUE; }

  // Help for the main window: WinHelp with the help file beside the program.
  afx_msg void OnHelp();

  HINSTANCE m_hInstance;
  CWnd* m_pMainWnd = nullptr;
  LPCSTR m_pszAppName;
  LPCSTR m_pszHelpFilePath;

  static const AFX_MSGMAP* GetThisMessageMap();
  const AFX_MSGMAP* GetMessageMap() const override;

 private:
  char m_szAppName[MAX_PATH];
  char m_szHelpFilePath[MAX_PATH];
};

CWinApp* AfxGetApp();
HINSTANCE AfxGetInstanceHandle();
HINSTANCE AfxGetResourceHandle();
// The module that holds the resource: the program's own (the only resource module here).
HINSTANCE AfxFindResourceHandle(LPCSTR lpszName, LPCSTR lpszType);

// MessageBox with the application's name as caption, owned by the main window while that is
// visible; returns the button that closed it.
int AfxMessageBox(LPCSTR lpszText, UINT nType = MB_OK, UINT nIDHelp = 0);

// LoadLibrary of riched32.dll, once per process; FALSE when it cannot be loaded.
BOOL AfxInitRichEdit();

int AfxWinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPSTR lpCmdLine, int nCmdShow);
