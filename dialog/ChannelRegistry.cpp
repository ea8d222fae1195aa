// ChannelRegistry.cpp: the channels the component announced (m_channels, m_channelMap), their
// five reports, and ClearChannels.
#include "dialog/DumperDlg.h"

#include "dialog/logic/LogText.h"

void CDumperDlg::OnChannelAdded(DWORD, LONG nId, const char* pszName, double dSampleRate) {
  AppendLog(dumper::ChannelAddedLine(nId, pszName, dSampleRate).c_str());
}

void CDumperDlg::OnChannelRemoved(DWORD, LONG nId) {
  AppendLog(dumper::ChannelRemovedLine(nId).c_str());
}

void CDumperDlg::OnChannelNameChanged(DWORD, LONG nId, const char* pszName) {
  AppendLog(dumper::ChannelNameChangedLine(nId, pszName).c_str());
}

void CDumperDlg::OnChannelSampleRateChanged(DWORD, LONG nId, double dSampleRate) {
  AppendLog(dumper::ChannelSampleRateChangedLine(nId, dSampleRate).c_str());
}

void CDumperDlg::OnChannelData(DWORD, LONG, const double*, ULONG) {}

void CDumperDlg::ClearChannels() {
  m_channelMap.RemoveAll();
  for (INT_PTR i = 0; i < m_channels.GetSize(); ++i) delete m_channels[i];
  m_channels.RemoveAll();
}
