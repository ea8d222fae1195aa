// classlib.h: the class layer over Win32, all of it.
//
//   String.h       CString
//   Collections.h  CArray, CMapPtrToPtr
//   Wnd.h          CSize, CPoint, CRect, CCmdTarget, CWnd, the message map macros
//   Gdi.h          CGdiObject, CFont, CDC, CPaintDC, CClientDC, CWindowDC
//   Dialog.h       CDataExchange, DDX_Control, CDialog
//   Controls.h     CEdit, CStatic, CButton, CComboBox, CRichEditCtrl
//   App.h          CWinApp, AfxWinMain, AfxGetApp, AfxFindResourceHandle, AfxMessageBox,
//                  AfxInitRichEdit, ID_HELP
//
// Thin by design: a wrapper holds its handle, returns what Win32 returns, is not copyable, and
// pairs calls only where Win32 pairs them (BeginPaint/EndPaint, GetDC/ReleaseDC, a font's
// creation and deletion).
#pragma once

#include "classlib/String.h"
#include "classlib/Collections.h"
#include "classlib/Wnd.h"
#include "classlib/Gdi.h"
#include "classlib/Dialog.h"
#include "classlib/Controls.h"
#include "classlib/App.h"
