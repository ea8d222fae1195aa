// FakeDataClient.h: a scripted stand-in for the client component, for tests of the real dialog.
//
//   FakeCall                   one recorded call: its text ("AddSink(1)") and the sink it carried
//   CallLog                    the calls in the order they came, shared by the fake and the spy
//   FakeDataClient             IDataClient: records every call with its arguments and answers as
//                              scripted (Initialize's result, IsDisconnected's answer); and
//                              IDataClientSession unless bSession is false
//   ComInitSpy                 records the thread's CoInitialize and CoUninitialize in a CallLog
//   FakeComponentRegistration  puts a FakeDataClient behind CLSID_DataClient for this thread
//
// Texts of the calls, in the form the tests compare:
//   CreateInstance, Initialize, Uninitialize, GetVersion, AddSink(<context>), RemoveSink,
//   SetAutoConnect(<flag>), Connect(<name>), Disconnect, IsDisconnected, Release,
//   CoInitialize, CoUninitialize
// AddSink and RemoveSink also keep the sink pointer (FakeCall::pSink). AddSink calls the new sink
// back from inside (OnServerAdded for every name in knownServers).
//
// The session interface's calls go to sessionCalls, not to the CallLog, so that the order of the
// IDataClient calls reads as before: AddSessionSink(<context>), RemoveSessionSink,
// GetConnectionInfo.
//
// Release is recorded when it gives back a reference that the component handed out, that is when
// the count falls to what it was before CreateInstance or below; the COM run time's own
// AddRef/Release pairs inside CoCreateInstance are not recorded. So a dialog that releases once
// shows one "Release", one that releases twice shows two, and one that leaks shows none.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <functional>
#include <string>
#include <vector>

#include "client/DataClient.h"
#include "client/DataClientSession.h"

struct FakeCall {
  std::string text;
  IDataClientSink* pSink = nullptr;
};

class CallLog {
 public:
  void Add(std::string text, IDataClientSink* pSink = nullptr);
  const std::vector<FakeCall>& Calls() const { return m_calls; }
  std::vector<std::string> Texts() const;
  // The first call with this text, or null.
  const FakeCall* Find(const std::string& text) const;
  void Clear() { m_calls.clear(); }

 private:
  std::vector<FakeCall> m_calls;
};

class FakeDataClient : public IDataClient, public IDataClientSession {
 public:
  explicit FakeDataClient(CallLog& log) : m_log(log) {}
  FakeDataClient(const FakeDataClient&) = delete;
  FakeDataClient& operator=(const FakeDataClient&) = delete;
  virtual ~FakeDataClient() = default;

  // Scripted answers.
  HRESULT hrInitialize = S_OK;
  LONG nIsDisconnected = 1;
  // Servers the component already knows: AddSink reports each to the new sink with
  // OnServerAdded before it returns, as the real component does.
  std::vector<std::string> knownServers;
  // Called after each call has been recorded, with its text: a test can call the sink from
  // inside a call of the dialog (a nested report) or change the answers.
  std::function<void(const std::string&)> onCall;
  // Whether QueryInterface answers for IID_IDataClientSession (a component of the 1.0 contract
  // answers E_NOINTERFACE).
  bool bSession = true;
  // What GetConnectionInfo answers: S_OK with these, or S_FALSE with 0 and "".
  bool bConnectionInfo = true;
  DWORD dwServerVersion = 0x01010000;
  std::string serverAddress = "127.0.0.1:7010";
  std::vector<std::string> sessionCalls;

  // The sink of the last AddSink that no RemoveSink has taken back, or null.
  IDataClientSink* Sink() const { return m_pSink; }
  LONG RefCount() const { return m_nRefs; }
  // The session sink of the last AddSessionSink that no RemoveSessionSink has taken back, or null.
  IDataClientSessionSink* SessionSink() const { return m_pSessionSink; }
  CallLog& Log() { return m_log; }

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

  // For the factory: CreateInstance was asked for an object.
  void NoteHandOut();

 private:
  void Record(std::string text, IDataClientSink* pSink = nullptr);

  CallLog& m_log;
  LONG m_nRefs = 1;  // the test's own reference
  LONG m_nRefsBeforeHandOut = 1;
  IDataClientSink* m_pSink = nullptr;
  IDataClientSessionSink* m_pSessionSink = nullptr;
};

class ComInitSpy : public IInitializeSpy {
 public:
  explicit ComInitSpy(CallLog& log) : m_log(log) {}
  ComInitSpy(const ComInitSpy&) = delete;
  ComInitSpy& operator=(const ComInitSpy&) = delete;
  virtual ~ComInitSpy() = default;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE PreInitialize(DWORD, DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE PostInitialize(HRESULT hrCoInit, DWORD, DWORD) override;
  HRESULT STDMETHODCALLTYPE PreUninitialize(DWORD) override;
  HRESULT STDMETHODCALLTYPE PostUninitialize(DWORD) override { return S_OK; }

 private:
  CallLog& m_log;
};

// While it lives, this thread's CoInitialize and CoUninitialize calls land in the log. Make it
// after the thread's own CoInitialize.
class ComInitRecording {
 public:
  explicit ComInitRecording(CallLog& log);
  ~ComInitRecording();
  ComInitRecording(const ComInitRecording&) = delete;
  ComInitRecording& operator=(const ComInitRecording&) = delete;
  bool Active() const { return m_bActive; }

 private:
  ComInitSpy m_spy;
  ULARGE_INTEGER m_cookie = {};
  bool m_bActive = false;
};

// While it lives, CoCreateInstance(CLSID_DataClient, ..., CLSCTX_INPROC_SERVER, ...) on this
// thread gives out the fake (CoRegisterClassObject with REGCLS_MULTIPLEUSE). Make it after the
// thread's own CoInitialize. With hrCreate set, CreateInstance fails with it instead.
class FakeComponentRegistration {
 public:
  explicit FakeComponentRegistration(FakeDataClient* pFake, HRESULT hrCreate = S_OK);
  ~FakeComponentRegistration();
  FakeComponentRegistration(const FakeComponentRegistration&) = delete;
  FakeComponentRegistration& operator=(const FakeComponentRegistration&) = delete;
  HRESULT Result() const { return m_hrRegister; }

 private:
  class Factory;
  Factory* m_pFactory;
  DWORD m_dwCookie = 0;
  HRESULT m_hrRegister = E_FAIL;
};

// True when CLSID_DataClient can be created on this thread from the registry or a registration.
bool IsDataClientRegistered();
