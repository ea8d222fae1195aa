// DataClientObject.h: CDataClient, the COM object behind IDataClient.
//
// Everything runs on the thread that called Initialize: a hidden message-only window created
// there receives the socket notifications (WSAAsyncSelect), the timers and the answers of the
// name resolver, and every sink call is made from its messages or from inside a call into the
// component. Nothing is locked.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "client/DataClient.h"
#include "component/Backoff.h"
#include "component/ServerTable.h"
#include "component/SinkList.h"
#include "protocol/FrameDecoder.h"

class CDataClient final : public IDataClient {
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

 private:
  enum class LinkState { Resolving, Connecting, Handshaking, Connected };

  // One connection or connection attempt. Kept alive until the outermost call into the
  // component returns, so a sink that ends the connection from inside OnChannelData does not
  // pull the receive buffer from under the decoder.
  struct Link {
    LinkState state = LinkState::Resolving;
    UINT nAttempt = 0;
    bool bClosed = false;
    SOCKET hSocket = INVALID_SOCKET;
    std::string strRequested;           // what Connect was given, for a failed OnConnectResult
    std::string strServerName;          // from the server's hello
    uint16_t nPort = 0;                 // while resolving: the port to connect to
    std::unique_ptr<double[]> pBuffer;  // receive buffer, 8-aligned
    size_t cbFill = 0;                  // bytes received and not yet decoded
    DWORD dwStartMs = 0;                // when the attempt began
    DWORD dwLastHeardMs = 0;
    std::unordered_set<int32_t> channels;  // ids announced on this connection
    // Decoding stopped at its time slice with whole frames still in the buffer; the decode
    // timer goes on with them, and no recv is made until they are delivered.
    bool bBacklog = false;
    bool bCloseSeen = false;  // FD_CLOSE came while a backlog was waiting
    int nCloseError = 0;
  };

  // Holds the object and marks a call in progress; retired links are freed when the outermost
  // one ends.
  class CallScope;

  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
  LRESULT OnMessage(UINT uMsg, WPARAM wParam, LPARAM lParam);

  bool CreateMessageWindow();
  void DestroyMessageWindow();
  bool OpenDiscoverySocket();
  void StopEverything();

  // Discovery.
  void OnDiscoveryReadable();
  void OnBeacon(const char* pszName, uint32_t nAddress, uint16_t nPort, bool bGoodbye);
  void ExpireServers();

  // Connection.
  void StartAttempt(const std::string& strRequested);
  void ConnectTo(uint32_t nAddress, uint16_t nPort);
  void FailLater(HRESULT hr);
  void OnResolved(LPARAM lParam);
  void OnSocketEvent(SOCKET hSocket, WORD wEvent, WORD wError);
  void OnConnected();
  bool ReceiveOnce(bool& bPeerClosed, int& nError);
  void DrainAndClose(int nError);
  void ReceiveAndDecode();
  void ContinueBacklog();
  void DecodeReceived();
  bool HandleFrame(const protocol::Frame& frame);
  bool HandleHello(const protocol::Frame& frame);
  void DeliverBlock(const protocol::Frame& frame);
  void CheckSilence();
  void FailAttempt(HRESULT hr);
  void EndConnection();
  void RetireLink();

  // Auto-connect.
  void TryAutoConnect();
  void ScheduleAutoConnect();

  // Calls report(sink, context) on every sink while the component is initialised (and, for a
  // link's report, while that link is open).
  template <class Report>
  void Notify(Report report);
  template <class Report>
  void NotifyLink(const Link* pLink, Report report);

  LONG m_cRef = 1;
  int m_nCallDepth = 0;

  bool m_bInitialized = false;
  bool m_bWinsockStarted = false;
  HWND m_hwnd = nullptr;
  SOCKET m_hDiscovery = INVALID_SOCKET;

  SinkList m_sinks;
  ServerTable m_servers;

  std::unique_ptr<Link> m_pLink;                 // the connection or attempt, if any
  std::vector<std::unique_ptr<Link>> m_retired;  // ended links, freed when calls unwind
  UINT m_nLastAttempt = 0;

  bool m_bAutoConnect = false;
  bool m_bAutoSuppressed = false;  // the user disconnected; wait for Connect or SetAutoConnect(1)
  bool m_bAutoTimerPending = false;
  Backoff m_backoff;
  std::string m_strLastServer;  // name of the last server connected to

  std::string m_strText;             // NUL-terminated copy of a name from the wire
  std::vector<double> m_misaligned;  // copy of a block whose samples are not 8-aligned
};
