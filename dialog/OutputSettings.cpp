// OutputSettings.cpp: the output directory box with its Set button, the Text and Binary radio
// buttons, and the close of the dialog while the folder browser is open.
#include "dialog/DumperDlg.h"

#include <shlobj.h>

namespace {

// Tells the dialog which window the browser is, so that a close can cancel it; changes nothing
// in the browser itself.
int CALLBACK NoteFolderBrowser(HWND hWnd, UINT uMsg, LPARAM, LPARAM lpData) {
  if (uMsg == BFFM_INITIALIZED) *reinterpret_cast<HWND*>(lpData) = hWnd;
  return 0;
}

}  // namespace

void CDumperDlg::OnSetButton() {
  // No owner (the dialog stays usable while the browser is shown), no root (the desktop), no
  // display name, no flags: only the title, and a callback that notes the browser's window.
  BROWSEINFOA bi = {};
  bi.lpszTitle = "Pick a Directory";
  bi.lpfn = &NoteFolderBrowser;
  bi.lParam = reinterpret_cast<LPARAM>(&m_hFolderBrowser);
  LPITEMIDLIST pidl = SHBrowseForFolderA(&bi);
  m_hFolderBrowser = nullptr;
  if (!pidl) return;

  // An item that is no file-system folder leaves the box as it was. A dialog closed while the
  // browser was open has cancelled it, so no item comes back after the close.
  char szPath[MAX_PATH];
  if (SHGetPathFromIDListA(pidl, szPath)) m_editOutputDir.SetWindowText(szPath);

  IMalloc* pMalloc = nullptr;
  if (SUCCEEDED(SHGetMalloc(&pMalloc))) {
    pMalloc->Free(pidl);
    pMalloc->Release();
  }
}

void CDumperDlg::OnCancel() {
  // The browser runs its own message loop inside OnSetButton; until it returns, the dialog's
  // loop cannot see the end and the window would stay hidden, still recording. Cancelled, the
  // browser gives back no item and its loop ends at once.
  if (m_hFolderBrowser && ::IsWindow(m_hFolderBrowser)) {
    ::PostMessageA(m_hFolderBrowser, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
  }
  CDialog::OnCancel();
}

void CDumperDlg::OnTextRadio() {
  m_bBinary = FALSE;
  m_sessionRecord.NoteForm(m_bBinary);
}

void CDumperDlg::OnBinaryRadio() {
  m_bBinary = TRUE;
  m_sessionRecord.NoteForm(m_bBinary);
}
