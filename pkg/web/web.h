// Our small web framework: an engine with a global chain of steps, route
// groups, per-route chains, path parameters and one request context that
// handlers see. The engine knows nothing of sockets; pkg/web/server.h serves
// it over HTTPS, pkg/web/testing.h in memory. Beast and Asio never appear in
// this header.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/errcode/status.h"
#include "pkg/response/response.h"
#include "pkg/web/websocket.h"

namespace web {

using errcode::Expected;

class Context;
class Engine;

// One step of a chain. A step runs the rest of the chain inside itself with
// Context::Next(), or stops it with Context::Abort(); a step that does
// neither lets the chain go on after it returns.
using Handler = std::function<void(Context&)>;
using HandlersChain = std::vector<Handler>;

// Whether a route's chain may block: wait on the database, an agent, a
// large body or a stream. A chain that never blocks may run on the I/O
// thread that read the request, which saves two thread switches; every
// other chain runs on a worker.
enum class Blocking { kMay, kNever };

// Header lines in the order they came or were set; names compare without
// regard to case.
using HeaderList = std::vector<std::pair<std::string, std::string>>;
// Path parameters by name, in the order of the route's path.
using ParamList = std::vector<std::pair<std::string, std::string>>;

// What a connection knows of one request before its body.
struct Request {
  std::string method;  // as sent: methods are case-sensitive
  std::string target;  // the request line's target
  HeaderList headers;
  std::string remote_ip;  // the connection's peer; never a forwarded-address header
  uint16_t remote_port = 0;
  std::optional<uint64_t> content_length;  // nullopt for a chunked body
  bool keep_alive = true;
};

// Who sent a request, as its login token says; the login-token step sets it
// ("username" and "userid" of the web API), and routes that need no token
// have none.
struct Caller {
  std::string name;
  uint64_t id = 0;
  std::string role;
};

// The reply as the chain leaves it. The connection sends it after the chain
// has returned, unless it went out already as a stream or an upgrade.
struct Reply {
  int status = 200;
  HeaderList headers;
  std::string body;
  std::string file;          // when set, this file is the body
  bool remove_file = false;  // the file is removed once it is open for sending
  bool written = false;      // a writer (or AbortWithStatus) committed it
  bool streamed = false;     // status and headers are on the wire; the body went in chunks
  bool upgraded = false;     // the connection became a WebSocket
};

// The connection side of one request, implemented by the HTTPS server and by
// the in-memory test harness. Calls come from the request's worker thread,
// or from one helper thread of it: the body may be read on one thread while
// a streamed reply is written on another.
class Exchange {
 public:
  virtual ~Exchange() = default;
  // Reads up to `n` bytes of the request body; 0 at its end.
  virtual Expected<size_t> ReadBody(char* buf, size_t n) = 0;
  // Sends the status and headers of a streamed reply at once: chunked, or
  // of exactly `length` bytes when it is given.
  virtual errcode::Status StartStream(int status, const HeaderList& headers, std::optional<uint64_t> length) = 0;
  // Sends one piece of the body at once.
  virtual errcode::Status WriteStream(std::string_view data) = 0;
  // Answers the WebSocket handshake; the connection belongs to the result.
  virtual Expected<WebSocketPtr> Upgrade() = 0;
};

// Everything a step sees of one request and its reply. It implements
// response::Writer, so the JSON reply writers write through it. A context
// lives on one thread for the duration of its chain: a worker, or the I/O
// thread for a route whose chain never blocks.
class Context : public response::Writer {
 public:
  // `may_block` is false for a context on an I/O thread.
  Context(const Engine& engine, Request request, Exchange& exchange, bool may_block = true);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // ---- request ----
  const std::string& Method() const { return req_.method; }
  // The target as sent: escaped path, then "?" and the raw query if any.
  const std::string& Target() const { return req_.target; }
  // The decoded path that the router matched (no query).
  const std::string& Path() const { return path_; }
  // The escaped path as sent (no query).
  const std::string& RawPath() const { return raw_path_; }
  const std::string& RawQuery() const { return raw_query_; }
  bool HasQuery() const { return has_query_; }
  // The matched route's pattern, such as "/api/v1/nodes/:id"; empty when no
  // route matched.
  const std::string& FullPath() const { return full_path_; }
  // A path parameter by name; empty when the route has none of that name.
  std::string Param(std::string_view name) const;
  const ParamList& Params() const { return params_; }
  // Decoded query values ("+" is a blank). Query gives the first value or "".
  std::string Query(std::string_view key) const;
  std::optional<std::string> GetQuery(std::string_view key) const;
  std::vector<std::string> QueryArray(std::string_view key) const;
  // Every decoded key and value of the query, in key order.
  std::vector<std::pair<std::string, std::string>> QueryPairs() const;
  // A request header's first value, or "".
  std::string Header(std::string_view name) const;
  const HeaderList& RequestHeaders() const { return req_.headers; }
  // The address of the connection's peer: the only client address there is.
  const std::string& ClientIP() const { return req_.remote_ip; }
  uint16_t RemotePort() const { return req_.remote_port; }
  std::optional<uint64_t> ContentLength() const { return req_.content_length; }

  // ---- request body ----
  // The whole body, read once and kept, so several steps can read it. Fails
  // when it is larger than the engine's body limit, when the client breaks
  // off, or after the body was streamed with ReadBody or SaveBody.
  Expected<std::string> Body();
  // Streams the body: up to `n` bytes, 0 at its end. For uploads too large
  // to hold in memory; no limit applies.
  Expected<size_t> ReadBody(char* buf, size_t n);
  // Streams the body into the file at `path` (created or truncated) and
  // returns its size; fails beyond `max_bytes` (0: no limit), leaving the
  // partial file for the caller to remove.
  Expected<uint64_t> SaveBody(const std::string& path, uint64_t max_bytes);

  // ---- reply ----
  void WriteBody(int status, std::string_view content_type, std::string body) override;
  // Sets the status without writing a body yet.
  void SetStatus(int status);
  // Replaces every value of the header.
  void SetHeader(std::string_view name, std::string value);
  void AddHeader(std::string_view name, std::string value);
  void String(int status, std::string body);  // text/plain; charset=utf-8
  void JSON(int status, const nlohmann::ordered_json& value);
  void JSON(int status, const nlohmann::json& value);
  // Sends the file as the body with status 200. FileAttachment also asks the
  // client to save it under `filename`.
  void File(std::string path);
  void FileAttachment(std::string path, std::string_view filename);
  // FileAttachment of a file made for this reply alone: it is removed as
  // soon as it is open for sending (or when it cannot be sent).
  void TemporaryFileAttachment(std::string path, std::string_view filename);
  // Stops the chain and commits the status with an empty body.
  void AbortWithStatus(int status);

  // The reply as it stands, for steps that look at it after Next().
  const Reply& ReplyState() const { return reply_; }
  int ReplyStatus() const { return reply_.status; }
  std::string ReplyHeader(std::string_view name) const;
  bool Written() const { return reply_.written || reply_.streamed || reply_.upgraded; }
  // The reply, moved out for the connection once the chain has returned.
  Reply TakeReply() { return std::move(reply_); }
  // Replaces what the chain wrote with status 500 and an empty body and stops
  // the chain; the recovery step's answer. A reply already on the wire stays.
  void RecoverReply();

  // ---- streamed replies ----
  // Sends the status and the headers set so far, and switches the reply to
  // chunks. Each WriteStream chunk reaches the client at once; a failure
  // means the client is gone. With `length`, the body is that many bytes
  // sent as they come rather than in chunks; a reply that ends short of it
  // ends its connection. BeginStream and WriteStream may run on another
  // thread than the one reading the body.
  errcode::Status BeginStream(int status, std::optional<uint64_t> length = std::nullopt);
  errcode::Status WriteStream(std::string_view data);
  // One server-sent event: "event:<event>\ndata:<data>\n\n" (no event line
  // when `event` is empty). Begins the stream with status 200 and the
  // event-stream headers when needed.
  errcode::Status SSEvent(std::string_view event, std::string_view data);

  // ---- WebSocket ----
  // Answers the upgrade handshake. On failure the client has been answered
  // 400 with the reason. The chain keeps the connection until it returns.
  Expected<WebSocketPtr> UpgradeWebSocket();

  // ---- the caller ----
  void SetCaller(Caller caller) { caller_ = std::move(caller); }
  // nullptr when no login token named one.
  const Caller* GetCaller() const { return caller_ ? &*caller_ : nullptr; }

  // ---- per-request values ----
  void Set(std::string key, std::any value);
  // The value under `key` when it holds exactly a T; nullptr otherwise.
  template <class T>
  const T* Get(std::string_view key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
  }
  // The text under `key`; "" when absent or not text.
  std::string GetString(std::string_view key) const;

  // ---- chain ----
  void Next();
  void Abort();
  bool IsAborted() const;

  // ---- where the chain runs ----
  // False while the chain runs on an I/O thread, where nothing may wait.
  bool MayBlock() const { return may_block_; }
  // For a step on an I/O thread that would have to wait (a read that no
  // cache answers): stops the chain without a reply, and the server runs the
  // request from the start again on a worker. A step that works after
  // Next() does nothing for a deferred request.
  void Defer();
  bool Deferred() const { return deferred_; }
  // For the server: a request that was deferred before any step ran goes on
  // in this same context on a worker. False when a step ran already; the
  // request then needs a new context.
  bool ResumeOnWorker();

 private:
  friend class Engine;

  void ParseTarget();
  void ParseQuery() const;
  Expected<size_t> ReadRaw(char* buf, size_t n);

  const Engine& engine_;
  Request req_;
  Exchange& exchange_;

  // Target, split once at construction.
  std::string raw_path_, raw_query_, path_;
  bool has_query_ = false;
  std::vector<std::string> segments_;  // decoded path segments
  std::string target_error_;           // why the target was refused; empty when fine

  mutable std::optional<std::multimap<std::string, std::string, std::less<>>> query_;  // parsed on first use

  std::string full_path_;
  ParamList params_;

  std::optional<std::string> body_;          // the whole body once read
  size_t body_offset_ = 0;                   // how much of body_ ReadBody handed out
  bool body_streamed_ = false;               // ReadBody/SaveBody took the body
  std::optional<errcode::Status> body_err_;  // a failed body read fails every later one

  Reply reply_;
  std::optional<Caller> caller_;
  std::map<std::string, std::any, std::less<>> values_;

  const HandlersChain* chain_ = nullptr;
  int64_t index_ = -1;  // the running step; a huge value once aborted
  bool may_block_ = true;
  bool deferred_ = false;
};

// Route groups: a path prefix and a chain. A group made from another joins
// the prefixes and copies the parent's chain as it is at that moment; steps
// added to the parent later do not reach it.
class Group {
 public:
  Group& Use(Handler step);
  Group NewGroup(std::string_view relative_path) const;
  // Registers method + prefix + path with this group's chain followed by
  // `handlers`. A path registered twice, a parameter named differently from
  // another at the same place, or a malformed path is refused: the engine
  // keeps the first such failure (Engine::Err). The chain of a route marked
  // Blocking::kNever, the group's steps included, must never wait.
  void Handle(std::string_view method, std::string_view relative_path, HandlersChain handlers,
              Blocking blocking = Blocking::kMay);
  const std::string& BasePath() const { return base_; }

 private:
  friend class Engine;
  Group(Engine* engine, std::string base, HandlersChain chain)
      : engine_(engine), base_(std::move(base)), chain_(std::move(chain)) {}
  Engine* engine_;
  std::string base_;
  HandlersChain chain_;
};

// The engine: the global chain, the routes of each method and the limits.
// Built once at start-up and read-only while serving.
class Engine {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Appends a step to the global chain, which also runs for requests that
  // match no route.
  Engine& Use(Handler step);
  Group NewGroup(std::string_view path);
  void Handle(std::string_view method, std::string_view path, HandlersChain handlers,
              Blocking blocking = Blocking::kMay);
  // The first registration failure; OK when every route was accepted.
  errcode::Status Err() const;

  struct Node;   // the path tree, per method
  struct Route;  // one registered route

  // Largest body that Context::Body holds in memory (default 32 MiB).
  void SetMaxBodyBytes(uint64_t n) { max_body_bytes_ = n; }
  uint64_t MaxBodyBytes() const { return max_body_bytes_; }

  // Routes one request and runs its chain:
  //  - a target that is not a clean absolute path (bad escape, encoded "/",
  //    a "." or ".." segment) runs the global chain and is answered 400;
  //  - a matching route runs its chain;
  //  - a path that matches a route of the method but for a trailing slash is
  //    redirected (301 for GET, 307 otherwise) before any step runs;
  //  - anything else runs the global chain and is answered 404.
  // In a context that may not block, only the chain of a route marked
  // Blocking::kNever runs; any other request is deferred before its first
  // step (Context::Defer).
  void Serve(Context& c) const;

 private:
  friend class Group;

  void AddRoute(std::string_view method, std::string path, HandlersChain chain, Blocking blocking);
  void RebuildFallbacks();
  const Route* Find(std::string_view method, const std::vector<std::string>& segments, ParamList& params) const;

  Group root_;
  std::map<std::string, std::unique_ptr<Node>, std::less<>> trees_;  // by method
  HandlersChain not_found_chain_;                                    // global chain + the 404 answer
  HandlersChain bad_target_chain_;                                   // global chain + the 400 answer
  errcode::Status err_;
  uint64_t max_body_bytes_ = 32ull << 20;
};
using EnginePtr = std::shared_ptr<Engine>;

// An engine with an empty global chain.
EnginePtr New();
// An engine whose global chain is the request log, then recovery.
EnginePtr Default();

// The request log: one info line per request when the rest of the chain has
// returned: status, latency, client address, method and quoted target.
// None for a deferred request: it gets its line where it runs again.
Handler Logger();
// Recovery: an exception anywhere further down is logged and answered 500
// with an empty body; the server keeps serving.
Handler Recovery();

}  // namespace web
