// The connection handling of qxstore around cpp-httplib's request processing. httplib gives each
// connection a thread for as long as the client keeps it, waits for each read of a request head
// only a per-read time-out, grows a header line until its end arrives, and queues connections
// without bound when its threads are busy. This layer owns each connection instead:
//
// - at most `maxConnections` are served at once, each on a thread of its own; one more is answered
//   503 on the spot and closed;
// - the whole request head (request line and headers) must arrive within `headerSeconds` and
//   `maxHeaderBytes`, else 408 or 431 and the connection is closed;
// - a client that takes no byte of an answer for `sendSeconds` is dropped;
// - a request that is not GET or HEAD (or a write the store accepts), or a read that announces a
//   body, is answered (by the store's handlers) and the connection closed without its body read.
//
// Only the complete, bounded head is handed to httplib, which parses it and runs the handlers.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <string>

namespace qx::store {

struct ConnectionLimits {
  size_t maxConnections = 64;     // served at once; more are refused with 503
  size_t maxHeaderBytes = 16384;  // request line and headers together
  int headerSeconds = 10;         // for a whole request head, from its first byte or the connection
  int idleSeconds = 5;            // between two requests on one connection
  int sendSeconds = 30;           // without a byte of an answer taken by the client
  size_t requestsPerConnection = 100;
  bool acceptsWrites = false;  // PUT, POST and DELETE with their bodies are served too
};

// What a request head (request line and headers, without the blank line) says about the bytes
// after it.
struct HeadSummary {
  std::string method;
  bool announcesBody = false;  // a Content-Length other than 0, or a Transfer-Encoding
};
HeadSummary SummarizeHead(const std::string& head);

// True for the requests the store serves: GET or HEAD without a body, and, when it accepts
// writes, PUT, POST and DELETE. Any other request is answered and its connection closed with the
// body unread.
bool IsServedRequest(const std::string& method, bool announcesBody, bool acceptsWrites = false);

// An httplib server (plain or TLS) whose connections this layer handles.
class GuardedServer : public httplib::Server {
 public:
  explicit GuardedServer(const ConnectionLimits& limits);
  // After binding: lets the system queue as many connections as it allows (httplib asks for 5,
  // which makes clients of a burst wait seconds for their SYN to be repeated).
  void WidenBacklog();

 private:
  bool process_and_close_socket(socket_t sock) override;
  ConnectionLimits limits_;
};

class GuardedTlsServer : public httplib::SSLServer {
 public:
  GuardedTlsServer(const char* certPath, const char* keyPath, const ConnectionLimits& limits);
  void WidenBacklog();

 private:
  bool process_and_close_socket(socket_t sock) override;
  ConnectionLimits limits_;
};

}  // namespace qx::store
