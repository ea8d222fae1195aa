// DataClient.h: the contract between the dumper and the client component.
//
//   IDataClient      the component's interface, called by the dialog (a COM interface)
//   IDataClientSink  the callback interface that the dialog implements (a plain abstract class)
//   CLSID_DataClient, IID_IDataClient
//
// Calling convention: every operation of both interfaces is __stdcall (STDMETHODCALLTYPE), the
// convention of COM vtables on 32-bit Windows, so a component built by another compiler lays out
// and calls both tables the same way.
//
// Types chosen where the contract leaves them open:
//   - Every IDataClient operation returns an HRESULT, except IsDisconnected, which returns a LONG
//     (nonzero while neither connected nor connecting).
//   - GetVersion (the operation between Uninitialize and AddSink, which the dialog never calls)
//     writes the component's version to *pdwVersion as 0xMMmmPPPP (major, minor, patch) and
//     returns S_OK, or E_POINTER for a null pointer.
//   - The leading value of every sink operation is the context value that was given to AddSink
//     with that sink (the dialog passes 1 and never reads it).
//   - Names are NUL-terminated narrow strings in the ANSI code page, valid for the call only.
//   - Channel ids are LONG (signed 32-bit), sample rates are double in samples per second,
//     samples are doubles in volts, sample counts are ULONG.
#pragma once

#include <objbase.h>

// {25C5321B-7D0F-4752-AFED-F9376D4D499A}
static const CLSID CLSID_DataClient = {
    0x25c5321b, 0x7d0f, 0x4752, {0xaf, 0xed, 0xf9, 0x37, 0x6d, 0x4d, 0x49, 0x9a}};
// {8DD4CC91-9931-4B59-84A9-07E0295A500D}
static const IID IID_IDataClient = {
    0x8dd4cc91, 0x9931, 0x4b59, {0x84, 0xa9, 0x07, 0xe0, 0x29, 0x5a, 0x50, 0x0d}};

// Reports from the component. Every call arrives on the thread that created the component.
struct IDataClientSink {
  virtual void STDMETHODCALLTYPE OnServerAdded(DWORD dwContext, const char* pszName) = 0;
  virtual void STDMETHODCALLTYPE OnServerRemoved(DWORD dwContext, const char* pszName) = 0;
  virtual void STDMETHODCALLTYPE OnConnectResult(DWORD dwContext, const char* pszServerName,
                                                 HRESULT hrResult) = 0;
  virtual void STDMETHODCALLTYPE OnDisconnected(DWORD dwContext) = 0;
  virtual void STDMETHODCALLTYPE OnChannelAdded(DWORD dwContext, LONG nId, const char* pszName,
                                                double dSampleRate) = 0;
  virtual void STDMETHODCALLTYPE OnChannelRemoved(DWORD dwContext, LONG nId) = 0;
  virtual void STDMETHODCALLTYPE OnChannelNameChanged(DWORD dwContext, LONG nId,
                                                      const char* pszName) = 0;
  virtual void STDMETHODCALLTYPE OnChannelSampleRateChanged(DWORD dwContext, LONG nId,
                                                            double dSampleRate) = 0;
  virtual void STDMETHODCALLTYPE OnChannelData(DWORD dwContext, LONG nId, const double* pSamples,
                                               ULONG nCount) = 0;
  virtual void STDMETHODCALLTYPE OnPlaying(DWORD dwContext) = 0;
  virtual void STDMETHODCALLTYPE OnPaused(DWORD dwContext) = 0;
  virtual void STDMETHODCALLTYPE OnStopped(DWORD dwContext) = 0;
};

// The client component. Created with CoCreateInstance(CLSID_DataClient, ..., IID_IDataClient).
struct IDataClient : public IUnknown {
  // Starts networking and discovery; a negative result means the component cannot work.
  virtual HRESULT STDMETHODCALLTYPE Initialize() = 0;
  // Stops everything; no sink is called afterwards. Accepted after a failed Initialize.
  virtual HRESULT STDMETHODCALLTYPE Uninitialize() = 0;
  // The component's version as 0xMMmmPPPP.
  virtual HRESULT STDMETHODCALLTYPE GetVersion(DWORD* pdwVersion) = 0;
  // Registers a sink; dwContext comes back as the leading value of every call on it.
  virtual HRESULT STDMETHODCALLTYPE AddSink(IDataClientSink* pSink, DWORD dwContext) = 0;
  // After it returns, pSink is never called again. A sink never added is accepted.
  virtual HRESULT STDMETHODCALLTYPE RemoveSink(IDataClientSink* pSink) = 0;
  // 1 lets the component connect by itself to an announced server, 0 stops it.
  virtual HRESULT STDMETHODCALLTYPE SetAutoConnect(LONG bAutoConnect) = 0;
  // Connects to an announced server name, or to "host" or "host:port"; the outcome arrives as
  // OnConnectResult.
  virtual HRESULT STDMETHODCALLTYPE Connect(const char* pszServerName) = 0;
  // Ends the connection or the attempt; the end arrives as OnDisconnected.
  virtual HRESULT STDMETHODCALLTYPE Disconnect() = 0;
  // Nonzero while neither connected nor connecting.
  virtual LONG STDMETHODCALLTYPE IsDisconnected() = 0;
};

#define DATACLIENT_VERSION 0x00010000UL
