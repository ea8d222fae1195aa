// Dialog.h: dialogs from templates, and binding their controls to members.
//
//   CDataExchange  the direction of one UpdateData pass, and the dialog it works on
//   DDX_Control    binds a control of the dialog to a member object (subclassing it)
//   CDialog        a modal dialog from a DIALOG or DIALOGEX template resource
//
// CDialog::DoModal creates the dialog (CreateDialogIndirectParam) with this object bound before
// its first message, so WM_CREATE reaches OnCreate, then runs a modal loop of its own through the
// dialog manager (IsDialogMessage: Tab, Enter for the default push button, Escape for IDCANCEL),
// and destroys the window when EndDialog has been called. The close button, the system menu's
// Close and Alt+F4 reach OnCancel through the dialog manager's WM_CLOSE handling. Unbound
// temporaries are freed whenever the loop runs out of messages. A dialog whose template asks for
// the position 0, 0 and has no centring style is centred when it initialises.
#pragma once

#include <windows.h>

#include "classlib/Wnd.h"

class CDataExchange {
 public:
  CDataExchange(CWnd* pDlgWnd, BOOL bSaveAndValidate)
      : m_bSaveAndValidate(bSaveAndValidate), m_pDlgWnd(pDlgWnd) {}

  BOOL m_bSaveAndValidate;  // TRUE: controls to members; FALSE: members to controls
  CWnd* m_pDlgWnd;
};

// Binds the control nIDC of the dialog to rControl, once: later passes leave a bound member
// alone. A missing control leaves the member unbound.
void DDX_Control(CDataExchange* pDX, int nIDC, CWnd& rControl);

class CDialog : public CWnd {
 public:
  explicit CDialog(UINT nIDTemplate, CWnd* pParentWnd = nullptr);

  // Runs the dialog; returns the code given to EndDialog, or -1 when the template is missing or
  // the window was not created (OnCreate returned -1).
  virtual INT_PTR DoModal();
  // Ends the modal loop with nResult; the window is destroyed when the loop has returned.
  void EndDialog(int nResult);

  // DoDataExchange in the given direction (TRUE: from the controls).
  BOOL UpdateData(BOOL bSaveAndValidate = TRUE);

 protected:
  virtual void DoDataExchange(CDataExchange* pDX);
  // WM_INITDIALOG: binds the controls (UpdateData(FALSE)) and returns TRUE, so that the dialog
  // manager gives the focus to the first tab stop.
  virtual BOOL OnInitDialog();
  // IDOK: UpdateData(TRUE), then EndDialog(IDOK). IDCANCEL: EndDialog(IDCANCEL).
  virtual void OnOK();
  virtual void OnCancel();

  // Command routing: the dialog's own map, then the application's.
  BOOL OnCmdMsg(UINT nID, int nCode, WPARAM wParam, LPARAM lParam) override;

  afx_msg LRESULT HandleInitDialog(WPARAM wParam, LPARAM lParam);

  UINT m_nIDHelp;
  UINT m_nIDTemplate;
  CWnd* m_pParentWnd;

  DECLARE_MESSAGE_MAP()

 private:
  void RunModalLoop();
  afx_msg void OnOKCommand() { OnOK(); }
  afx_msg void OnCancelCommand() { OnCancel(); }

  BOOL m_bAutoCenter = FALSE;
  BOOL m_bEndModal = FALSE;
  int m_nModalResult = -1;
};
