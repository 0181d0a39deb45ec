// How the list records of the web API are read from the container and
// template child tables, which share them. The forms without id read every
// column but the ids, so the items' ids stay empty (the template export
// leaves them out).
#pragma once

#include "pkg/http-common/container.h"
#include "pkg/storage/db/schema.h"

namespace storage::db::models {

// The item's fields that `fill` binds, and with id its id (and template id,
// when the item has one) too.
template <class T, class Fill>
const db::Fields<T>& WithOrWithoutID(bool with_id, Fill fill) {
  static const db::Fields<T> without = fill(db::Fields<T>());
  static const db::Fields<T> with = [] {
    db::Fields<T> f = without;
    f.Field(&T::ID, "id");
    if constexpr (requires { &T::TemplateID; }) f.Field(&T::TemplateID, "template_id");
    return f;
  }();
  return with_id ? with : without;
}

inline const db::Fields<http_common::Env>& EnvFields(bool with_id = true) {
  using E = http_common::Env;
  return WithOrWithoutID<E>(with_id, [](db::Fields<E> f) { return f.Field(&E::Key, "key").Field(&E::Value, "value"); });
}

inline const db::Fields<http_common::ShareDirectoryItem>& ShareDirectoryFields(bool with_id = true) {
  using S = http_common::ShareDirectoryItem;
  return WithOrWithoutID<S>(with_id, [](db::Fields<S> f) {
    return f.Field(&S::Source, "source").Field(&S::Target, "target").Field(&S::Readonly, "readonly");
  });
}

inline const db::Fields<http_common::NetworkItem>& NetworkItemFields(bool with_id = true) {
  using N = http_common::NetworkItem;
  return WithOrWithoutID<N>(with_id, [](db::Fields<N> f) {
    return f.Field(&N::Name, "name")
        .Field(&N::IP, "ip")
        .Field(&N::Netmask, "netmask")
        .Field(&N::Gateway, "gateway")
        .Field(&N::Mac, "mac")
        .Field(&N::PlatformNetwork, "platform_network");
  });
}

inline const db::Fields<http_common::VolumeInfo>& VolumeInfoFields() {
  using V = http_common::VolumeInfo;
  static const auto f = db::Fields<V>()
                            .Field(&V::ID, "id")
                            .Field(&V::Name, "name")
                            .Field(&V::Desc, "desc")
                            .Field(&V::Size, "size")
                            .Field(&V::HostPath, "host_path")
                            .Field(&V::Endpoint, "endpoint")
                            .Field(&V::Status, "status");
  return f;
}

}  // namespace storage::db::models
