// The HTTPS server that serves an engine: HTTP/1.1 with keep-alive over
// TLS. Connections live on a few I/O threads; each request's chain runs on a
// bounded pool of worker threads, where handlers may block (database,
// agents). Beast and Asio stay inside server.cpp and the parts of a
// connection (session.h: reader, writer, deadline keeper, WebSocket
// hand-over), whose headers are for pkg/web alone.
//
// Each I/O thread runs an io_context of its own, and a connection stays on
// one. The I/O thread reads a request's head and a small body; a route that
// never blocks (Blocking::kNever) runs its chain right there, and a step of
// it that would have to wait calls Context::Defer to start the request over
// on a worker. Every other chain runs on the worker pool, which starts with
// one thread and adds one only when a task finds every worker busy. Large
// bodies, server-sent events and WebSocket traffic are streamed from the
// worker; on an I/O thread those calls fail instead of waiting. A small
// reply on a connection that stays open is written by the worker itself,
// which then arms the next read, so most requests cross threads once. The
// request's state crosses with it as one object, moved into the worker's
// task and handed back with the reply. A
// streamed reply may be written from a second thread of the request while
// the worker reads the body: the connection's writes take turns under one
// lock. One timer per server closes connections past their deadline.
// A worker that writes a small reply itself does so within the idle time
// and never keeps the I/O thread waiting: a closer that finds it writing
// (the sweeper, the shutdown) cuts the socket under it, and the write fails
// at once.
// A new connection has a short time (handshake_timeout) for its TLS
// handshake and the head of its first request. When the cap is reached, a
// new connection takes the place of one that waits for a request: still in
// that first stage, or kept alive between requests (no request in
// progress, no reply or body streaming, no WebSocket). The one chosen is
// the longest waiting of the address holding the most such, so that a
// flood from a few addresses, answered or not, pushes out only its own.
// The I/O thread of the one pushed out closes it a moment later, unless
// its next request's head has come meanwhile; while 64 places are still
// changing hands so, new connections wait in the backlog. When every open
// connection is in the middle of a request, the new one is closed as soon
// as it is accepted; so is one over the share of its client address.
// Without a free file the acceptor pauses instead of trying again at once.
// No exception leaves an I/O thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pkg/errcode/status.h"
#include "pkg/web/web.h"

namespace web {

struct ServerOptions {
  std::string host;  // address to listen on; empty: every address (IPv6 and IPv4)
  std::string port;  // "0" lets the system choose
  std::string cert_file;
  std::string key_file;
  size_t io_threads = 2;
  size_t workers = 64;        // handler threads
  size_t queue_limit = 4096;  // requests waiting for a worker; more are answered 503
  // Connections open at once. One accepted beyond this takes the place of
  // a connection that waits for a request's head, its first or its next
  // (the longest waiting of the address holding the most such), or is
  // closed at once when every open one is in the middle of a request.
  // 0: no cap. Every connection is a file, and the database, the agents
  // and the uploads need files of their own.
  size_t max_connections = 4096;
  // Connections open at once from one address; one accepted beyond this is
  // closed at once, so a single client holding idle connections cannot take
  // every place of the cap. 0: no limit of its own (the cap still holds).
  size_t max_connections_per_address = 512;
  // How long an idle worker looks for the next request before it sleeps.
  // Off: measured, it cost a fifth of the server's CPU and gained nothing.
  std::chrono::microseconds worker_spin{0};
  size_t header_limit = 1 << 20;
  // Bodies up to this size are read before the chain starts, so ordinary
  // JSON requests never wait on the network inside a handler.
  size_t eager_body_bytes = 1 << 20;
  // How long a new connection has for its TLS handshake and the header of
  // its first request, together: one that never starts costs memory, a file
  // and a place under the cap for nothing. A few seconds: a flood of such
  // connections from a few addresses must not keep the places for long.
  std::chrono::milliseconds handshake_timeout{5000};
  // How long a connection that has sent a request may stay silent: between
  // requests, and inside one while its body is read or its reply written.
  std::chrono::seconds idle_timeout{120};
  // Gives the allocator's free memory back to the system once this many
  // connections have ended and at most half as many are open as at the
  // peak since the last time: a flood of idle connections would otherwise
  // leave the process at the flood's size for good, and each burst of
  // clients (every TLS connection holds some 80 KB) would leave it a little
  // larger, its freed memory scattered between live blocks. A trim of this
  // server's heap takes a millisecond or so, and the half-of-peak rule
  // keeps it to the end of a burst. 0: never.
  size_t trim_after_connections = 64;
  std::function<void()> trim_memory;  // empty: malloc_trim
};

class Server {
 public:
  Server(EnginePtr engine, ServerOptions opts);
  ~Server();  // stops at once when Shutdown was not called
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Loads the key pair, binds and starts serving in the background.
  // Failures (unreadable certificate or key, address in use) are returned.
  errcode::Status Start();
  // The bound port, once started.
  uint16_t Port() const;

  // Graceful stop: no new connections, idle connections closed, running
  // requests finish and get their replies, WebSocket connections are closed.
  // Fails with "context deadline exceeded" when requests still run at the
  // deadline; their connections are cut then.
  errcode::Status Shutdown(std::chrono::milliseconds deadline);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace web
