// ComponentTest.h: the fixture of the tests that run the component: one component as the dialog
// holds it, and the check that every sink call came on this, the creating, thread.
#pragma once

#include <gtest/gtest.h>

#include "tests/wine/component/TestHost.h"

class ComponentTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(S_OK, client.Create()); }
  void TearDown() override {
    client.Destroy();
    for (DWORD dwThread : client.sink.threads) EXPECT_EQ(GetCurrentThreadId(), dwThread);
    for (const testhost::SinkCall& call : client.sink.calls) EXPECT_EQ(1u, call.dwContext);
  }

  testhost::RecordingSink& sink() { return client.sink; }
  // Starts the data server with a free port; the test fails when it cannot.
  void StartServer(testhost::ServerProcess& server, const std::string& arguments) {
    ASSERT_TRUE(server.Start("--port 0 " + arguments)) << testhost::DataServerPath();
  }
  bool WaitFor(testhost::SinkCall::Kind kind, size_t n = 1, DWORD timeoutMs = 5000) {
    return testhost::WaitForCalls(client.sink, kind, n, timeoutMs);
  }

  testhost::ScopedComponent client;
};
