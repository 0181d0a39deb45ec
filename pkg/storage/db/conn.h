// One client connection with its cache of server-side prepared statements.
// Only the pool and transactions use it; the MySQL headers stay in conn.cpp.
#pragma once

#include <chrono>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "pkg/storage/db/executor.h"

struct st_mysql;

namespace storage::db {

struct ConnOptions {
  std::string host;  // host name or address; empty with `socket` set
  unsigned port = 3306;
  std::string socket;
  std::string user;
  std::string password;
  std::string database;  // may be empty
  std::string charset;   // connection character set; empty: the client's default
  // Limit of each read from and write to the server, and of a wait for a
  // free pooled connection; whole seconds, at least 1.
  std::chrono::seconds io_timeout{30};
};

// Splits "host:port" ("[v6]:port", or a bare host for port 3306).
Expected<ConnOptions> ParseHostPort(const std::string& host_port);

class Conn {
 public:
  // Connecting (and the server's greeting) takes at most 10 s, and no
  // longer than `limit` when given (whole seconds, at least one).
  static Expected<std::unique_ptr<Conn>> Dial(const ConnOptions& opts, Time now,
                                              std::optional<std::chrono::nanoseconds> limit = std::nullopt);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Expected<ExecResult> Exec(std::string_view sql, const std::vector<Value>& args);
  Expected<Rows> Query(std::string_view sql, const std::vector<Value>& args);
  // A statement without parameters over the text protocol: transaction
  // control and statements the server cannot prepare.
  Status ExecText(std::string_view sql);

  // The connection failed in a way that makes it unusable.
  bool Broken() const { return broken_; }
  void MarkBroken() { broken_ = true; }
  // The last failure was the server being gone before the statement was
  // sent, so the statement may be tried again on another connection.
  bool GoneBeforeSend() const { return gone_before_send_; }
  Time created() const { return created_; }
  int Socket() const;
  // False when the server has closed the connection while it sat idle
  // (killed, timed out): the socket then reads as closed. An idle
  // connection never has anything to read otherwise.
  bool Alive() const;

 private:
  struct Stmt;
  Conn(st_mysql* h, Time created);
  Expected<Stmt*> Prepare(std::string_view sql);
  Status Run(std::string_view sql, const std::vector<Value>& args, Rows* rows, ExecResult* res);
  Status ClientError(std::string_view what);

  st_mysql* h_;
  Time created_;
  bool broken_ = false;
  bool gone_before_send_ = false;
  // Least recently used statements are closed first, so a connection never
  // holds more than kMaxStatements on the server.
  std::list<std::unique_ptr<Stmt>> lru_;
  std::unordered_map<std::string, std::list<std::unique_ptr<Stmt>>::iterator> stmts_;
};

}  // namespace storage::db
