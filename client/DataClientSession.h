// DataClientSession.h: what a connection says beyond IDataClient: when each block's first sample
// was taken, the server's events, the channels' units and why a connection ended.
//
//   IDataClientSession      a further interface of the same component object, found with
//                           QueryInterface(IID_IDataClientSession) on its IDataClient
//   IDataClientSessionSink  the callback interface for it (a plain abstract class, as
//                           IDataClientSink is)
//   IID_IDataClientSession
//
// IDataClient and IDataClientSink stay as they are: a program that knows only them works with a
// component that has this interface, and a program that uses this interface works (without its
// reports) with a component that answers E_NOINTERFACE for it.
//
// Every call of a session sink is made on the thread that created the component, in order with
// the IDataClientSink calls it belongs to:
//   - OnChannelUnit comes after the OnChannelAdded of its channel and before any of its data;
//   - OnBlockTime comes immediately before the OnChannelData of the same block;
//   - OnEvent comes in the order the server sent it among the other reports;
//   - OnConnectionEnd comes immediately before the OnDisconnected that ends a connection whose
//     OnConnectResult was S_OK.
// When a report goes to several sinks, every session sink gets it before the IDataClientSink
// calls that follow it. Texts (units, event texts, reasons) are NUL-terminated UTF-8, valid for
// the call only, without control characters. Times are UTC in nanoseconds since 1970-01-01 by the
// data server's clock.
#pragma once

#include <objbase.h>

#include "client/DataClient.h"

// {1FA186FE-26A7-45C1-8BB2-0E1F306570E3}
static const IID IID_IDataClientSession = {
    0x1fa186fe, 0x26a7, 0x45c1, {0x8b, 0xb2, 0x0e, 0x1f, 0x30, 0x65, 0x70, 0xe3}};

// Why the server ended a connection (the code of its ConnectionEnd frame; 0 when it sent none).
// Codes not listed here are passed on as the server sent them.
enum DataClientServerReason : ULONG {
  DCSR_NONE = 0,              // the server said nothing, or gave reason 0 ("other": see its text)
  DCSR_SHUTTING_DOWN = 1,     // the server is shutting down
  DCSR_CLIENT_TOO_SLOW = 2,   // this client fell behind by more than the server keeps for it
  DCSR_END_OF_REPLAY = 3,     // the recording being replayed has ended
  DCSR_DROPPED = 4,           // the server's operator (or a scenario) dropped this client
  DCSR_TOO_MANY_CLIENTS = 5,  // the server serves as many clients as it may
  DCSR_OVERLOADED = 6,        // the server's memory for all clients is used up
};

// Reports of the session interface. The leading value of every call is the context value that
// was given to AddSessionSink with that sink.
struct IDataClientSessionSink {
  // The channel's unit, e.g. "V", "uV", "a.u.", "degC" (may be empty: none given).
  virtual void STDMETHODCALLTYPE OnChannelUnit(DWORD dwContext, LONG nId, const char* pszUnit) = 0;
  // The block whose OnChannelData follows: its first sample is sample nFirstIndex of the channel's
  // stream (counted from the channel's announcement on the server) and was taken at
  // nServerTimeNs; nCount is the block's sample count.
  virtual void STDMETHODCALLTYPE OnBlockTime(DWORD dwContext, LONG nId, ULONGLONG nFirstIndex,
                                             LONGLONG nServerTimeNs, ULONG nCount) = 0;
  // An event of the server: at nTimeNs, lasting nDurationNs (-1: no duration), about channel
  // nChannelId when bHasChannel is nonzero (otherwise about the whole session).
  virtual void STDMETHODCALLTYPE OnEvent(DWORD dwContext, LONGLONG nTimeNs, LONGLONG nDurationNs,
                                         LONG nChannelId, LONG bHasChannel,
                                         const char* pszText) = 0;
  // The connection is about to be reported as ended. hrResult is S_OK after Disconnect,
  // otherwise the component's result code for the end (the codes of OnConnectResult).
  // nServerReason and pszServerText are what the server said before it closed (DCSR_NONE and ""
  // when it said nothing). Uninitialize, like for OnDisconnected, makes no call.
  virtual void STDMETHODCALLTYPE OnConnectionEnd(DWORD dwContext, HRESULT hrResult,
                                                 ULONG nServerReason,
                                                 const char* pszServerText) = 0;
};

struct IDataClientSession : public IUnknown {
  // Registers a session sink; dwContext comes back as the leading value of every call on it.
  virtual HRESULT STDMETHODCALLTYPE AddSessionSink(IDataClientSessionSink* pSink,
                                                   DWORD dwContext) = 0;
  // After it returns, pSink is never called again. A sink never added is accepted.
  virtual HRESULT STDMETHODCALLTYPE RemoveSessionSink(IDataClientSessionSink* pSink) = 0;
  // While connected (from the OnConnectResult that was S_OK until OnDisconnected returns): the
  // server's protocol version as 0xMMmm0000 and its address "a.b.c.d:port" (NUL-terminated,
  // cut to cchAddress - 1 characters). S_FALSE with 0 and "" while not connected; E_POINTER for
  // a null pointer.
  virtual HRESULT STDMETHODCALLTYPE GetConnectionInfo(DWORD* pdwServerVersion, char* pszAddress,
                                                      ULONG cchAddress) = 0;
};
