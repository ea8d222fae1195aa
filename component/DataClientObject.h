// DataClientObject.h: CDataClient, the COM object behind IDataClient and IDataClientSession.
//
// Everything runs on the thread that called Initialize: a hidden message-only window created
// there receives the socket notifications (WSAAsyncSelect), the timers and the answers of the
// name resolver, and every sink call is made from its messages or from inside a call into the
// component. Nothing is locked.
//
// The object's parts: the COM surface, the window and auto-connect (DataClientObject.cpp);
// discovery (Discovery.cpp); the connection's state machine (Connection.cpp); the reports to
// the sinks (Delivery.cpp).
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/DataClient.h"
#include "client/DataClientSession.h"
#include "component/Backoff.h"
#include "component/Connection.h"
#include "component/Delivery.h"
#include "component/Discovery.h"
#include "protocol/FrameDecoder.h"

// One object with one identity: IUnknown is the IDataClient base, and both interfaces share the
// one reference count.
class CDataClient final : public IDataClient, public IDataClientSession {
 public:
  CDataClient();
  ~CDataClient();
  CDataClient(const CDataClient&) = delete;
  CDataClient& operator=(const CDataClient&) = delete;

  // IUnknown
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

  // IDataClient
  HRESULT STDMETHODCALLTYPE Initialize() override;
  HRESULT STDMETHODCALLTYPE Uninitialize() override;
  HRESULT STDMETHODCALLTYPE GetVersion(DWORD* pdwVersion) override;
  HRESULT STDMETHODCALLTYPE AddSink(IDataClientSink* pSink, DWORD dwContext) override;
  HRESULT STDMETHODCALLTYPE RemoveSink(IDataClientSink* pSink) override;
  HRESULT STDMETHODCALLTYPE SetAutoConnect(LONG bAutoConnect) override;
  HRESULT STDMETHODCALLTYPE Connect(const char* pszServerName) override;
  HRESULT STDMETHODCALLTYPE Disconnect() override;
  LONG STDMETHODCALLTYPE IsDisconnected() override;

  // IDataClientSession
  HRESULT STDMETHODCALLTYPE AddSessionSink(IDataClientSessionSink* pSink, DWORD dwContext) override;
  HRESULT STDMETHODCALLTYPE RemoveSessionSink(IDataClientSessionSink* pSink) override;
  HRESULT STDMETHODCALLTYPE GetConnectionInfo(DWORD* pdwServerVersion, char* pszAddress,
                                              ULONG cchAddress) override;

 private:
  // Holds the object and marks a call in progress; retired links are freed when the outermost
  // one ends.
  class CallScope;

  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
  LRESULT OnMessage(UINT uMsg, WPARAM wParam, LPARAM lParam);

  bool CreateMessageWindow();
  void DestroyMessageWindow();
  void StopEverything();

  // Connection.
  void StartAttempt(const std::string& strRequested);
  void ConnectTo(uint32_t nAddress, uint16_t nPort);
  void FailLater(HRESULT hr);
  void OnConnectTimer();
  void OnResolved(LPARAM lParam);
  void OnSocketEvent(SOCKET hSocket, WORD wEvent, WORD wError);
  void OnConnected();
  void DeliverReceived();
  void ContinueDeliverySoon();
  bool HandleFrame(const protocol::Frame& frame);
  bool HandleHello(const protocol::Frame& frame);
  void CheckSilence();
  void FailAttempt(HRESULT hr);
  void EndConnection(HRESULT hrEnd);
  void RetireLink();

  // Auto-connect.
  void TryAutoConnect();
  void ScheduleAutoConnect();

  LONG m_cRef = 1;
  int m_nCallDepth = 0;

  bool m_bInitialized = false;
  bool m_bWinsockStarted = false;
  HWND m_hwnd = nullptr;

  Delivery m_delivery;
  Discovery m_discovery;

  std::unique_ptr<Link> m_pLink;                 // the connection or attempt, if any
  std::vector<std::unique_ptr<Link>> m_retired;  // ended links, freed when calls unwind
  UINT m_nLastAttempt = 0;

  // What GetConnectionInfo answers: set at the server's hello, kept until the OnDisconnected of
  // that connection returns.
  struct ConnectionInfo {
    UINT nAttempt = 0;  // 0: not connected
    DWORD dwServerVersion = 0;
    std::string strAddress;  // "a.b.c.d:port"
  };
  ConnectionInfo m_info;

  bool m_bAutoConnect = false;
  bool m_bAutoSuppressed = false;  // the user disconnected; wait for Connect or SetAutoConnect(1)
  bool m_bAutoTimerPending = false;
  Backoff m_backoff;
  std::string m_strLastServer;  // name of the last server connected to
};
