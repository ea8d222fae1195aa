// Connection.h: one connection, or connection attempt, to a data server.
//
// The state machine itself (resolve, connect, hand-shake, decode and deliver, end) is run by the
// component's object on the thread that called Initialize; see Connection.cpp. Only the reading
// of the socket runs apart, on the connection's ReceiveThread.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>

#include "component/ReceiveQueue.h"
#include "component/ReceiveThread.h"

enum class LinkState { Resolving, Connecting, Handshaking, Connected };

// Kept alive until the outermost call into the component returns, so a sink that ends the
// connection from inside OnChannelData does not pull the received bytes from under the decoder.
struct Link {
  LinkState state = LinkState::Resolving;
  UINT nAttempt = 0;
  bool bClosed = false;
  SOCKET hSocket = INVALID_SOCKET;
  std::string strRequested;              // what Connect was given, for a failed OnConnectResult
  std::string strServerName;             // from the server's hello
  uint32_t nAddress = 0;                 // from ConnectTo on: the server's IPv4 address
  uint16_t nPort = 0;                    // the port to connect to
  DWORD dwStartMs = 0;                   // when the attempt began
  std::unordered_set<int32_t> channels;  // ids announced on this connection
  // The bytes received, and from the socket's connection on the thread that receives them.
  std::unique_ptr<ReceiveQueue> pQueue;
  std::unique_ptr<ReceiveThread> pThread;
  // Frames are being delivered: a sink's own message loop must not start a second delivery, which
  // would break the order.
  bool bDelivering = false;
  // A delivery slice ended with frames still waiting; a posted message or the decode timer goes
  // on with them.
  bool bBacklog = false;
  // When a slice's end last handed the thread to its paints and timers, and whether it has done
  // so since the hello (see ContinueDeliverySoon).
  DWORD dwOthersLetInMs = 0;
  bool bOthersLetInSinceHello = false;
};
