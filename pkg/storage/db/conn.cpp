/*
 * Runs SQL over one MySQL client connection and maps the library's error numbers to the kinds
 * callers decide on. Dial configures and opens the handle; Exec and Query both go through Run,
 * which gets a cached statement from Prepare, binds the arguments, executes, and copies the rows
 * into values of their own. Result buffers belong to the cached statement and each fetch
 * overwrites them, so a connection serves one statement at a time. Failures leave their trace in
 * broken_ and gone_before_send_, which tell the owner whether to drop the connection and whether
 * to retry.
 */
#include "pkg/storage/db/conn.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include <poll.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace storage::db {

namespace {

// The server allows 16382 prepared statements in all by default; a few
// hundred connections of this many stay well below that.
constexpr size_t kMaxStatements = 48;
// Only a starting size: Run fetches a longer text again at its full length, so this does not limit
// what a column can return.
constexpr unsigned long kInitialTextBuffer = 256;

// mysql_library_init is not thread-safe, and mysql_init would call it implicitly, so concurrent
// Dial calls must go through this flag first.
std::once_flag library_once;

// Errors after which the connection is given up. Out of sync is among them even though the socket
// may still be open, since an unread result blocks later commands.
bool IsConnectionLost(unsigned err) {
  return err == CR_SERVER_GONE_ERROR || err == CR_SERVER_LOST || err == CR_CONNECTION_ERROR ||
         err == CR_COMMANDS_OUT_OF_SYNC || err == 4031 /* ER_CLIENT_INTERACTION_TIMEOUT */;
}

// The kind of a server or client error number, for callers that decide on it.
errcode::ErrorKind KindOf(unsigned err) {
  using errcode::ErrorKind;
  switch (err) {
    case ER_DUP_ENTRY:
    case ER_DUP_KEY:
      return ErrorKind::kDuplicate;
    case ER_LOCK_DEADLOCK:
      return ErrorKind::kDeadlock;
    case ER_LOCK_WAIT_TIMEOUT:
    case 1969 /* ER_STATEMENT_TIMEOUT */:
      return ErrorKind::kTimedOut;
    case ER_TRUNCATED_WRONG_VALUE_FOR_FIELD:  // a text the column's character set cannot hold
    case ER_CANT_AGGREGATE_2COLLATIONS:
    case ER_CANT_AGGREGATE_3COLLATIONS:
    case ER_DATA_TOO_LONG:
    case ER_WARN_DATA_OUT_OF_RANGE:
    case ER_TRUNCATED_WRONG_VALUE:
    case ER_INVALID_CHARACTER_STRING:
      return ErrorKind::kInvalid;
    case ER_ACCESS_DENIED_ERROR:
    case ER_DBACCESS_DENIED_ERROR:
    case ER_TABLEACCESS_DENIED_ERROR:
      return ErrorKind::kRefused;
    // Every number IsConnectionLost accepts is also in this group, so an error that marks the
    // connection broken reports kUnavailable. Keep the two lists in step.
    case CR_CONN_HOST_ERROR:
    case CR_CONNECTION_ERROR:
    case CR_UNKNOWN_HOST:
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_COMMANDS_OUT_OF_SYNC:
    case 4031 /* ER_CLIENT_INTERACTION_TIMEOUT */:
      return ErrorKind::kUnavailable;
    default:
      return ErrorKind::kOther;
  }
}

// TIME is not listed, so such a column is read as text.
bool IsTimeType(enum_field_types t) {
  return t == MYSQL_TYPE_DATETIME || t == MYSQL_TYPE_TIMESTAMP || t == MYSQL_TYPE_DATE || t == MYSQL_TYPE_DATETIME2 ||
         t == MYSQL_TYPE_TIMESTAMP2 || t == MYSQL_TYPE_NEWDATE;
}

bool IsIntType(enum_field_types t) {
  return t == MYSQL_TYPE_TINY || t == MYSQL_TYPE_SHORT || t == MYSQL_TYPE_LONG || t == MYSQL_TYPE_INT24 ||
         t == MYSQL_TYPE_LONGLONG || t == MYSQL_TYPE_YEAR;
}

// DECIMAL is left out here and in IsIntType, so its digits arrive as text and are not rounded to a
// double.
bool IsFloatType(enum_field_types t) { return t == MYSQL_TYPE_FLOAT || t == MYSQL_TYPE_DOUBLE; }

}  // namespace

// Sets only host and port; the other options keep their defaults. "[::1]:3307" gives host "::1"
// and port 3307, and "db:" keeps port 3306. An IPv6 address needs its brackets, because
// unbracketed text is split at the last colon.
Expected<ConnOptions> ParseHostPort(const std::string& host_port) {
  ConnOptions o;
  std::string host = host_port, port;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string::npos) return Status::Failf("bad database address \"{}\"", host_port);
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':') return Status::Failf("bad database address \"{}\"", host_port);
      port = host.substr(close + 2);
    }
    host = host.substr(1, close - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  // Reached for an empty text or one like ":3307". The numeric address keeps the connection on
  // TCP, whereas the MySQL client takes "localhost" to mean the Unix socket.
  if (host.empty()) host = "127.0.0.1";
  o.host = host;
  if (!port.empty()) {
    auto p = Value(port).Uint();
    if (!p || *p == 0 || *p > 65535) return Status::Failf("bad database port in \"{}\"", host_port);
    o.port = static_cast<unsigned>(*p);
  }
  return o;
}

// A prepared statement with its result buffers, kept for reuse.
struct Conn::Stmt {
  // Also the key in stmts_, which Prepare needs to drop the map entry on eviction.
  std::string sql;
  MYSQL_STMT* h = nullptr;
  unsigned long param_count = 0;
  // Result side, built on the first execution that returns columns.
  std::vector<std::string> columns;
  // The vectors from here to errors run parallel, one element per result column. The binds hold
  // raw pointers into the others, so none of those may be resized outside BindResult.
  std::vector<MYSQL_BIND> binds;
  std::vector<enum_field_types> types;
  std::vector<int64_t> ints;
  std::vector<double> doubles;
  std::vector<MYSQL_TIME> times;
  std::vector<std::vector<char>> texts;
  std::vector<unsigned long> lengths;
  std::vector<my_bool> nulls;
  std::vector<my_bool> errors;
  bool bound = false;

  ~Stmt() {
    if (h) mysql_stmt_close(h);
  }

  // Sizes every vector before taking an address from it; growing one inside the loop would leave
  // earlier binds pointing at freed memory.
  void BindResult(MYSQL_RES* meta) {
    unsigned n = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    columns.assign(n, "");
    binds.assign(n, MYSQL_BIND{});
    types.assign(n, MYSQL_TYPE_NULL);
    ints.assign(n, 0);
    doubles.assign(n, 0);
    times.assign(n, MYSQL_TIME{});
    texts.assign(n, {});
    lengths.assign(n, 0);
    nulls.assign(n, 0);
    errors.assign(n, 0);
    for (unsigned i = 0; i < n; ++i) {
      columns[i] = fields[i].name;
      types[i] = fields[i].type;
      MYSQL_BIND& b = binds[i];
      b.length = &lengths[i];
      b.is_null = &nulls[i];
      b.error = &errors[i];
      if (IsIntType(fields[i].type)) {
        // The client library widens each integer type to 64 bits, so Read needs a single case; the
        // column's sign flag is kept to choose the value's type.
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
        b.is_unsigned = (fields[i].flags & UNSIGNED_FLAG) != 0;
      } else if (IsFloatType(fields[i].type)) {
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &doubles[i];
      } else if (IsTimeType(fields[i].type)) {
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &times[i];
      } else {
        texts[i].resize(kInitialTextBuffer);
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = texts[i].data();
        b.buffer_length = kInitialTextBuffer;
      }
    }
  }

  // Copies one column of the row just fetched, so it must run before the next fetch. Texts longer
  // than their buffer must not come here: lengths[i] would reach past its end, and Run handles
  // them itself.
  Value Read(unsigned i) {
    if (nulls[i]) return Value();
    const MYSQL_BIND& b = binds[i];
    switch (b.buffer_type) {
      case MYSQL_TYPE_LONGLONG:
        // Unsigned values share the signed buffer bit for bit: 18446744073709551615 sits there as
        // -1 and the cast restores it.
        return b.is_unsigned ? Value(static_cast<uint64_t>(ints[i])) : Value(ints[i]);
      case MYSQL_TYPE_DOUBLE:
        return Value(doubles[i]);
      case MYSQL_TYPE_DATETIME: {
        const MYSQL_TIME& t = times[i];
        // MySQL's zero date, 0000-00-00, has no calendar day to convert, so it becomes the empty
        // Time.
        if (t.year == 0 && t.month == 0 && t.day == 0) return Value(Time{});
        return Value(FromLocal(LocalDateTime{
            static_cast<int>(t.year), static_cast<int>(t.month), static_cast<int>(t.day), static_cast<int>(t.hour),
            static_cast<int>(t.minute), static_cast<int>(t.second), static_cast<int>(t.second_part)}));
      }
      default:
        return Value(std::string(texts[i].data(), lengths[i]));
    }
  }
};

Conn::Conn(st_mysql* h, Time created) : h_(h), created_(created) {}

// The statements go first, while the connection is still open, so that closing each one also
// releases it on the server. The map is cleared before the list its iterators point into.
Conn::~Conn() {
  stmts_.clear();
  lru_.clear();
  mysql_close(h_);
}

Expected<std::unique_ptr<Conn>> Conn::Dial(const ConnOptions& o, Time now,
                                           std::optional<std::chrono::nanoseconds> limit) {
  std::call_once(library_once, [] { mysql_library_init(0, nullptr, nullptr); });
  MYSQL* h = mysql_init(nullptr);
  if (!h) return Status::Fail("out of memory creating a database connection");
  // The library counts whole seconds; a frozen server accepts the TCP
  // connection and then never greets, so this bounds the greeting too.
  unsigned timeout = 10;
  // The limit is cut to whole seconds and kept within 1 to 10: 2.5 s becomes 2, 300 ms becomes 1,
  // and 60 s becomes 10.
  if (limit)
    timeout = static_cast<unsigned>(
        std::clamp<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(*limit).count(), 1, timeout));
  mysql_optionsv(h, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  // A server that stops answering fails the statement instead of holding
  // its request (and its pooled connection) for ever.
  unsigned io = static_cast<unsigned>(std::max<int64_t>(1, o.io_timeout.count()));
  mysql_optionsv(h, MYSQL_OPT_READ_TIMEOUT, &io);
  mysql_optionsv(h, MYSQL_OPT_WRITE_TIMEOUT, &io);
  // A silent reconnect would lose the prepared statements, the session settings and any open
  // transaction while the cache still held the old handles.
  my_bool reconnect = 0;
  mysql_optionsv(h, MYSQL_OPT_RECONNECT, &reconnect);
  if (!o.charset.empty()) mysql_optionsv(h, MYSQL_SET_CHARSET_NAME, o.charset.c_str());
  // A value that does not fit its column fails its statement, whatever the
  // server's own mode: cutting a stored text (a metrics sample) would break
  // every later read of the row.
  mysql_optionsv(h, MYSQL_INIT_COMMAND,
                 "SET SESSION sql_mode = CONCAT_WS(',', NULLIF(@@SESSION.sql_mode, ''), 'STRICT_ALL_TABLES')");
  // No CLIENT_FOUND_ROWS: callers read affected rows as rows that changed.
  unsigned long flags = 0;
  // With a socket path the host is passed as null and the path selects the server; without one it
  // is the other way round.
  if (!mysql_real_connect(h, o.socket.empty() ? o.host.c_str() : nullptr, o.user.c_str(), o.password.c_str(),
                          o.database.empty() ? nullptr : o.database.c_str(), o.port,
                          o.socket.empty() ? nullptr : o.socket.c_str(), flags)) {
    // Built before mysql_close, which frees the handle the error number and text are read from.
    Status st = Status::Fail(KindOf(mysql_errno(h)), mysql_error(h));
    mysql_close(h);
    return st;
  }
  return std::unique_ptr<Conn>(new Conn(h, now));
}

int Conn::Socket() const { return static_cast<int>(mysql_get_socket(h_)); }

bool Conn::Alive() const {
  if (broken_) return false;
  // The zero timeout makes this a check that never waits. Pending data, a hang-up or a failing
  // poll (-1) all count as not alive.
  pollfd p{static_cast<int>(mysql_get_socket(h_)), POLLIN | POLLRDHUP, 0};
  int n = ::poll(&p, 1, 0);
  return n == 0;
}

// For errors recorded on the connection handle. Errors of a prepared statement are kept on its own
// handle, which Prepare and Run read themselves.
Status Conn::ClientError(std::string_view what) {
  unsigned err = mysql_errno(h_);
  if (IsConnectionLost(err)) broken_ = true;
  return Status::Fail(KindOf(err), mysql_error(h_));
}

Status Conn::ExecText(std::string_view sql) {
  gone_before_send_ = false;
  if (mysql_real_query(h_, sql.data(), sql.size()) != 0) {
    // Only this error permits a retry. After CR_SERVER_LOST the server may already have run the
    // statement, and sending it again could apply it twice.
    gone_before_send_ = mysql_errno(h_) == CR_SERVER_GONE_ERROR;
    return ClientError(sql);
  }
  // Drain whatever result the statement produced.
  if (MYSQL_RES* r = mysql_store_result(h_)) mysql_free_result(r);
  return Status::OK();
}

// The cache owns the statement; the returned pointer holds until a later Prepare evicts it or the
// connection is destroyed. A statement that fails to prepare is closed by its destructor and never
// enters the cache.
Expected<Conn::Stmt*> Conn::Prepare(std::string_view sql) {
  std::string key(sql);
  if (auto it = stmts_.find(key); it != stmts_.end()) {
    // splice moves the list node without invalidating iterators, so the map entry stays correct.
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->get();
  }
  auto st = std::make_unique<Stmt>();
  st->sql = key;
  st->h = mysql_stmt_init(h_);
  if (!st->h) return ClientError(sql);
  if (mysql_stmt_prepare(st->h, sql.data(), sql.size()) != 0) {
    unsigned err = mysql_stmt_errno(st->h);
    gone_before_send_ = err == CR_SERVER_GONE_ERROR;
    if (IsConnectionLost(err)) broken_ = true;
    return Status::Fail(KindOf(err), mysql_stmt_error(st->h));
  }
  st->param_count = mysql_stmt_param_count(st->h);
  if (lru_.size() >= kMaxStatements) {
    // The map entry must go first: its key is read from the statement that pop_back destroys.
    stmts_.erase(lru_.back()->sql);
    lru_.pop_back();
  }
  lru_.push_front(std::move(st));
  stmts_[key] = lru_.begin();
  return lru_.front().get();
}

// Either output may be null. A statement without result columns fills res with the affected rows
// and insert id and empties rows; one with columns fills rows and sets res->affected to their
// number.
Status Conn::Run(std::string_view sql, const std::vector<Value>& args, Rows* rows, ExecResult* res) {
  gone_before_send_ = false;
  auto prepared = Prepare(sql);
  if (!prepared) return prepared.Err();
  Stmt* st = *prepared;
  if (st->param_count != args.size())
    return Status::Failf("statement has {} placeholders but {} arguments", st->param_count, args.size());

  // Parameter buffers live until execution ends.
  std::vector<MYSQL_BIND> params(args.size());
  // Sized once, because the binds point at single elements until the statement has executed.
  std::vector<int64_t> ints(args.size());
  std::vector<double> doubles(args.size());
  std::vector<MYSQL_TIME> times(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    MYSQL_BIND& b = params[i];
    const auto& rep = args[i].rep();
    if (std::holds_alternative<std::monostate>(rep)) {
      b.buffer_type = MYSQL_TYPE_NULL;
    } else if (auto* v = std::get_if<int64_t>(&rep)) {
      ints[i] = *v;
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &ints[i];
    } else if (auto* u = std::get_if<uint64_t>(&rep)) {
      // Keeps the bit pattern; is_unsigned below tells the server how to read it.
      ints[i] = static_cast<int64_t>(*u);
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &ints[i];
      b.is_unsigned = 1;
    } else if (auto* d = std::get_if<double>(&rep)) {
      doubles[i] = *d;
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &doubles[i];
    } else if (auto* s = std::get_if<std::string>(&rep)) {
      b.buffer_type = MYSQL_TYPE_STRING;
      // The library only reads parameter buffers, so the cast is not used to write. With no length
      // pointer set, it takes buffer_length as the size, and zero bytes inside the text are sent
      // too.
      b.buffer = const_cast<char*>(s->data());
      b.buffer_length = s->size();
    } else if (auto* t = std::get_if<Time>(&rep)) {
      // Times are sent as local date and time, matching the FromLocal conversion in Read.
      LocalDateTime l = ToLocal(*t);
      MYSQL_TIME& mt = times[i];
      mt.year = l.year;
      mt.month = l.month;
      mt.day = l.day;
      mt.hour = l.hour;
      mt.minute = l.minute;
      mt.second = l.second;
      mt.second_part = l.micro;
      mt.time_type = MYSQL_TIMESTAMP_DATETIME;
      b.buffer_type = MYSQL_TYPE_DATETIME;
      b.buffer = &mt;
    }
  }
  // The error is read before mysql_stmt_reset, which clears it. The reset also discards unread
  // rows, leaving the cached statement ready for another execution.
  auto stmt_error = [&]() {
    unsigned err = mysql_stmt_errno(st->h);
    if (IsConnectionLost(err)) broken_ = true;
    gone_before_send_ = err == CR_SERVER_GONE_ERROR;
    Status s = Status::Fail(KindOf(err), mysql_stmt_error(st->h));
    mysql_stmt_reset(st->h);
    return s;
  };
  if (!params.empty() && mysql_stmt_bind_param(st->h, params.data())) return stmt_error();
  if (mysql_stmt_execute(st->h) != 0) return stmt_error();

  unsigned nfields = mysql_stmt_field_count(st->h);
  if (nfields == 0) {
    if (res) {
      res->affected = static_cast<int64_t>(mysql_stmt_affected_rows(st->h));
      res->last_insert_id = mysql_stmt_insert_id(st->h);
    }
    if (rows) *rows = Rows{};
    return Status::OK();
  }

  // Later executions of a cached statement reuse its buffers and skip the metadata call.
  if (!st->bound || st->columns.size() != nfields) {
    MYSQL_RES* meta = mysql_stmt_result_metadata(st->h);
    if (!meta) return stmt_error();
    st->BindResult(meta);
    mysql_free_result(meta);
    st->bound = true;
  }
  if (mysql_stmt_bind_result(st->h, st->binds.data())) return stmt_error();

  Rows out;
  out.columns = st->columns;
  // Rows are read from the server as they are fetched, since mysql_stmt_store_result is not
  // called. Another command sent before MYSQL_NO_DATA would be out of sync.
  for (;;) {
    int rc = mysql_stmt_fetch(st->h);
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) return stmt_error();
    std::vector<Value> row;
    row.reserve(nfields);
    for (unsigned i = 0; i < nfields; ++i) {
      const MYSQL_BIND& b = st->binds[i];
      // Truncation is reported for the row as a whole, so each text column is checked by length. A
      // text of 300 bytes in a 256-byte buffer has lengths[i] = 300 and is fetched again; one of
      // 200 bytes goes through Read.
      if (rc == MYSQL_DATA_TRUNCATED && b.buffer_type == MYSQL_TYPE_STRING && !st->nulls[i] &&
          st->lengths[i] > b.buffer_length) {
        // A long value (a metrics sample) is read once, straight into the
        // text the row keeps, rather than into the column's buffer and
        // then copied out of it.
        std::string text(st->lengths[i], '\0');
        unsigned long length = 0;
        my_bool is_null = 0, error = 0;
        // The copy keeps the column's type but points at local variables, so the second fetch
        // leaves the statement's own buffers and flags untouched.
        MYSQL_BIND whole = b;
        whole.buffer = text.data();
        whole.buffer_length = static_cast<unsigned long>(text.size());
        whole.length = &length;
        whole.is_null = &is_null;
        whole.error = &error;
        if (mysql_stmt_fetch_column(st->h, &whole, i, 0) != 0) return stmt_error();
        text.resize(std::min<size_t>(length, text.size()));
        row.emplace_back(std::move(text));
        continue;
      }
      row.push_back(st->Read(i));
    }
    out.rows.push_back(std::move(row));
  }
  mysql_stmt_free_result(st->h);
  if (res) res->affected = static_cast<int64_t>(out.rows.size());
  if (rows) *rows = std::move(out);
  return Status::OK();
}

// Rows a statement returns are still read to the end, then dropped; only their count reaches the
// caller.
Expected<ExecResult> Conn::Exec(std::string_view sql, const std::vector<Value>& args) {
  ExecResult r;
  if (auto st = Run(sql, args, nullptr, &r); !st.Ok()) return st;
  return r;
}

Expected<Rows> Conn::Query(std::string_view sql, const std::vector<Value>& args) {
  Rows rows;
  if (auto st = Run(sql, args, &rows, nullptr); !st.Ok()) return st;
  return rows;
}

}  // namespace storage::db
