// DumperApp.cpp: the one application object and the program's start.
#include "app/DumperApp.h"

#include "dialog/DumperDlg.h"

CDumperApp theApp;

CDumperApp::CDumperApp() : CWinApp(nullptr) {}

// clang-format off
BEGIN_MESSAGE_MAP(CDumperApp, CWinApp)
  ON_COMMAND(ID_HELP, CWinApp::OnHelp)
END_MESSAGE_MAP()
// clang-format on

BOOL CDumperApp::InitInstance() {
  AfxInitRichEdit();
  Enable3dControls();

  CDumperDlg dlg(nullptr);
  m_pMainWnd = &dlg;
  dlg.DoModal();
  // The dialog has been destroyed and its dump files closed by the time this returns; FALSE ends
  // the program without a message loop of its own.
  return FALSE;
}

int WINAPI WinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPSTR lpCmdLine, int nCmdShow) {
  return AfxWinMain(hInstance, hPrevInstance, lpCmdLine, nCmdShow);
}
