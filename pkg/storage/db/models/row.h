// The plain methods most records share: insert, the live row by id, save,
// and deletion by id. Records derive from RowMethods<Self>; a record whose
// deletion must free unique keys lists those columns in kFreedKeys, which
// receive the deletion suffix in the same update that marks the row
// deleted. A record that needs another form of one of these methods
// declares its own, which hides the shared one.
#pragma once

#include <string>
#include <vector>

#include "pkg/storage/db/db.h"
#include "pkg/storage/db/schema.h"

namespace storage::db::models {

using errcode::Expected;
using errcode::Status;

template <class R>
class RowMethods {
 public:
  // Inserts the record; it receives its id and the defaults applied.
  Status Create(db::Executor& ex);
  // The live row with the record's id.
  Status Get(db::Executor& ex);
  // Saves every column of the record's row.
  Status Update(db::Executor& ex);
  // Deletion of the live row with the record's id.
  Status Delete(db::Executor& ex) const;

 private:
  R& self() { return static_cast<R&>(*this); }
  const R& self() const { return static_cast<const R&>(*this); }
};

}  // namespace storage::db::models
