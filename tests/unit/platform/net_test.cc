// The network service as every build has it, against a server on loopback: a blocking exchange,
// a shutdown that wakes a blocked receive, name lookup.
#include "platform/net.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "unit/platform/loopback_server.h"

namespace qx::platform {
namespace {

using qx::testing::LoopbackServer;

TEST(NetTest, SocketsTalkToALoopbackPeer) {
  LoopbackServer server("hello");
  SocketHandle socket = CreateTcpSocket();
  ASSERT_NE(socket, kNoSocket);
  EXPECT_FALSE(ConnectIPv4(socket, "not an address", server.port()));
  ASSERT_TRUE(ConnectIPv4(socket, "127.0.0.1", server.port()));
  const std::string request = "GET / HTTP/1.0\r\n\r\n";
  EXPECT_EQ(SendSome(socket, request.data(), request.size()), static_cast<long>(request.size()));
  char buffer[16] = {};
  std::string got;
  for (long n; (n = ReceiveSome(socket, buffer, sizeof buffer)) > 0;)
    got.append(buffer, static_cast<size_t>(n));
  EXPECT_EQ(got, "hello");
  CloseSocket(socket);
  EXPECT_EQ(server.request(), request);
}

TEST(NetTest, ABoundedConnectSaysHowItEndedAndLeavesTheSocketBlocking) {
  LoopbackServer server("hello");
  SocketHandle socket = CreateTcpSocket();
  EXPECT_EQ(ConnectIPv4Within(socket, "not an address", server.port(), 1000), ConnectOutcome::kFailed);
  ASSERT_EQ(ConnectIPv4Within(socket, "127.0.0.1", server.port(), 5000), ConnectOutcome::kConnected);
  const std::string request = "GET / HTTP/1.0\r\n\r\n";
  EXPECT_EQ(SendSome(socket, request.data(), request.size()), static_cast<long>(request.size()));
  char buffer[16] = {};
  std::string got;
  for (long n; (n = ReceiveSome(socket, buffer, sizeof buffer)) > 0;)
    got.append(buffer, static_cast<size_t>(n));
  EXPECT_EQ(got, "hello");
  CloseSocket(socket);

  // The port of a server that has gone: nothing listens there.
  uint16_t closed_port = 0;
  {
    LoopbackServer gone("bye");
    closed_port = gone.port();
  }
  SocketHandle refused = CreateTcpSocket();
  EXPECT_EQ(ConnectIPv4Within(refused, "127.0.0.1", closed_port, 5000), ConnectOutcome::kRefused);
  CloseSocket(refused);
  EXPECT_STREQ(ConnectOutcomeName(ConnectOutcome::kRefused), "refused");
  EXPECT_STREQ(ConnectOutcomeName(ConnectOutcome::kTimedOut), "connect time-out");
}

TEST(NetTest, AShutdownWakesABlockedReceiveAndFailsLaterTransfers) {
  // A peer that answers nothing and holds the connection far longer than the test takes.
  LoopbackServer silent_peer({}, 20000);
  SocketHandle silent = CreateTcpSocket();
  ASSERT_TRUE(ConnectIPv4(silent, "127.0.0.1", silent_peer.port()));
  std::atomic<bool> returned{false};
  std::thread reader([&] {
    char byte;
    ReceiveSome(silent, &byte, 1);
    returned = true;
  });
  SleepMillis(100);
  ShutdownSocket(silent);
  reader.join();  // a hang here is the failure
  EXPECT_TRUE(returned);
  EXPECT_LE(SendSome(silent, "x", 1), 0) << "transfers fail after the shutdown";
  CloseSocket(silent);
}

TEST(NetTest, NamesResolveToDottedAddresses) {
  ASSERT_TRUE(InitializeSockets());
  std::string dotted;
  ASSERT_TRUE(ResolveIPv4("127.0.0.1", &dotted));
  EXPECT_EQ(dotted, "127.0.0.1");
  ASSERT_TRUE(ResolveIPv4("localhost", &dotted));
  EXPECT_EQ(dotted.rfind("127.", 0), 0u);
}

}  // namespace
}  // namespace qx::platform
