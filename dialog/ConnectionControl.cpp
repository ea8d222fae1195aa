// ConnectionControl.cpp: the Connect and Disconnect buttons, Auto Connect, the server list, and
// the component's reports on servers, the connection and the play state.
#include "dialog/DumperDlg.h"

#include "dialog/DumpFiles.h"
#include "dialog/logic/LogText.h"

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
  CloseAllDumpFiles();
  if (m_pClient->IsDisconnected() != 0) {
    AppendLog("Not connected\r\n");
    return;
  }
  m_pClient->Disconnect();
}

void CDumperDlg::OnAutoConnectCheck() {}

void CDumperDlg::OnServerAdded(DWORD, const char* pszName) {
  if (!pszName) return;
  AppendLog("Server added: ", pszName, "\r\n");
}

void CDumperDlg::OnServerRemoved(DWORD, const char* pszName) {
  if (!pszName) return;
  AppendLog("Server removed: ", pszName, "\r\n");
}

void CDumperDlg::OnConnectResult(DWORD, const char*, HRESULT hrResult) {
  if (FAILED(hrResult)) {
    AppendLog(dumper::ConnectionFailedLine(hrResult).c_str());
    return;
  }
  AppendLog("Connected\r\n");
}

void CDumperDlg::OnDisconnected(DWORD) { AppendLog("Disconnected\r\n"); }

void CDumperDlg::OnPlaying(DWORD) { AppendLog("Playing\r\n"); }

void CDumperDlg::OnPaused(DWORD) { AppendLog("Paused\r\n"); }

void CDumperDlg::OnStopped(DWORD) { AppendLog("Stopped\r\n"); }
