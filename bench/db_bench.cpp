// What the data layer costs over raw Connector/C prepared statements: 10,000
// primary-key selects and 10,000 inserts each way, on one connection to the
// same server, with the same SQL text. Prints the layer/raw ratios; the
// target is at most 1.15.
//
// Needs a MariaDB reachable as the test services describe it; bench/db-bench.sh
// starts one.
#include <mysql.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "pkg/storage/db/crud.h"
#include "pkg/storage/db/engine.h"
#include "tests/support/services.h"

namespace {

namespace db = storage::db;

// Serves both as the number of seeded rows and as the iterations per repetition. Prepare cuts the
// rows into whole chunks of 1,000, so this must stay a multiple of 1,000.
constexpr int kOps = 10000;

// The raw side binds by position and relies on the column order here: the base columns id,
// created_at, updated_at and deleted_at, then name, value and note. A changed column needs
// matching changes in RawSelect, RawInsert and the field list given to InsertSQL.
struct BenchRow : db::Model {
  std::string Name;
  int64_t Value = 0;
  std::string Note;

  // Built once on first use and kept for the life of the process, so Prepare can hand the engine a
  // pointer to its definition.
  static const db::Table<BenchRow>& Schema() {
    static const auto t = db::Table<BenchRow>("bench_rows")
                              .Base()
                              .Col(&BenchRow::Name, "name", db::Varchar(64))
                              .Col(&BenchRow::Value, "value", db::BigInt(), {.def = 0})
                              .Col(&BenchRow::Note, "note", db::LongText());
    return t;
  }
};

struct Setup {
  config::DBSection cfg;
  std::unique_ptr<db::DBEngine> engine;
  MYSQL* raw = nullptr;
  std::string select_sql;
  std::string insert_sql;

  // The body runs before the members are destroyed, so the database is dropped over the raw
  // connection while the engine still exists. The result of the drop is ignored.
  ~Setup() {
    if (raw) {
      std::string drop = "DROP DATABASE IF EXISTS `" + cfg.DBName + "`";
      mysql_real_query(raw, drop.data(), drop.size());
      mysql_close(raw);
    }
  }
};

// Set by Prepare and read by every operation below, so Prepare has to run before the benchmarks.
// The raw statements live inside the benchmark functions and are closed before main deletes this
// and its connection.
Setup* g = nullptr;

void Die(const std::string& what) {
  std::fprintf(stderr, "db_bench: %s\n", what.c_str());
  std::exit(1);
}

void Prepare() {
  auto env = testsupport::ServiceEnv("mariadb");
  if (!env) Die("no MariaDB service; run bench/db-bench.sh");
  g = new Setup;
  g->cfg.Host = env->at("MYSQL_HOST") + ":" + env->at("MYSQL_PORT");
  g->cfg.User = env->at("MYSQL_USER");
  g->cfg.Passwd = env->at("MYSQL_PASSWORD");
  g->cfg.Charset = "utf8mb4";
  // A random name keeps runs on the same server out of each other's tables.
  g->cfg.DBName = "bench_" + std::to_string(std::random_device{}());
  // A pool of one holds the layer to a single connection, as the raw side has.
  g->cfg.MaxIdleConn = 1;
  g->cfg.MaxOpenConn = 1;
  // The engine opens before the raw connection, which names this new database and would be refused
  // if it did not exist yet.
  auto engine = db::OpenEngine(g->cfg, db::EngineOptions{"", {&BenchRow::Schema().def()}, utils::SystemNow});
  if (!engine) Die(engine.Message());
  g->engine = std::move(*engine);
  std::vector<BenchRow> rows(kOps);
  for (int i = 0; i < kOps; ++i) rows[i].Name = "row" + std::to_string(i);
  // Ten chunks for 10,000 rows, the last starting at 9,000. BM_Select counts on the new table
  // numbering them from 1 to 10,000.
  for (size_t at = 0; at < rows.size(); at += 1000) {
    std::vector<BenchRow> chunk(rows.begin() + at, rows.begin() + at + 1000);
    if (auto st = db::CreateMany(*g->engine->DB, chunk); !st.Ok()) Die(st.Message());
  }

  // The exact statements the layer sends, so both sides do the same work.
  std::vector<db::Value> args;
  // The id 1 is only there to shape the statement. Its text has placeholders for the id and the
  // limit, which RawSelect binds itself, so the collected args go unused.
  auto s = db::Statement::Of<BenchRow>().Eq("id", uint64_t{1});
  s.Order("`bench_rows`.`id`").Limit(1);
  g->select_sql = s.SelectSQL(db::ColumnsOf(s.table(), BenchRow::Schema().fields()), args);
  // Fields 1 to 6 leave out field 0, the id, which the server assigns. They match the six
  // parameters of RawInsert, for one row.
  g->insert_sql = db::detail::InsertSQL(BenchRow::Schema().def(), {1, 2, 3, 4, 5, 6}, 1);

  g->raw = mysql_init(nullptr);
  auto o = db::ConnOptionsFor(g->cfg, g->cfg.DBName);
  if (!mysql_real_connect(g->raw, o->host.c_str(), o->user.c_str(), o->password.c_str(), o->database.c_str(), o->port,
                          nullptr, 0))
    Die(mysql_error(g->raw));
  mysql_set_character_set(g->raw, "utf8mb4");
}

void Check(bool ok, MYSQL_STMT* st) {
  if (!ok) Die(mysql_stmt_error(st));
}

// Clearing the structure first leaves no stale sign or other field behind. MYSQL_TIME carries the
// fraction in microseconds.
void ToTime(db::Time t, MYSQL_TIME& mt) {
  auto l = db::ToLocal(t);
  mt = MYSQL_TIME{};
  mt.year = l.year, mt.month = l.month, mt.day = l.day, mt.hour = l.hour, mt.minute = l.minute, mt.second = l.second;
  mt.second_part = l.micro;
  mt.time_type = MYSQL_TIMESTAMP_DATETIME;
}

db::Time FromTime(const MYSQL_TIME& t) {
  return db::FromLocal(db::LocalDateTime{int(t.year), int(t.month), int(t.day), int(t.hour), int(t.minute),
                                         int(t.second), int(t.second_part)});
}

// One raw select and its reusable statement.
struct RawSelect {
  MYSQL_STMT* st = nullptr;
  uint64_t id = 0;
  int64_t limit = 1;
  MYSQL_BIND params[2] = {};
  uint64_t out_id = 0;
  int64_t value = 0;
  MYSQL_TIME times[3];
  // A name of 64 characters in utf8mb4 takes at most 64 * 4 = 256 bytes, so it fits whole. The
  // notes of the seeded rows are empty.
  char name[256], note[256];
  unsigned long lengths[7] = {};
  my_bool nulls[7] = {};
  MYSQL_BIND res[7] = {};

  // Prepares and binds once, so that Run only sets the id and executes. The library keeps the
  // addresses of these members, so the object must stay where it was built.
  RawSelect() {
    st = mysql_stmt_init(g->raw);
    Check(mysql_stmt_prepare(st, g->select_sql.data(), g->select_sql.size()) == 0, st);
    params[0].buffer_type = MYSQL_TYPE_LONGLONG, params[0].buffer = &id, params[0].is_unsigned = 1;
    params[1].buffer_type = MYSQL_TYPE_LONGLONG, params[1].buffer = &limit;
    Check(mysql_stmt_bind_param(st, params) == 0, st);
    // id, created_at, updated_at, deleted_at, name, value, note
    res[0].buffer_type = MYSQL_TYPE_LONGLONG, res[0].buffer = &out_id, res[0].is_unsigned = 1;
    // Columns 1 to 3 are the times, so times[i] belongs to column i + 1, while lengths and nulls
    // are indexed by the column itself.
    for (int i = 0; i < 3; ++i) res[1 + i].buffer_type = MYSQL_TYPE_DATETIME, res[1 + i].buffer = &times[i];
    res[4].buffer_type = MYSQL_TYPE_STRING, res[4].buffer = name, res[4].buffer_length = sizeof name;
    res[5].buffer_type = MYSQL_TYPE_LONGLONG, res[5].buffer = &value;
    res[6].buffer_type = MYSQL_TYPE_STRING, res[6].buffer = note, res[6].buffer_length = sizeof note;
    for (int i = 0; i < 7; ++i) res[i].length = &lengths[i], res[i].is_null = &nulls[i];
    Check(mysql_stmt_bind_result(st, res) == 0, st);
  }
  ~RawSelect() { mysql_stmt_close(st); }

  BenchRow Run(uint64_t want) {
    id = want;
    Check(mysql_stmt_execute(st) == 0, st);
    BenchRow row;
    // Fetching until the end also clears the result, without which the connection could not take
    // its next command. An error or a truncated column ends the loop too, before the row is
    // filled, and the id check below then stops the run.
    while (mysql_stmt_fetch(st) == 0) {
      row.ID = out_id;
      row.CreatedAt = FromTime(times[0]);
      row.UpdatedAt = FromTime(times[1]);
      // A null column leaves its time buffer without a value for this row, so DeletedAt keeps its
      // default.
      if (!nulls[3]) row.DeletedAt = FromTime(times[2]);
      row.Name.assign(name, lengths[4]);
      row.Value = value;
      row.Note.assign(note, nulls[6] ? 0 : lengths[6]);
    }
    if (row.ID != want) Die("raw select read the wrong row");
    return row;
  }
};

// Makes the same id check as RawSelect::Run, so both timings include it.
BenchRow LayerSelect(uint64_t id) {
  BenchRow row;
  if (auto st = db::First(*g->engine->DB, db::Statement::Of<BenchRow>().Eq("id", id), row); !st.Ok()) Die(st.Message());
  if (row.ID != id) Die("layer select read the wrong row");
  return row;
}

// One raw insert with the statement the layer would send.
struct RawInsert {
  MYSQL_STMT* st = nullptr;
  MYSQL_TIME created, updated;
  std::string name, note;
  int64_t value = 0;
  MYSQL_BIND p[6] = {};
  unsigned long name_len = 0, note_len = 0;

  // Only types and fixed addresses are set here; binding waits for Run, where the string buffers
  // are known. Parameter 2, deleted_at, is always sent as NULL.
  RawInsert() {
    st = mysql_stmt_init(g->raw);
    Check(mysql_stmt_prepare(st, g->insert_sql.data(), g->insert_sql.size()) == 0, st);
    p[0].buffer_type = MYSQL_TYPE_DATETIME, p[0].buffer = &created;
    p[1].buffer_type = MYSQL_TYPE_DATETIME, p[1].buffer = &updated;
    p[2].buffer_type = MYSQL_TYPE_NULL;
    p[3].buffer_type = MYSQL_TYPE_STRING, p[3].length = &name_len;
    p[4].buffer_type = MYSQL_TYPE_LONGLONG, p[4].buffer = &value;
    p[5].buffer_type = MYSQL_TYPE_STRING, p[5].length = &note_len;
  }
  ~RawInsert() { mysql_stmt_close(st); }

  BenchRow Run(const std::string& row_name) {
    BenchRow row;
    row.Name = row_name;
    row.CreatedAt = row.UpdatedAt = db::Truncate(utils::SystemNow());
    row.Value = 4;
    ToTime(row.CreatedAt, created);
    ToTime(row.UpdatedAt, updated);
    // Copied into members because the bound parameters point at them during the execute.
    name = row.Name, note = row.Note, value = row.Value;
    p[3].buffer = name.data(), name_len = name.size();
    p[5].buffer = note.data(), note_len = note.size();
    // Bound again on each run, since assigning a string may move its buffer and the library would
    // still hold the old address.
    Check(mysql_stmt_bind_param(st, p) == 0, st);
    Check(mysql_stmt_execute(st) == 0, st);
    row.ID = mysql_stmt_insert_id(st);
    return row;
  }
};

BenchRow LayerInsert(const std::string& name) {
  BenchRow row;
  row.Name = name;
  if (auto st = db::Create(*g->engine->DB, row); !st.Ok()) Die(st.Message());
  return row;
}

using Clock = std::chrono::steady_clock;

// Each iteration runs the raw operation and the layer's, timing both and
// taking turns at going first, so load on the machine and the server's
// state weigh on both sides alike. The counters hold the mean time of each
// side and their ratio.
template <class Raw, class Layer>
void Paired(benchmark::State& state, Raw raw, Layer layer) {
  Clock::duration raw_time{}, layer_time{};
  uint64_t i = 0;
  // Reads i by reference, so both sides get the same number within an iteration. DoNotOptimize
  // keeps the compiler from discarding the returned row.
  auto timed = [&i](auto& op, Clock::duration& total) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(op(i));
    total += Clock::now() - t0;
  };
  for (auto _ : state) {
    // Both selects of an iteration read the same row, so the second may find it already cached;
    // even iterations start with raw, odd ones with the layer.
    if (i % 2 == 0) {
      timed(raw, raw_time);
      timed(layer, layer_time);
    } else {
      timed(layer, layer_time);
      timed(raw, raw_time);
    }
    ++i;
  }
  double n = static_cast<double>(state.iterations());
  // For example, 1.0 s raw and 1.2 s in the layer over 10,000 iterations give 100 us, 120 us and a
  // ratio of 1.2.
  double raw_us = std::chrono::duration<double, std::micro>(raw_time).count() / n;
  double layer_us = std::chrono::duration<double, std::micro>(layer_time).count() / n;
  state.counters["raw_us"] = raw_us;
  state.counters["layer_us"] = layer_us;
  state.counters["ratio"] = layer_us / raw_us;
}

void BM_Select(benchmark::State& state) {
  RawSelect raw;
  // Iteration 0 reads id 1 and iteration 9,999 reads id 10,000, so the id stays within the seeded
  // rows. The statement was prepared above, outside the timed part.
  Paired(
      state, [&](uint64_t i) { return raw.Run(i % kOps + 1); }, [](uint64_t i) { return LayerSelect(i % kOps + 1); });
}

void BM_Insert(benchmark::State& state) {
  RawInsert raw;
  // Counts the calls of this function, so repetitions insert different names, such as raw0-17 and
  // layer0-17, then raw1-17 and layer1-17.
  static int round = 0;
  std::string prefix = std::to_string(round++) + "-";
  Paired(
      state, [&](uint64_t i) { return raw.Run("raw" + prefix + std::to_string(i)); },
      [&](uint64_t i) { return LayerInsert("layer" + prefix + std::to_string(i)); });
}

void Register() {
  using Fn = void (*)(benchmark::State&);
  // The fixed iteration count turns off the library's own search for one. Single repetitions have
  // to be reported besides the aggregates, because Collect takes its samples from them.
  for (auto [name, fn] :
       {std::pair<const char*, Fn>{"select", BM_Select}, std::pair<const char*, Fn>{"insert", BM_Insert}})
    benchmark::RegisterBenchmark(name, fn)->Iterations(kOps)->Repetitions(3)->ReportAggregatesOnly(false)->Unit(
        benchmark::kMicrosecond);
}

// Keeps the ratio of every repetition of each benchmark.
class Collect : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // Skips the mean, median and other aggregates, which would otherwise be counted as further
      // repetitions.
      if (r.run_type != Run::RT_Iteration) continue;
      auto& c = r.counters;
      ratios[r.run_name.function_name].push_back({c.at("ratio").value, c.at("layer_us").value, c.at("raw_us").value});
    }
    // Passes the runs on so the usual console table still appears.
    ConsoleReporter::ReportRuns(runs);
  }
  struct Sample {
    double ratio, layer_us, raw_us;
  };
  std::map<std::string, std::vector<Sample>> ratios;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Prepare();
  Register();
  Collect reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Stays true when no benchmark ran, for instance because a filter matched none.
  bool within = true;
  for (auto& [op, samples] : reporter.ratios) {
    // The median repetition.
    std::sort(samples.begin(), samples.end(), [](auto& a, auto& b) { return a.ratio < b.ratio; });
    // Of three repetitions this is index 1: ratios 1.08, 1.12 and 1.20 give 1.12, which meets the
    // target although one repetition did not.
    const auto& m = samples[samples.size() / 2];
    within = within && m.ratio <= 1.15;
    std::printf("%s: layer %.1f us, raw %.1f us per operation, layer/raw = %.3f (target <= 1.15)\n", op.c_str(),
                m.layer_us, m.raw_us, m.ratio);
  }
  // Drops the database and closes both sides' connections; nothing may use g after this.
  delete g;
  benchmark::Shutdown();
  // Status 2 means a missed target, apart from the 1 that Die uses for a run that failed.
  return within ? 0 : 2;
}
