// TestHost.h: the small host in which the component's tests run it.
//
//   RunProcess, RegisterComponent   regsvr32 and other child processes
//   PumpUntil, PumpFor              the message loop that delivers the component's reports
//   RecordingSink                   records every sink call with its thread
//   RecordingSessionSink            records the session sink's calls into a RecordingSink's log
//   ServerProcess                   the real data server (data-server.exe) as a child process
//   FakeServer                      a Winsock listener thread that plays a server badly
//   ScopedComponent                 CoCreateInstance, Initialize, AddSink, and the reverse
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/DataClient.h"
#include "client/DataClientSession.h"

namespace testhost {

// A Unix path of the build ("/work/...") as Wine's Windows path ("Z:\work\...").
std::string WindowsPath(const std::string& unixPath);
// The component DLL and the data server of this build, as Windows paths.
std::string ComponentPath();
std::string DataServerPath();

// Runs a command line to its end; the exit code, or ~0u when it could not start or timed out.
DWORD RunProcess(const std::string& commandLine, DWORD timeoutMs = 30000);
// regsvr32 /s [/u] DataClient.dll; the exit code (0 on success).
DWORD RegisterComponent(bool bUnregister = false);

// Dispatches messages until done() is true (true) or the time is up (false).
bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs);
void PumpFor(DWORD ms);

// Gives this test program its own discovery port, a free one that the system picks, so test
// programs never hear each other's servers; the component reads it at Initialize. Needs Winsock.
uint16_t UseOwnDiscoveryPort();

struct SinkCall {
  enum Kind {
    ServerAdded,
    ServerRemoved,
    ConnectResult,
    Disconnected,
    ChannelAdded,
    ChannelRemoved,
    ChannelNameChanged,
    ChannelSampleRateChanged,
    ChannelData,
    Playing,
    Paused,
    Stopped,
    // IDataClientSessionSink
    ChannelUnit,
    BlockTime,
    Event,
    ConnectionEnd,
  };
  SinkCall(Kind k, DWORD ctx) : kind(k), dwContext(ctx) {}
  Kind kind;
  DWORD dwContext;
  std::string strName;
  LONG nId = 0;
  double dRate = 0;
  HRESULT hr = S_OK;
  ULONG nCount = 0;
  DWORD dwThread = 0;
  // BlockTime, Event (nTimeNs, nDurationNs, bHasChannel; the text in strName), ChannelUnit (the
  // unit in strName), ConnectionEnd (hr, nReason, the text in strName).
  uint64_t nFirstIndex = 0;
  int64_t nTimeNs = 0;
  int64_t nDurationNs = 0;
  bool bHasChannel = false;
  ULONG nReason = 0;
};
const char* KindName(SinkCall::Kind kind);
// One line per call, for failure messages.
std::string Describe(const std::vector<SinkCall>& calls);

// Checks every sample of every channel against the data server's synthetic source as it
// arrives, so long fast streams need no memory for their samples. Channels start at index 0.
struct SyntheticCheck {
  uint64_t nSeed = 1;
  double dRate = 1000;
  std::map<LONG, uint64_t> next;  // per channel: the index of the next sample expected
  uint64_t nWrongBlocks = 0;      // blocks that were not the next samples of their channel
  std::vector<double> want;       // scratch
  void Check(LONG nId, const double* pSamples, ULONG nCount);
};

class RecordingSink : public IDataClientSink {
 public:
  SyntheticCheck* pCheck = nullptr;  // when set, every block goes through it
  std::vector<SinkCall> calls;       // every call but the data blocks, which are summed below
  std::map<LONG, std::vector<double>> samples;  // per channel, when bKeepSamples
  bool bKeepSamples = true;
  bool bLogData =
      false;  // also log each data block in `calls` (nId, nCount; first sample in dRate)
  uint64_t nTotalSamples = 0;
  uint64_t nDataCalls = 0;
  uint64_t nBadDataCalls = 0;  // null pointer or zero count
  uint64_t nMisalignedBlocks = 0;
  std::vector<DWORD> threads;  // distinct threads seen (should be one)
  // Called after each recorded call; tests re-enter the component from here.
  std::function<void(const SinkCall&)> onCall;

  size_t Count(SinkCall::Kind kind) const;
  const SinkCall* Last(SinkCall::Kind kind) const;
  // The kinds of the recorded calls in order, without ServerAdded/ServerRemoved.
  std::vector<SinkCall::Kind> ConnectionKinds() const;
  void Reset();

  void STDMETHODCALLTYPE OnServerAdded(DWORD dwContext, const char* pszName) override;
  void STDMETHODCALLTYPE OnServerRemoved(DWORD dwContext, const char* pszName) override;
  void STDMETHODCALLTYPE OnConnectResult(DWORD dwContext, const char* pszServerName,
                                         HRESULT hrResult) override;
  void STDMETHODCALLTYPE OnDisconnected(DWORD dwContext) override;
  void STDMETHODCALLTYPE OnChannelAdded(DWORD dwContext, LONG nId, const char* pszName,
                                        double dSampleRate) override;
  void STDMETHODCALLTYPE OnChannelRemoved(DWORD dwContext, LONG nId) override;
  void STDMETHODCALLTYPE OnChannelNameChanged(DWORD dwContext, LONG nId,
                                              const char* pszName) override;
  void STDMETHODCALLTYPE OnChannelSampleRateChanged(DWORD dwContext, LONG nId,
                                                    double dSampleRate) override;
  void STDMETHODCALLTYPE OnChannelData(DWORD dwContext, LONG nId, const double* pSamples,
                                       ULONG nCount) override;
  void STDMETHODCALLTYPE OnPlaying(DWORD dwContext) override;
  void STDMETHODCALLTYPE OnPaused(DWORD dwContext) override;
  void STDMETHODCALLTYPE OnStopped(DWORD dwContext) override;

 private:
  friend class RecordingSessionSink;
  void Record(SinkCall call);
  void NoteThread();
};

// A session sink that logs into `log`'s calls, so the order across both interfaces shows.
class RecordingSessionSink : public IDataClientSessionSink {
 public:
  explicit RecordingSessionSink(RecordingSink& log) : m_log(log) {}
  void STDMETHODCALLTYPE OnChannelUnit(DWORD dwContext, LONG nId, const char* pszUnit) override;
  void STDMETHODCALLTYPE OnBlockTime(DWORD dwContext, LONG nId, ULONGLONG nFirstIndex,
                                     LONGLONG nServerTimeNs, ULONG nCount) override;
  void STDMETHODCALLTYPE OnEvent(DWORD dwContext, LONGLONG nTimeNs, LONGLONG nDurationNs,
                                 LONG nChannelId, LONG bHasChannel, const char* pszText) override;
  void STDMETHODCALLTYPE OnConnectionEnd(DWORD dwContext, HRESULT hrResult, ULONG nServerReason,
                                         const char* pszServerText) override;

 private:
  RecordingSink& m_log;
};

// The session interface of a component, or null when it has none (a reference of its own).
IDataClientSession* QuerySession(IDataClient* pClient);

// The Windows build of the data server, started with its arguments; the port comes from its
// first line ("listening 127.0.0.1:PORT"). Shut down by Ctrl+C when the object goes (killed, and
// said so on standard error, when it has not ended 10 s later).
class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool Start(const std::string& arguments);
  uint16_t Port() const { return m_nPort; }
  std::string Address() const;  // "127.0.0.1:PORT"
  void Kill();                  // TerminateProcess: no goodbye, connections reset
  bool WaitForExit(DWORD timeoutMs);
  std::string Output();  // everything it printed so far

 private:
  PROCESS_INFORMATION m_pi = {};
  HANDLE m_hStdout = nullptr;
  uint16_t m_nPort = 0;
  std::thread m_reader;
  std::mutex m_mutex;
  std::string m_output;
};

// "--beacon-to 127.255.255.255:<this program's discovery port>".
std::string BeaconArgument();

// Writes a scenario file into the temporary folder; returns its Windows path.
std::string WriteScenario(const std::string& fileName, const std::string& text);

// A listener on 127.0.0.1 with a free port; each accepted connection is given to `serve` on the
// listener's thread, and closed when it returns.
class FakeServer {
 public:
  explicit FakeServer(std::function<void(SOCKET)> serve);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;
  uint16_t Port() const { return m_nPort; }
  std::string Address() const;

  // Helpers for `serve`.
  static bool SendBytes(SOCKET s, const std::vector<uint8_t>& bytes);
  // True for a client hello; its minor version into *pMinor when given.
  static bool ReadClientHello(SOCKET s, uint16_t* pMinor = nullptr);
  // Closes with a reset (SO_LINGER 0) instead of an orderly close: a server that vanishes.
  static void Reset(SOCKET s);
  // Blocks until the peer closes or `ms` pass.
  static void WaitForClose(SOCKET s, DWORD ms);

 private:
  SOCKET m_hListen = INVALID_SOCKET;
  uint16_t m_nPort = 0;
  std::atomic<bool> m_bStop{false};
  std::function<void(SOCKET)> m_serve;
  std::thread m_thread;
};

// The component as the dialog holds it: created, initialised, with `sink` registered (context 1).
class ScopedComponent {
 public:
  ScopedComponent();
  ~ScopedComponent();
  ScopedComponent(const ScopedComponent&) = delete;
  ScopedComponent& operator=(const ScopedComponent&) = delete;

  HRESULT Create();  // CoCreateInstance, Initialize, AddSink
  void Destroy();    // RemoveSink, Uninitialize, Release
  IDataClient* operator->() const { return m_pClient; }
  IDataClient* Get() const { return m_pClient; }

  RecordingSink sink;
  DWORD dwContext = 1;

 private:
  IDataClient* m_pClient = nullptr;
};

// Pumps until a call of `kind` has been recorded at least `n` times.
bool WaitForCalls(const RecordingSink& sink, SinkCall::Kind kind, size_t n, DWORD timeoutMs);

}  // namespace testhost
