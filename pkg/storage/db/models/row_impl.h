// Definitions of RowMethods, included only by the sources that instantiate
// it for their records, so that the generic statements stay out of the
// records' headers.
#pragma once

#include "pkg/storage/db/crud.h"
#include "pkg/storage/db/models/row.h"

namespace storage::db::models {

template <class R>
Status RowMethods<R>::Create(db::Executor& ex) {
  return db::Create(ex, self());
}

template <class R>
Status RowMethods<R>::Get(db::Executor& ex) {
  return db::First(ex, db::Statement::Of<R>().Eq("id", self().ID), self());
}

template <class R>
Status RowMethods<R>::Update(db::Executor& ex) {
  return db::Save(ex, self());
}

template <class R>
Status RowMethods<R>::Delete(db::Executor& ex) const {
  auto where = db::Statement::Of<R>().ById(self().ID);
  if constexpr (requires { R::kFreedKeys; }) {
    return db::DeleteFreeingKeys(ex, where, R::kFreedKeys).Err();
  } else {
    return db::SoftDelete(ex, where).Err();
  }
}

}  // namespace storage::db::models
