// Connection.h: one connection, or connection attempt, to a data server.
//
// The state machine itself (resolve, connect, hand-shake, receive, decode, end) is run by the
// component's object on the thread that called Initialize; see Connection.cpp.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>

enum class LinkState { Resolving, Connecting, Handshaking, Connected };

// Kept alive until the outermost call into the component returns, so a sink that ends the
// connection from inside OnChannelData does not pull the receive buffer from under the decoder.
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
