// TestHost.cpp: the component's test host.
#include "tests/wine/component/TestHost.h"

#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "protocol/FrameDecoder.h"
#include "protocol/SyntheticSignal.h"
#include "protocol/Protocol.h"

namespace testhost {

// Wine maps drive Z: to the root of the Unix file system by default, so an absolute path such as
// "/opt/t/a.dll" becomes "Z:\opt\t\a.dll".
std::string WindowsPath(const std::string& unixPath) {
  std::string path = "Z:" + unixPath;
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

std::string ComponentPath() { return WindowsPath(DATACLIENT_DLL); }

// Empty in a build without DATA_SERVER_EXE; ServerProcess::Start then has no program to name.
std::string DataServerPath() {
#ifdef DATA_SERVER_EXE
  return WindowsPath(DATA_SERVER_EXE);
#else
  return std::string();
#endif
}

// Gives the exit code, or ~0u when the process could not be started or outlived the timeout. In
// the second case it is ended with code 1, but the caller still gets ~0u because that code is not
// read.
DWORD RunProcess(const std::string& commandLine, DWORD timeoutMs) {
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  // CreateProcessA takes the command line through a non-const pointer, so it gets a copy of its
  // own.
  std::string line = commandLine;
  if (!CreateProcessA(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return ~0u;
  DWORD dwExit = ~0u;
  if (WaitForSingleObject(pi.hProcess, timeoutMs) == WAIT_OBJECT_0)
    GetExitCodeProcess(pi.hProcess, &dwExit);
  else
    TerminateProcess(pi.hProcess, 1);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return dwExit;
}

// Returns what RunProcess gives for regsvr32, so 0 is success. The path is quoted because it may
// hold blanks.
DWORD RegisterComponent(bool bUnregister) {
  return RunProcess(std::string("regsvr32 /s ") + (bUnregister ? "/u " : "") + "\"" +
                    ComponentPath() + "\"");
}

// Tests the condition after each message, so it can return with later messages still queued, and
// again once the queue is empty. With a timeout of 0 it therefore still drains the queue and tests
// at least once.
bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs) {
  const DWORD dwStart = GetTickCount();
  for (;;) {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
      if (done()) return true;
    }
    if (done()) return true;
    // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 gives
    // 32 ms.
    DWORD dwElapsed = GetTickCount() - dwStart;
    if (dwElapsed >= timeoutMs) return false;
    // Sleeps until input comes, but for 50 ms at most, so that a condition another thread fulfils
    // without posting a message is noticed too. With 20 ms of the timeout left it sleeps for no
    // more than those 20.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, std::min<DWORD>(timeoutMs - dwElapsed, 50),
                              QS_ALLINPUT);
  }
}

// The condition is never true, so messages are dispatched for the whole time.
void PumpFor(DWORD ms) {
  PumpUntil([] { return false; }, ms);
}

// The first call that succeeds fixes the port for the life of the process, and later calls return
// the same one. A failure returns 0 and leaves nPort at 0, so the next call tries again.
uint16_t UseOwnDiscoveryPort() {
  static uint16_t nPort = 0;
  if (nPort == 0) {
    // A port that no socket on the machine holds now, chosen by the system: a port derived from
    // the process id repeats across Wine prefixes, and runs side by side heard each other.
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    int cb = sizeof addr;
    if (s != INVALID_SOCKET && bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&addr), &cb) == 0)
      nPort = ntohs(addr.sin_port);
    if (s != INVALID_SOCKET) closesocket(s);
    if (nPort == 0) return 0;  // no Winsock yet: TestMain starts it first
    char szPort[16];
    snprintf(szPort, sizeof szPort, "%u", unsigned(nPort));
    // Set in this process's own environment, which the servers started later inherit as well,
    // since Start passes no environment block.
    SetEnvironmentVariableA("DATACLIENT_DISCOVERY_PORT", szPort);
  }
  return nPort;
}

// The table is indexed by the enumerator's value: a kind added to SinkCall::Kind needs its name at
// the same position here.
const char* KindName(SinkCall::Kind kind) {
  static const char* const kNames[] = {"ServerAdded",
                                       "ServerRemoved",
                                       "ConnectResult",
                                       "Disconnected",
                                       "ChannelAdded",
                                       "ChannelRemoved",
                                       "ChannelNameChanged",
                                       "ChannelSampleRateChanged",
                                       "ChannelData",
                                       "Playing",
                                       "Paused",
                                       "Stopped",
                                       "ChannelUnit",
                                       "BlockTime",
                                       "Event",
                                       "ConnectionEnd"};
  return kNames[kind];
}

// Every line prints the same fields whatever the kind, so those a kind does not set show their
// initial values. Duration, reason and bHasChannel are not printed.
std::string Describe(const std::vector<SinkCall>& calls) {
  std::string text;
  for (const SinkCall& c : calls) {
    char line[512];
    // The name is cut at 300 bytes so that the numbers after it still fit in the 512.
    snprintf(line, sizeof line,
             "%s id=%ld name=\"%.300s\" rate=%g hr=%08lx count=%lu index=%llu time=%lld\n",
             KindName(c.kind), static_cast<long>(c.nId), c.strName.c_str(), c.dRate,
             static_cast<unsigned long>(c.hr), static_cast<unsigned long>(c.nCount),
             static_cast<unsigned long long>(c.nFirstIndex), static_cast<long long>(c.nTimeNs));
    text += line;
  }
  return text;
}

// ---- RecordingSink

size_t RecordingSink::Count(SinkCall::Kind kind) const {
  // Data calls enter the log only with bLogData, so they are counted by their own counter, which
  // includes the calls with a null pointer or no samples.
  if (kind == SinkCall::ChannelData) return size_t(nDataCalls);
  return size_t(std::count_if(calls.begin(), calls.end(),
                              [kind](const SinkCall& c) { return c.kind == kind; }));
}

// The pointer leads into calls: it holds only until the next call is recorded or Reset clears the
// log. Null when no call of this kind was logged.
const SinkCall* RecordingSink::Last(SinkCall::Kind kind) const {
  for (auto it = calls.rbegin(); it != calls.rend(); ++it)
    if (it->kind == kind) return &*it;
  return nullptr;
}

// Discovery calls are left out because beacons are independent of the connection, and would turn
// up anywhere in an expected sequence.
std::vector<SinkCall::Kind> RecordingSink::ConnectionKinds() const {
  std::vector<SinkCall::Kind> kinds;
  for (const SinkCall& c : calls)
    if (c.kind != SinkCall::ServerAdded && c.kind != SinkCall::ServerRemoved)
      kinds.push_back(c.kind);
  return kinds;
}

// Each channel's position carries over from block to block: blocks of 100 and then 50 samples are
// compared with signal indexes 0 to 99 and 100 to 149. The position moves on after a mismatch too,
// but a lost block shifts all that follow on that channel, so one gap can count as many wrong
// blocks.
void SyntheticCheck::Check(LONG nId, const double* pSamples, ULONG nCount) {
  uint64_t& nNext = next[nId];
  want.resize(nCount);
  protocol::SignalParams params{nSeed, uint32_t(nId), dRate, protocol::Waveform::Sine};
  protocol::FillSynthetic(params, nNext, want.data(), nCount);
  // Compares bits, not values: 0.0 and -0.0 differ, and a NaN matches one with the same bits.
  if (memcmp(want.data(), pSamples, nCount * sizeof(double)) != 0) ++nWrongBlocks;
  nNext += nCount;
}

// The thread list is kept, so the fixture's check at teardown also covers the calls made before a
// reset. The callback, the options and pCheck stay as well.
void RecordingSink::Reset() {
  calls.clear();
  samples.clear();
  nTotalSamples = nDataCalls = nBadDataCalls = nMisalignedBlocks = 0;
}

// Holds each thread id once, so a single entry means that all calls came on one thread.
void RecordingSink::NoteThread() {
  DWORD id = GetCurrentThreadId();
  if (std::find(threads.begin(), threads.end(), id) == threads.end()) threads.push_back(id);
}

// The call is stored before onCall runs, so a callback that looks at calls or Count finds it
// there. The reference it gets points into calls and is valid only while that vector neither grows
// nor is cleared.
void RecordingSink::Record(SinkCall call) {
  NoteThread();
  call.dwThread = GetCurrentThreadId();
  calls.push_back(call);
  if (onCall) onCall(calls.back());
}

void RecordingSink::OnServerAdded(DWORD c, const char* pszName) {
  SinkCall call{SinkCall::ServerAdded, c};
  // A null name is logged as a text of its own: a test can tell it from an empty name, and a
  // std::string must not be assigned from a null pointer.
  call.strName = pszName ? pszName : "(null)";
  Record(call);
}
void RecordingSink::OnServerRemoved(DWORD c, const char* pszName) {
  SinkCall call{SinkCall::ServerRemoved, c};
  call.strName = pszName ? pszName : "(null)";
  Record(call);
}
void RecordingSink::OnConnectResult(DWORD c, const char* pszName, HRESULT hr) {
  SinkCall call{SinkCall::ConnectResult, c};
  call.strName = pszName ? pszName : "(null)";
  call.hr = hr;
  Record(call);
}
void RecordingSink::OnDisconnected(DWORD c) { Record(SinkCall{SinkCall::Disconnected, c}); }
void RecordingSink::OnChannelAdded(DWORD c, LONG nId, const char* pszName, double dRate) {
  SinkCall call{SinkCall::ChannelAdded, c};
  call.nId = nId;
  call.strName = pszName ? pszName : "(null)";
  call.dRate = dRate;
  Record(call);
}
void RecordingSink::OnChannelRemoved(DWORD c, LONG nId) {
  SinkCall call{SinkCall::ChannelRemoved, c};
  call.nId = nId;
  Record(call);
}
void RecordingSink::OnChannelNameChanged(DWORD c, LONG nId, const char* pszName) {
  SinkCall call{SinkCall::ChannelNameChanged, c};
  call.nId = nId;
  call.strName = pszName ? pszName : "(null)";
  Record(call);
}
void RecordingSink::OnChannelSampleRateChanged(DWORD c, LONG nId, double dRate) {
  SinkCall call{SinkCall::ChannelSampleRateChanged, c};
  call.nId = nId;
  call.dRate = dRate;
  Record(call);
}
// Counts the call before looking at its arguments; the sample total, the signal check and the kept
// samples take only blocks that have data.
void RecordingSink::OnChannelData(DWORD c, LONG nId, const double* pSamples, ULONG nCount) {
  NoteThread();
  ++nDataCalls;
  // Must come before the first sample is read below.
  if (pSamples == nullptr || nCount == 0) {
    ++nBadDataCalls;
    return;
  }
  if (bLogData) {
    SinkCall call{SinkCall::ChannelData, c};
    call.nId = nId;
    call.nCount = nCount;
    // A data call has no rate, so the field carries the block's first sample, which Describe then
    // prints as "rate=".
    call.dRate = pSamples[0];
    Record(call);
  }
  // A double needs 8-byte alignment; a misaligned block is counted and still goes through the
  // steps below.
  if (reinterpret_cast<uintptr_t>(pSamples) % 8 != 0) ++nMisalignedBlocks;
  nTotalSamples += nCount;
  if (pCheck != nullptr) pCheck->Check(nId, pSamples, nCount);
  // Blocks are appended in order of arrival, so each channel's vector is its stream without block
  // boundaries.
  if (bKeepSamples) {
    std::vector<double>& v = samples[nId];
    v.insert(v.end(), pSamples, pSamples + nCount);
  }
  if (onCall) {
    SinkCall call{SinkCall::ChannelData, c};
    call.nId = nId;
    call.nCount = nCount;
    call.dwThread = GetCurrentThreadId();
    onCall(call);
  }
}
void RecordingSink::OnPlaying(DWORD c) { Record(SinkCall{SinkCall::Playing, c}); }
void RecordingSink::OnPaused(DWORD c) { Record(SinkCall{SinkCall::Paused, c}); }
void RecordingSink::OnStopped(DWORD c) { Record(SinkCall{SinkCall::Stopped, c}); }

// Counts from the last Reset, not from this call: when n calls are already logged, it returns as
// soon as the pump first tests the condition.
bool WaitForCalls(const RecordingSink& sink, SinkCall::Kind kind, size_t n, DWORD timeoutMs) {
  return PumpUntil([&] { return sink.Count(kind) >= n; }, timeoutMs);
}

// ---- ServerProcess

namespace {

// TRUE marks the event as handled, which keeps the default handler from ending this process. The
// event type is not looked at, so the other console events are answered the same way.
BOOL WINAPI IgnoreCtrlC(DWORD) { return TRUE; }

// Ctrl+C in the console of `pid` (a process started with a console of its own), as an operator
// would press it. This process joins that console for the moment and ignores the event itself,
// from then on: the event reaches it on a thread of its own, at a moment of its choosing. Under
// Wine, leaving a console also drops the standard handles, which the next server inherits (its
// log): they are put back.
bool PressCtrlC(DWORD pid) {
  const DWORD kinds[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  HANDLE saved[3];
  for (int i = 0; i < 3; ++i) saved[i] = GetStdHandle(kinds[i]);
  // Must be in place before the event is generated, since this process is then attached to the
  // same console and receives it too.
  SetConsoleCtrlHandler(IgnoreCtrlC, TRUE);
  // A process can have one console only, and AttachConsole fails while it still has another.
  FreeConsole();
  BOOL sent = AttachConsole(pid);
  if (sent) {
    // Group 0 addresses every process on the console, the server and this one.
    sent = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    FreeConsole();
  }
  for (int i = 0; i < 3; ++i) SetStdHandle(kinds[i], saved[i]);
  return sent != FALSE;
}

}  // namespace

// A server that a test has not killed is shut down as by its operator. Killed with a socket
// operation under way, a Wine program now and then leaves the socket, its completion port and its
// dead thread in the wineserver for good, which prints them all when it stops.
// Ctrl+C is pressed again every 3 s (more than the server's shutdown takes: it gives its clients
// up to 2 s) while the server runs, so that a lost press costs seconds, not the test (one was
// lost once in a full run, while leaving a console still dropped the standard handles).
ServerProcess::~ServerProcess() {
  int presses = 0;
  // The time is counted in steps of 500 ms, with presses at 0, 3000, 6000 and 9000, so four at
  // most. WaitForExit clears the process handle once the server has ended, which stops the loop.
  for (DWORD waited = 0; m_pi.hProcess != nullptr && waited < 10000; waited += 500) {
    if (WaitForSingleObject(m_pi.hProcess, 0) != WAIT_TIMEOUT) break;
    if (waited % 3000 == 0) {
      // A server that is ending by itself (a scenario's quit) has no console to press in.
      if (!PressCtrlC(m_pi.dwProcessId)) {
        if (!WaitForExit(3000))
          ADD_FAILURE() << "Ctrl+C could not be pressed in the data server's console";
        break;
      }
      ++presses;
    }
    WaitForExit(500);
  }
  // Seen once in a full run: a flood server whose client's connection had been reset logged
  // "shutting down: SIGINT" and then never ended. It is killed; the kill may leave its objects
  // in the wineserver, which the test command then counts in its last lines.
  if (m_pi.hProcess != nullptr && WaitForSingleObject(m_pi.hProcess, 0) == WAIT_TIMEOUT)
    std::fprintf(stderr, "the data server did not end within 10 s of Ctrl+C (%d presses): killed\n",
                 presses);
  else if (presses > 1)
    std::fprintf(stderr, "the data server shut down after %d Ctrl+C\n", presses);
  // Needed even when the server has ended by itself: it joins the reader thread, which must not be
  // joinable when destroyed, and closes the handles. After a successful WaitForExit it does
  // nothing.
  Kill();
}

// Returns once the server has named its port, so a client can use Address right after. Blocks
// until the first line is complete or the output ends; false when the pipe, the process or that
// line fails.
bool ServerProcess::Start(const std::string& arguments) {
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  HANDLE hRead = nullptr, hWrite = nullptr;
  if (!CreatePipe(&hRead, &hWrite, &sa, 0)) return false;
  // Both ends were created inheritable, but the server is to have only the end it writes to.
  SetHandleInformation(hRead, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = hWrite;
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  std::string line = "\"" + DataServerPath() + "\" " + arguments;
  // A console of its own, where the destructor presses Ctrl+C.
  BOOL ok = CreateProcessA(nullptr, &line[0], nullptr, nullptr, TRUE, CREATE_NEW_CONSOLE, nullptr,
                           nullptr, &si, &m_pi);
  // This process must give up its copy of the write end, or the reads would never see the end of
  // the output after the server exits, and the join in WaitForExit would hang.
  CloseHandle(hWrite);
  if (!ok) {
    CloseHandle(hRead);
    return false;
  }
  m_hStdout = hRead;
  // The first line names the port; the rest is collected so the pipe never fills.
  std::string first;
  char c;
  DWORD n;
  while (ReadFile(m_hStdout, &c, 1, &n, nullptr) && n == 1 && c != '\n') first += c;
  unsigned port = 0;
  if (sscanf(first.c_str(), "listening %*[^:]:%u", &port) != 1 || port == 0 || port > 65535) {
    Kill();
    return false;
  }
  m_nPort = uint16_t(port);
  // No lock is needed here, as the reader thread does not run yet.
  m_output = first + "\n";
  // Runs until the server's end closes the pipe. The lock is taken only to append, so Output does
  // not wait while a read blocks.
  m_reader = std::thread([this] {
    char buf[4096];
    DWORD got;
    while (ReadFile(m_hStdout, buf, sizeof buf, &got, nullptr) && got > 0) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_output.append(buf, got);
    }
  });
  return true;
}

std::string ServerProcess::Address() const { return "127.0.0.1:" + std::to_string(m_nPort); }

// May be called at any time and more than once. Termination is asynchronous, so it waits for the
// process to be gone before WaitForExit(0) releases everything.
void ServerProcess::Kill() {
  if (m_pi.hProcess != nullptr) {
    TerminateProcess(m_pi.hProcess, 1);
    WaitForSingleObject(m_pi.hProcess, 10000);
  }
  WaitForExit(0);
}

// True when no process is held or it has ended; the call that finds it ended also releases the
// thread and the handles. After a timeout nothing has changed and it can be called again.
bool ServerProcess::WaitForExit(DWORD timeoutMs) {
  if (m_pi.hProcess == nullptr) return true;
  if (WaitForSingleObject(m_pi.hProcess, timeoutMs) != WAIT_OBJECT_0) return false;
  // Joined before the pipe is closed, because the thread still reads from it. It has then drained
  // the pipe, so Output is complete once this method has returned true.
  if (m_reader.joinable()) m_reader.join();
  CloseHandle(m_pi.hProcess);
  CloseHandle(m_pi.hThread);
  m_pi = PROCESS_INFORMATION{};
  if (m_hStdout != nullptr) CloseHandle(m_hStdout);
  m_hStdout = nullptr;
  return true;
}

// A copy of what has been read so far, which may end in the middle of a line while the server
// runs.
std::string ServerProcess::Output() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_output;
}

// Takes the port from UseOwnDiscoveryPort, the one ScopedComponent::Create also sets up, so both
// sides agree on it.
std::string BeaconArgument() {
  // The loopback broadcast, as the server's default destination: the component must hear it.
  return "--beacon-to 127.255.255.255:" + std::to_string(UseOwnDiscoveryPort());
}

// The process id in the name keeps runs side by side from overwriting each other's files; the same
// name within one process is overwritten. The path is returned even when the file could not be
// opened.
std::string WriteScenario(const std::string& fileName, const std::string& text) {
  char szDir[MAX_PATH];
  GetTempPathA(MAX_PATH, szDir);
  // GetTempPathA ends the directory with a backslash, so the name can follow directly.
  std::string path = std::string(szDir) + std::to_string(GetCurrentProcessId()) + "-" + fileName;
  FILE* f = fopen(path.c_str(), "wb");
  if (f != nullptr) {
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  }
  return path;
}

// ---- FakeServer

FakeServer::FakeServer(std::function<void(SOCKET)> serve) : m_serve(std::move(serve)) {
  m_hListen = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free one, which getsockname reads back below.
  addr.sin_port = 0;
  bind(m_hListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Listening begins in the constructor, so a client may connect before the thread reaches accept;
  // the connection waits in the backlog.
  listen(m_hListen, 4);
  int cb = sizeof addr;
  getsockname(m_hListen, reinterpret_cast<sockaddr*>(&addr), &cb);
  m_nPort = ntohs(addr.sin_port);
  // Connections are served one after the other. The socket belongs to this loop, which closes it
  // when m_serve returns, so m_serve must not close it.
  m_thread = std::thread([this] {
    for (;;) {
      SOCKET s = accept(m_hListen, nullptr, nullptr);
      if (s == INVALID_SOCKET || m_bStop) {
        if (s != INVALID_SOCKET) closesocket(s);
        return;
      }
      m_serve(s);
      closesocket(s);
    }
  });
}

// The flag is set first, so a connection accepted at this moment is closed unserved; closing the
// listening socket then makes a waiting accept fail. A running m_serve is not interrupted: the
// join waits until it returns.
FakeServer::~FakeServer() {
  m_bStop = true;
  closesocket(m_hListen);
  if (m_thread.joinable()) m_thread.join();
}

std::string FakeServer::Address() const { return "127.0.0.1:" + std::to_string(m_nPort); }

// send may take only part of the bytes, so it is repeated from where it stopped. An empty vector
// succeeds without a call.
bool FakeServer::SendBytes(SOCKET s, const std::vector<uint8_t>& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    int n =
        send(s, reinterpret_cast<const char*>(bytes.data() + sent), int(bytes.size() - sent), 0);
    if (n <= 0) return false;
    sent += size_t(n);
  }
  return true;
}

// Collects bytes until the first frame decodes, and is true only if that is a ClientHello. Bytes
// received behind the frame are dropped, and 64 bytes without a whole frame count as failure.
bool FakeServer::ReadClientHello(SOCKET s, uint16_t* pMinor) {
  uint8_t buf[64];
  size_t have = 0;
  while (have < sizeof buf) {
    int n = recv(s, reinterpret_cast<char*>(buf + have), int(sizeof buf - have), 0);
    if (n <= 0) return false;
    have += size_t(n);
    protocol::Frame frame;
    size_t used = 0;
    protocol::DecodeError error;
    auto status = protocol::DecodeFrame(buf, have, frame, used, error);
    if (status == protocol::DecodeStatus::Ok) {
      // Written before the type is checked, so the value means something only when the method
      // returns true.
      if (pMinor != nullptr) *pMinor = frame.versionMinor;
      return frame.type == protocol::FrameType::ClientHello;
    }
    if (status == protocol::DecodeStatus::Error) return false;
  }
  return false;
}

// Closes nothing itself: with linger on and a time of zero, the later closesocket discards unsent
// data and resets the connection instead of ending it in order.
void FakeServer::Reset(SOCKET s) {
  linger hard = {1, 0};
  setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
}

// Discards what the client sends until it closes or the connection fails. The timeout applies to
// each recv, not to the whole wait: with 1000 ms, a client that sends every 500 ms keeps it going.
void FakeServer::WaitForClose(SOCKET s, DWORD ms) {
  DWORD timeout = ms;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
  char buf[256];
  while (recv(s, buf, sizeof buf, 0) > 0) {
  }
}

// ---- ScopedComponent

ScopedComponent::ScopedComponent() { CoInitialize(nullptr); }

// The component must be released before COM is shut down on this thread.
ScopedComponent::~ScopedComponent() {
  Destroy();
  CoUninitialize();
}

// The discovery port is set before the component exists, so it is in the environment from the
// component's first moment. If a later step fails, m_pClient stays set and Destroy still releases
// it.
HRESULT ScopedComponent::Create() {
  UseOwnDiscoveryPort();
  HRESULT hr = CoCreateInstance(CLSID_DataClient, nullptr, CLSCTX_INPROC_SERVER, IID_IDataClient,
                                reinterpret_cast<void**>(&m_pClient));
  if (FAILED(hr)) return hr;
  hr = m_pClient->Initialize();
  if (FAILED(hr)) return hr;
  return m_pClient->AddSink(&sink, dwContext);
}

// Clearing the pointer makes a second call harmless: the fixture's teardown calls this, and the
// destructor calls it again.
void ScopedComponent::Destroy() {
  if (m_pClient == nullptr) return;
  m_pClient->RemoveSink(&sink);
  m_pClient->Uninitialize();
  m_pClient->Release();
  m_pClient = nullptr;
}

// ---- RecordingSessionSink

void RecordingSessionSink::OnChannelUnit(DWORD c, LONG nId, const char* pszUnit) {
  // Recorded through the RecordingSink, so the calls of both sink interfaces stand in one list in
  // the order they came.
  SinkCall call{SinkCall::ChannelUnit, c};
  call.nId = nId;
  call.strName = pszUnit ? pszUnit : "(null)";
  m_log.Record(call);
}

void RecordingSessionSink::OnBlockTime(DWORD c, LONG nId, ULONGLONG nFirstIndex,
                                       LONGLONG nServerTimeNs, ULONG nCount) {
  SinkCall call{SinkCall::BlockTime, c};
  call.nId = nId;
  call.nFirstIndex = nFirstIndex;
  call.nTimeNs = nServerTimeNs;
  call.nCount = nCount;
  m_log.Record(call);
}

void RecordingSessionSink::OnEvent(DWORD c, LONGLONG nTimeNs, LONGLONG nDurationNs, LONG nChannelId,
                                   LONG bHasChannel, const char* pszText) {
  SinkCall call{SinkCall::Event, c};
  call.nTimeNs = nTimeNs;
  call.nDurationNs = nDurationNs;
  call.nId = nChannelId;
  // nId is to be read as a channel only when this is true.
  call.bHasChannel = bHasChannel != 0;
  call.strName = pszText ? pszText : "(null)";
  m_log.Record(call);
}

void RecordingSessionSink::OnConnectionEnd(DWORD c, HRESULT hrResult, ULONG nServerReason,
                                           const char* pszServerText) {
  SinkCall call{SinkCall::ConnectionEnd, c};
  call.hr = hrResult;
  call.nReason = nServerReason;
  call.strName = pszServerText ? pszServerText : "(null)";
  m_log.Record(call);
}

// Null when the component does not offer the interface. Otherwise the caller owns the reference
// and must release it.
IDataClientSession* QuerySession(IDataClient* pClient) {
  IDataClientSession* pSession = nullptr;
  if (FAILED(pClient->QueryInterface(IID_IDataClientSession, reinterpret_cast<void**>(&pSession))))
    return nullptr;
  return pSession;
}

}  // namespace testhost
