// Helpers the table record tests share.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/storage/db/db.h"
#include "tests/support/test_db.h"

namespace storage::db::models {

inline Time At(int y, int mo, int d, int h, int mi, int s) { return FromLocal(LocalDateTime{y, mo, d, h, mi, s, 0}); }

// A schema of every table of the server, and raw reads that see deleted
// rows as they are.
class TablesTest : public ::testing::Test {
 protected:
  testsupport::TestDB t;
  DB& db = t.db();

  // The first row of a raw query; empty when there is none.
  std::vector<Value> Row(const std::string& sql, const std::vector<Value>& args = {}) {
    auto r = db.Query(sql, args);
    EXPECT_TRUE(r.Ok()) << sql << ": " << r.Message();
    if (!r.Ok() || r->rows.empty()) return {};
    return r->rows[0];
  }
  int64_t Int(const std::string& sql, const std::vector<Value>& args = {}) {
    auto row = Row(sql, args);
    return row.empty() ? -1 : row[0].Int().ValueOr(-1);
  }
  // Deletions in the tests happen at this time.
  void FreezeClock() {
    db.SetClockForTest([] { return At(2024, 5, 1, 13, 45, 7); });
  }
  static constexpr const char* kSuffix = "-2024-05-01T13-45-07";
};

}  // namespace storage::db::models
