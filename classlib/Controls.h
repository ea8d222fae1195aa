// Controls.h: the standard controls, one message per method.
//
//   CEdit          an edit control
//   CStatic        a static control
//   CButton        a push button, check box or radio button
//   CComboBox      a combo box and its list
//   CRichEditCtrl  a rich edit control (version 1.0, window class "RICHEDIT")
//
// Each wrapper is its window handle (CWnd); each method sends one message and returns the
// control's answer unchanged.
#pragma once

#include <windows.h>
#include <richedit.h>

#include "classlib/Wnd.h"

class CEdit : public CWnd {
 public:
  // EM_SETSEL.
  void SetSel(int nStartChar, int nEndChar, BOOL bNoScroll = FALSE) {
    SendMessage(EM_SETSEL, static_cast<WPARAM>(nStartChar), nEndChar);
    if (!bNoScroll) SendMessage(EM_SCROLLCARET, 0, 0);
  }
  // EM_REPLACESEL; bCanUndo TRUE records an undo step.
  void ReplaceSel(LPCSTR lpszNewText, BOOL bCanUndo = FALSE) {
    SendMessage(EM_REPLACESEL, bCanUndo, reinterpret_cast<LPARAM>(lpszNewText));
  }
  // EM_SETLIMITTEXT; 0 is the control's largest limit.
  void SetLimitText(UINT nMax) { SendMessage(EM_SETLIMITTEXT, nMax, 0); }
  // EM_GETLIMITTEXT.
  UINT GetLimitText() const { return static_cast<UINT>(SendMessage(EM_GETLIMITTEXT, 0, 0)); }
  // EM_SETREADONLY.
  BOOL SetReadOnly(BOOL bReadOnly = TRUE) {
    return static_cast<BOOL>(SendMessage(EM_SETREADONLY, bReadOnly, 0));
  }
};

class CStatic : public CWnd {
 public:
  // STM_SETICON; returns the previous icon.
  HICON SetIcon(HICON hIcon) {
    return reinterpret_cast<HICON>(SendMessage(STM_SETICON, reinterpret_cast<WPARAM>(hIcon), 0));
  }
};

class CButton : public CWnd {
 public:
  // BM_GETCHECK: BST_UNCHECKED, BST_CHECKED or BST_INDETERMINATE.
  int GetCheck() const { return static_cast<int>(SendMessage(BM_GETCHECK, 0, 0)); }
  // BM_SETCHECK. It does not uncheck the other radio buttons of the group.
  void SetCheck(int nCheck) { SendMessage(BM_SETCHECK, static_cast<WPARAM>(nCheck), 0); }
  // BM_GETSTATE.
  UINT GetState() const { return static_cast<UINT>(SendMessage(BM_GETSTATE, 0, 0)); }
  // BM_CLICK: as if the user clicked; the parent gets BN_CLICKED.
  void Click() { SendMessage(BM_CLICK, 0, 0); }
};

class CComboBox : public CWnd {
 public:
  // CB_ADDSTRING: the index where the string went (a sorted list sorts it), or CB_ERR/CB_ERRSPACE.
  int AddString(LPCSTR lpszString) {
    return static_cast<int>(SendMessage(CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(lpszString)));
  }
  // CB_INSERTSTRING.
  int InsertString(int nIndex, LPCSTR lpszString) {
    return static_cast<int>(SendMessage(CB_INSERTSTRING, static_cast<WPARAM>(nIndex),
                                        reinterpret_cast<LPARAM>(lpszString)));
  }
  // CB_DELETESTRING: the number of items left, or CB_ERR.
  int DeleteString(UINT nIndex) {
    return static_cast<int>(SendMessage(CB_DELETESTRING, nIndex, 0));
  }
  // CB_GETCOUNT.
  int GetCount() const { return static_cast<int>(SendMessage(CB_GETCOUNT, 0, 0)); }
  // CB_GETLBTEXT into a buffer of at least GetLBTextLen + 1 characters; the length, or CB_ERR.
  int GetLBText(int nIndex, LPSTR lpszText) const {
    return static_cast<int>(
        SendMessage(CB_GETLBTEXT, static_cast<WPARAM>(nIndex), reinterpret_cast<LPARAM>(lpszText)));
  }
  // CB_GETLBTEXT into a string; empty for an index that does not exist.
  void GetLBText(int nIndex, CString& rString) const;
  // CB_GETLBTEXTLEN.
  int GetLBTextLen(int nIndex) const {
    return static_cast<int>(SendMessage(CB_GETLBTEXTLEN, static_cast<WPARAM>(nIndex), 0));
  }
  // CB_FINDSTRINGEXACT after nIndexStart (-1: the whole list from the top); the whole text
  // must match, without regard to case. The index, or CB_ERR.
  int FindStringExact(int nIndexStart, LPCSTR lpszFind) const {
    return static_cast<int>(SendMessage(CB_FINDSTRINGEXACT, static_cast<WPARAM>(nIndexStart),
                                        reinterpret_cast<LPARAM>(lpszFind)));
  }
  // CB_FINDSTRING: the first item that begins with the text, without regard to case.
  int FindString(int nStartAfter, LPCSTR lpszString) const {
    return static_cast<int>(SendMessage(CB_FINDSTRING, static_cast<WPARAM>(nStartAfter),
                                        reinterpret_cast<LPARAM>(lpszString)));
  }
  // CB_SETCURSEL: selects the item and makes it the box's text; -1 clears the selection.
  int SetCurSel(int nSelect) {
    return static_cast<int>(SendMessage(CB_SETCURSEL, static_cast<WPARAM>(nSelect), 0));
  }
  // CB_GETCURSEL: the selected index, or CB_ERR.
  int GetCurSel() const { return static_cast<int>(SendMessage(CB_GETCURSEL, 0, 0)); }
  // CB_RESETCONTENT.
  void ResetContent() { SendMessage(CB_RESETCONTENT, 0, 0); }
  // CB_GETDROPPEDSTATE.
  BOOL GetDroppedState() const { return static_cast<BOOL>(SendMessage(CB_GETDROPPEDSTATE, 0, 0)); }
  // CB_SHOWDROPDOWN.
  void ShowDropDown(BOOL bShowIt = TRUE) { SendMessage(CB_SHOWDROPDOWN, bShowIt, 0); }
};

class CRichEditCtrl : public CWnd {
 public:
  // EM_EXSETSEL. (-1, -1) puts an empty selection at the end of the text.
  void SetSel(long nStartChar, long nEndChar) {
    CHARRANGE cr = {nStartChar, nEndChar};
    SendMessage(EM_EXSETSEL, 0, reinterpret_cast<LPARAM>(&cr));
  }
  // EM_EXGETSEL.
  void GetSel(long& nStartChar, long& nEndChar) const {
    CHARRANGE cr = {0, 0};
    SendMessage(EM_EXGETSEL, 0, reinterpret_cast<LPARAM>(&cr));
    nStartChar = cr.cpMin;
    nEndChar = cr.cpMax;
  }
  // EM_REPLACESEL; bCanUndo FALSE records no undo step.
  void ReplaceSel(LPCSTR lpszNewText, BOOL bCanUndo = FALSE) {
    SendMessage(EM_REPLACESEL, bCanUndo, reinterpret_cast<LPARAM>(lpszNewText));
  }
  // EM_LINESCROLL by lines (vertically) and characters (horizontally).
  BOOL LineScroll(int nLines, int nChars = 0) {
    return static_cast<BOOL>(SendMessage(EM_LINESCROLL, static_cast<WPARAM>(nChars), nLines));
  }
  // EM_EXLIMITTEXT: the most characters the control takes; 0 is the control's default.
  void LimitText(long nChars = 0) { SendMessage(EM_EXLIMITTEXT, 0, nChars); }
  // EM_GETLIMITTEXT.
  long GetLimitText() const { return static_cast<long>(SendMessage(EM_GETLIMITTEXT, 0, 0)); }
  // WM_GETTEXTLENGTH: the characters of the text, a line end counting as two.
  long GetTextLength() const { return static_cast<long>(SendMessage(WM_GETTEXTLENGTH, 0, 0)); }
  // EM_LINEINDEX: the first character of the line (-1: the caret's line), or -1.
  int LineIndex(int nLine = -1) const {
    return static_cast<int>(SendMessage(EM_LINEINDEX, static_cast<WPARAM>(nLine), 0));
  }
  // EM_EXLINEFROMCHAR: the line that holds the character.
  long LineFromChar(long nIndex) const {
    return static_cast<long>(SendMessage(EM_EXLINEFROMCHAR, 0, nIndex));
  }
  // EM_GETLINECOUNT.
  int GetLineCount() const { return static_cast<int>(SendMessage(EM_GETLINECOUNT, 0, 0)); }
  // EM_GETFIRSTVISIBLELINE.
  int GetFirstVisibleLine() const {
    return static_cast<int>(SendMessage(EM_GETFIRSTVISIBLELINE, 0, 0));
  }
  // EM_HIDESELECTION; bPerm also changes the ES_NOHIDESEL style.
  void HideSelection(BOOL bHide, BOOL bPerm) { SendMessage(EM_HIDESELECTION, bHide, bPerm); }
  // EM_SETEVENTMASK; returns the previous mask.
  DWORD SetEventMask(DWORD dwEventMask) {
    return static_cast<DWORD>(SendMessage(EM_SETEVENTMASK, 0, static_cast<LPARAM>(dwEventMask)));
  }
};
