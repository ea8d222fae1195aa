// OutputSettings.cpp: the output directory box with its Set button, and the Text and Binary
// radio buttons.
#include "dialog/DumperDlg.h"

#include <shlobj.h>

void CDumperDlg::OnSetButton() {
  // No owner, no root (the desktop), no display name, no flags, no callback: only the title.
  BROWSEINFOA bi = {};
  bi.lpszTitle = "Pick a Directory";
  LPITEMIDLIST pidl = SHBrowseForFolderA(&bi);
  if (!pidl) return;

  // An item that is no file-system folder leaves the box as it was.
  char szPath[MAX_PATH];
  if (SHGetPathFromIDListA(pidl, szPath)) m_editOutputDir.SetWindowText(szPath);

  IMalloc* pMalloc = nullptr;
  if (SUCCEEDED(SHGetMalloc(&pMalloc))) {
    pMalloc->Free(pidl);
    pMalloc->Release();
  }
}

void CDumperDlg::OnTextRadio() { m_bBinary = FALSE; }

void CDumperDlg::OnBinaryRadio() { m_bBinary = TRUE; }
