// ConnectionControl.cpp: the Connect and Disconnect buttons, Auto Connect, the server list, and
// the component's reports on servers, the connection and the play state.
#include "dialog/DumperDlg.h"

#include <cstring>
#include <string>

#include "dialog/DumpFiles.h"
#include "dialog/logic/DumpFileName.h"
#include "dialog/logic/LogText.h"

namespace {

// g_szConnectStamp from the local time of this moment.
void SetConnectStamp() {
  SYSTEMTIME st;
  GetLocalTime(&st);
  const std::string stamp =
      dumper::FormatConnectStamp(st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond);
  const size_t nChars = stamp.size() < sizeof g_szConnectStamp ? stamp.size() : 0;
  std::memcpy(g_szConnectStamp, stamp.data(), nChars);
  g_szConnectStamp[nChars] = '\0';
}

}  // namespace

void CDumperDlg::OnConnectButton() {
  if (m_pClient->IsDisconnected() == 0) {
    AppendLog("Already connected or connecting\r\n");
    return;
  }
  CString strServer;
  m_comboServer.GetWindowText(strServer);
  if (strServer.IsEmpty()) return;
  AppendLog("Attempting connection to ", strServer, "...\r\n");
  m_pClient->Connect(strServer);
}

void CDumperDlg::OnDisconnectButton() {
  AppendLog("Disconnecting...\r\n");
  m_sessionRecord.NoteDisconnectPressed();
  CloseAllDumpFiles([this](const char* pszPath) { LogDumpWriteError(pszPath); });
  if (m_pClient->IsDisconnected() != 0) {
    AppendLog("Not connected\r\n");
    return;
  }
  m_pClient->Disconnect();
}

void CDumperDlg::OnAutoConnectCheck() {
  m_pClient->SetAutoConnect(m_checkAutoConnect.GetCheck() == BST_CHECKED ? 1 : 0);
}

void CDumperDlg::OnServerAdded(DWORD, const char* pszName) {
  if (!pszName) return;
  AppendLog("Server added: ", pszName, "\r\n");

  // Listed once, byte for byte: names that differ only in case are two servers.
  CString strItem;
  for (int i = 0; i < m_comboServer.GetCount(); ++i) {
    m_comboServer.GetLBText(i, strItem);
    if (strItem == pszName) return;
  }
  m_comboServer.AddString(pszName);
  if (m_comboServer.GetWindowTextLength() == 0 && m_comboServer.GetCount() == 1) {
    m_comboServer.SetCurSel(0);
  }
}

void CDumperDlg::OnServerRemoved(DWORD, const char* pszName) {
  if (!pszName) return;
  AppendLog("Server removed: ", pszName, "\r\n");

  const int nIndex = m_comboServer.FindStringExact(-1, pszName);
  if (nIndex == CB_ERR) return;
  m_comboServer.DeleteString(static_cast<UINT>(nIndex));
  m_comboServer.Invalidate(TRUE);
}

void CDumperDlg::OnConnectResult(DWORD, const char* pszServerName, HRESULT hrResult) {
  if (FAILED(hrResult)) {
    AppendLog(dumper::ConnectionFailedLine(hrResult).c_str());
    return;
  }
  AppendLog("Connected\r\n");
  m_staticConnectedTo.SetWindowText(pszServerName);
  SetConnectStamp();
  m_sessionRecord.NoteConnected(pszServerName);
}

void CDumperDlg::OnDisconnected(DWORD) {
  AppendLog("Disconnected\r\n");
  m_sessionRecord.NoteDisconnected();
  ClearChannels();
  Invalidate(TRUE);
  m_staticConnectedTo.SetWindowText("");
}

void CDumperDlg::OnPlaying(DWORD) {
  AppendLog("Playing\r\n");
  m_sessionRecord.NotePlayState(dumper::PlayState::kPlaying);
}

void CDumperDlg::OnPaused(DWORD) {
  AppendLog("Paused\r\n");
  m_sessionRecord.NotePlayState(dumper::PlayState::kPaused);
}

void CDumperDlg::OnStopped(DWORD) {
  AppendLog("Stopped\r\n");
  m_sessionRecord.NotePlayState(dumper::PlayState::kStopped);
  for (INT_PTR i = 0; i < m_channels.GetSize(); ++i) m_channels[i]->dLatestValue = 0.0;
  Invalidate(TRUE);
}
