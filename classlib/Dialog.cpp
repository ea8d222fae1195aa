#include "classlib/Dialog.h"

#include "classlib/App.h"

namespace {

// Reads the style and the position of a DIALOG or DIALOGEX template.
struct TemplateHead {
  DWORD style;
  short x;
  short y;
};

TemplateHead ReadTemplateHead(const void* pTemplate) {
  const WORD* pw = static_cast<const WORD*>(pTemplate);
  const bool bExtended = pw[0] == 1 && pw[1] == 0xFFFF;
  const BYTE* pb = static_cast<const BYTE*>(pTemplate);
  TemplateHead head;
  if (bExtended) {
    // dlgVer, signature, helpID, exStyle, style, cDlgItems, x, y, ...
    head.style = *reinterpret_cast<const DWORD*>(pb + 12);
    head.x = *reinterpret_cast<const short*>(pb + 18);
    head.y = *reinterpret_cast<const short*>(pb + 20);
  } else {
    // style, dwExtendedStyle, cdit, x, y, ...
    head.style = *reinterpret_cast<const DWORD*>(pb);
    head.x = *reinterpret_cast<const short*>(pb + 10);
    head.y = *reinterpret_cast<const short*>(pb + 12);
  }
  return head;
}

// The dialog manager gives the DLGPROC every message the dialog's own procedure passes on; all
// of them have had their handling by then.
INT_PTR CALLBACK PassOnDlgProc(HWND, UINT, WPARAM, LPARAM) { return FALSE; }

}  // namespace

void DDX_Control(CDataExchange* pDX, int nIDC, CWnd& rControl) {
  if (rControl.m_hWnd) return;
  rControl.SubclassWindow(::GetDlgItem(pDX->m_pDlgWnd->m_hWnd, nIDC));
}

CDialog::CDialog(UINT nIDTemplate, CWnd* pParentWnd)
    : m_nIDHelp(nIDTemplate), m_nIDTemplate(nIDTemplate), m_pParentWnd(pParentWnd) {}

// clang-format off
BEGIN_MESSAGE_MAP(CDialog, CWnd)
  ON_MESSAGE(WM_INITDIALOG, HandleInitDialog)
  ON_COMMAND(IDOK, OnOKCommand)
  ON_COMMAND(IDCANCEL, OnCancelCommand)
END_MESSAGE_MAP()
// clang-format on

INT_PTR CDialog::DoModal() {
  LPCSTR lpszName = MAKEINTRESOURCEA(m_nIDTemplate);
  HINSTANCE hInst = AfxFindResourceHandle(lpszName, RT_DIALOG);
  HRSRC hResource = ::FindResourceA(hInst, lpszName, RT_DIALOG);
  HGLOBAL hTemplate = hResource ? ::LoadResource(hInst, hResource) : nullptr;
  const void* pTemplate = hTemplate ? ::LockResource(hTemplate) : nullptr;
  if (!pTemplate) return -1;

  const TemplateHead head = ReadTemplateHead(pTemplate);
  m_bAutoCenter = head.x == 0 && head.y == 0 && !(head.style & (DS_CENTER | DS_CENTERMOUSE));
  m_bEndModal = FALSE;
  m_nModalResult = -1;

  HWND hParent = m_pParentWnd ? m_pParentWnd->m_hWnd : nullptr;
  HookWindowCreate();
  HWND hWnd = ::CreateDialogIndirectParamA(hInst, static_cast<LPCDLGTEMPLATEA>(pTemplate), hParent,
                                           PassOnDlgProc, 0);
  UnhookWindowCreate();
  // A window abandoned in WM_CREATE has been destroyed (and unbound) already.
  if (!hWnd) return -1;

  if (hParent) ::EnableWindow(hParent, FALSE);
  RunModalLoop();
  if (hParent) {
    ::EnableWindow(hParent, TRUE);
    ::SetActiveWindow(hParent);
  }
  if (m_hWnd) ::DestroyWindow(m_hWnd);
  return m_nModalResult;
}

void CDialog::RunModalLoop() {
  MSG msg;
  while (!m_bEndModal && m_hWnd) {
    if (!::PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE)) AfxFreeTemporaries();
    const BOOL bGot = ::GetMessageA(&msg, nullptr, 0, 0);
    if (bGot == -1) break;
    if (bGot == 0) {
      ::PostQuitMessage(static_cast<int>(msg.wParam));  // for the loop outside ours
      break;
    }
    if (!m_hWnd || !::IsDialogMessageA(m_hWnd, &msg)) {
      ::TranslateMessage(&msg);
      ::DispatchMessageA(&msg);
    }
  }
  AfxFreeTemporaries();
}

void CDialog::EndDialog(int nResult) {
  m_nModalResult = nResult;
  m_bEndModal = TRUE;
  // Hides the window and posts a message, so that the loop wakes up.
  if (m_hWnd) ::EndDialog(m_hWnd, nResult);
}

BOOL CDialog::UpdateData(BOOL bSaveAndValidate) {
  CDataExchange dx(this, bSaveAndValidate);
  DoDataExchange(&dx);
  return TRUE;
}

void CDialog::DoDataExchange(CDataExchange*) {}

BOOL CDialog::OnInitDialog() {
  UpdateData(FALSE);
  return TRUE;
}

LRESULT CDialog::HandleInitDialog(WPARAM, LPARAM) {
  if (m_bAutoCenter) CenterWindow();
  return OnInitDialog();
}

void CDialog::OnOK() {
  if (!UpdateData(TRUE)) return;
  EndDialog(IDOK);
}

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

BOOL CDialog::OnCmdMsg(UINT nID, int nCode, WPARAM wParam, LPARAM lParam) {
  if (CWnd::OnCmdMsg(nID, nCode, wParam, lParam)) return TRUE;
  CWinApp* pApp = AfxGetApp();
  return pApp && pApp->OnCmdMsg(nID, nCode, wParam, lParam);
}
