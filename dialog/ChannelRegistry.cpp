// ChannelRegistry.cpp: the channels the component announced (m_channels, m_channelMap), their
// five reports, and ClearChannels.
#include "dialog/DumperDlg.h"

#include "dialog/DumpFiles.h"
#include "dialog/logic/LogText.h"

namespace {

// The map's key for a channel id: its 32-bit value.
void* ChannelKey(LONG nId) { return reinterpret_cast<void*>(static_cast<INT_PTR>(nId)); }

}  // namespace

void CDumperDlg::OnChannelAdded(DWORD, LONG nId, const char* pszName, double dSampleRate) {
  AppendLog(dumper::ChannelAddedLine(nId, pszName, dSampleRate).c_str());

  ChannelInfo* pChannel = new ChannelInfo;
  pChannel->strName = pszName;
  pChannel->nId = nId;
  m_channels.Add(pChannel);
  // A record that the map held for the id stays in the list; only the newest is reached by id.
  m_channelMap.SetAt(ChannelKey(nId), pChannel);

  if (HasDumpSlot(nId)) OpenDumpFile(nId, pszName, dSampleRate);
  m_sessionRecord.NoteChannelAdded(nId, pszName, dSampleRate);
  LayoutMeters();
}

void CDumperDlg::OnChannelRemoved(DWORD, LONG nId) {
  AppendLog(dumper::ChannelRemovedLine(nId).c_str());
  m_sessionRecord.NoteChannelRemoved(nId);
  m_channelMap.RemoveKey(ChannelKey(nId));

  // The first record of the id goes, which is the oldest when the id was announced twice.
  for (INT_PTR i = 0; i < m_channels.GetSize(); ++i) {
    if (m_channels[i]->nId == nId) {
      delete m_channels[i];
      m_channels.RemoveAt(i);
      LayoutMeters();
      return;
    }
  }
}

void CDumperDlg::OnChannelNameChanged(DWORD, LONG nId, const char* pszName) {
  AppendLog(dumper::ChannelNameChangedLine(nId, pszName).c_str());
  m_sessionRecord.NoteChannelRenamed(nId, pszName);
  void* pValue = nullptr;
  if (!m_channelMap.Lookup(ChannelKey(nId), pValue)) return;
  ChannelInfo* pChannel = static_cast<ChannelInfo*>(pValue);
  pChannel->strName = pszName;
  InvalidateRect(&pChannel->rcLabel, TRUE);
}

void CDumperDlg::OnChannelSampleRateChanged(DWORD, LONG nId, double dSampleRate) {
  AppendLog(dumper::ChannelSampleRateChangedLine(nId, dSampleRate).c_str());
  m_sessionRecord.NoteRateChanged(nId, dSampleRate);
}

void CDumperDlg::OnChannelData(DWORD, LONG nId, const double* pSamples, ULONG nCount) {
  if (!pSamples || nCount == 0) return;
  WriteChannelData(nId, pSamples, nCount);
  m_sessionRecord.NoteBlock(nId, nCount);

  void* pValue = nullptr;
  if (!m_channelMap.Lookup(ChannelKey(nId), pValue)) return;
  static_cast<ChannelInfo*>(pValue)->dLatestValue = pSamples[nCount - 1];
  m_bMetersDirty = TRUE;
  DrawMetersIfTickIsLate();
}

void CDumperDlg::ClearChannels() {
  m_channelMap.RemoveAll();
  for (INT_PTR i = 0; i < m_channels.GetSize(); ++i) delete m_channels[i];
  m_channels.RemoveAll();
}
