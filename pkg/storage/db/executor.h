// The one interface every query goes through: the connection pool and a
// transaction both implement it, so each query method of the records can run
// inside a caller's transaction or on the shared pool alike.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/storage/db/value.h"

namespace storage::db {

// The texts the rest of the system matches on.
inline constexpr std::string_view kRecordNotFound = "record not found";
inline constexpr std::string_view kMissingWhere = "WHERE conditions required";

inline Status ErrRecordNotFound() { return Status::Fail(errcode::ErrorKind::kNotFound, std::string(kRecordNotFound)); }
inline Status ErrMissingWhere() { return Status::Fail(std::string(kMissingWhere)); }
inline bool IsRecordNotFound(const Status& s) { return s.Is(errcode::ErrorKind::kNotFound); }

struct ExecResult {
  int64_t affected = 0;         // rows changed (not merely found)
  uint64_t last_insert_id = 0;  // first id of the last insert
};

struct Rows {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
};

class Executor {
 public:
  virtual ~Executor() = default;
  // One statement with `?` placeholders and its bound arguments, run as a
  // server-side prepared statement.
  virtual Expected<ExecResult> Exec(std::string_view sql, const std::vector<Value>& args) = 0;
  virtual Expected<Rows> Query(std::string_view sql, const std::vector<Value>& args) = 0;
  // The time statements use for creation, update and deletion marks.
  virtual Time Now() const = 0;
  // Runs `fn`, whose statements must take effect together: on the pool in
  // a transaction of its own, inside a transaction as part of it (a
  // failure there is the transaction's to roll back).
  virtual Status Atomically(const std::function<Status(Executor&)>& fn) = 0;
};

}  // namespace storage::db
