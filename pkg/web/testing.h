// Serving an engine in memory, for tests of steps, handlers and routing
// that do not need a connection. Streamed replies are collected into the
// body; WebSocket upgrades need the real server.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/web/web.h"

namespace web {

struct TestRequest {
  std::string method = "GET";
  std::string target = "/";
  HeaderList headers;
  std::string body;
  std::string remote_ip = "192.0.2.10";
  uint16_t remote_port = 40000;
  // Served as the server serves a request whose body is in memory: first as
  // on an I/O thread, where only a chain that never blocks runs, then, when
  // that defers, again as on a worker.
  bool io_thread = false;
};

struct TestReply {
  int status = 0;
  HeaderList headers;
  std::string body;
  bool deferred = false;  // io_thread: the request went on to a worker
  // The header's first value, or "" (name compared without regard to case).
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// Runs the request through the engine on this thread, as the server would,
// and returns what the client would receive.
TestReply ServeForTest(const Engine& engine, const TestRequest& request);

// What the steps on this thread read of their requests' URLs while an
// observer is set: each path parameter and query key by name, and every
// key at once (QueryPairs). Tests compare it with what a route declares.
class ReadObserver {
 public:
  virtual ~ReadObserver() = default;
  virtual void PathParam(std::string_view name) = 0;
  virtual void QueryKey(std::string_view key) = 0;
  virtual void AllQueryKeys() = 0;
};
// Sets this thread's observer (nullptr: none) and returns the previous one.
ReadObserver* SetReadObserver(ReadObserver* observer);

}  // namespace web
