// A container's lists as one value: environment variables, shared
// directories, network interfaces, protected key files, the process
// whitelist, network whitelist rules, the network-process whitelist and
// volumes, with the switches that go with them. A template applied to a
// container, a restored backup and a template generated from a container
// each map their own records to or from this value and make one call:
//
//   ContainerLists lists;
//   lists.Envs = ItemsOf<EnvVar>(conf.Environments);
//   lists.NetworkWhitelist = std::vector<Rule>{};  // removed, none added
//   if (Status st = ReplaceLists(tx, cri, lists); !st.Ok()) return st;
//
// ReplaceLists checks every value by the rules of values.h before it
// writes anything, and runs in the caller's transaction: any failure is
// returned, so the caller's transaction ends without a trace of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "internal/server/service/container/values.h"
#include "pkg/errcode/status.h"
#include "pkg/storage/db/db.h"
#include "pkg/storage/db/models/cri.h"

namespace server::service::container {

using errcode::Expected;

// One entry of each list. `Of` takes any record that names the fields
// alike (a template's row, a backup's entry, the web API's item);
// `CopyTo` fills any such record.
struct EnvVar {
  std::string Key, Value;
  template <class F>
  static EnvVar Of(const F& f) {
    return {f.Key, f.Value};
  }
  template <class T>
  void CopyTo(T& t) const {
    t.Key = Key;
    t.Value = Value;
  }
  bool operator==(const EnvVar&) const = default;
};

struct SharedDirectory {
  std::string Source, Target;
  bool Readonly = false;
  template <class F>
  static SharedDirectory Of(const F& f) {
    return {f.Source, f.Target, f.Readonly};
  }
  template <class T>
  void CopyTo(T& t) const {
    t.Source = Source;
    t.Target = Target;
    t.Readonly = Readonly;
  }
  bool operator==(const SharedDirectory&) const = default;
};

struct Interface {
  std::string Name, IP, Netmask, Gateway, Mac, PlatformNetwork;
  template <class F>
  static Interface Of(const F& f) {
    return {f.Name, f.IP, f.Netmask, f.Gateway, f.Mac, f.PlatformNetwork};
  }
  template <class T>
  void CopyTo(T& t) const {
    t.Name = Name;
    t.IP = IP;
    t.Netmask = Netmask;
    t.Gateway = Gateway;
    t.Mac = Mac;
    t.PlatformNetwork = PlatformNetwork;
  }
  bool operator==(const Interface&) const = default;
};

struct KeyFile {
  std::string AbsolutePath;
  bool DeleteProtection = false, ModifyProtection = false;
  template <class F>
  static KeyFile Of(const F& f) {
    return {f.AbsolutePath, f.DeleteProtection, f.ModifyProtection};
  }
  template <class T>
  void CopyTo(T& t) const {
    t.AbsolutePath = AbsolutePath;
    t.DeleteProtection = DeleteProtection;
    t.ModifyProtection = ModifyProtection;
  }
  bool operator==(const KeyFile&) const = default;
};

struct Process {
  std::string AbsolutePath;
  template <class F>
  static Process Of(const F& f) {
    return {f.AbsolutePath};
  }
  template <class T>
  void CopyTo(T& t) const {
    t.AbsolutePath = AbsolutePath;
  }
  bool operator==(const Process&) const = default;
};

// A network whitelist rule; the protocols in their stored form.
struct Rule {
  std::string CIDR;
  int64_t Port = 0;
  std::string Protocol;
  template <class F>
  static Rule Of(const F& f) {
    if constexpr (std::is_convertible_v<decltype(f.Protocol), std::string>)
      return {f.CIDR, static_cast<int64_t>(f.Port), f.Protocol};
    else
      return {f.CIDR, static_cast<int64_t>(f.Port), NormalizeProtocols(f.Protocol)};
  }
  template <class T>
  void CopyTo(T& t) const {
    t.CIDR = CIDR;
    t.Port = Port;
    t.Protocol = Protocol;
  }
  bool operator==(const Rule&) const = default;
};

struct NetworkProcess {
  std::string ProcessPath;
  template <class F>
  static NetworkProcess Of(const F& f) {
    return {f.ProcessPath};
  }
  template <class T>
  void CopyTo(T& t) const {
    t.ProcessPath = ProcessPath;
  }
  bool operator==(const NetworkProcess&) const = default;
};

struct Volume {
  std::string Name, Desc;
  int64_t Size = 0;  // GiB
  std::string Endpoint;
  template <class F>
  static Volume Of(const F& f) {
    return {f.Name, f.Desc, static_cast<int64_t>(f.Size), f.Endpoint};
  }
  template <class T>
  void CopyTo(T& t) const {
    t.Name = Name;
    t.Desc = Desc;
    t.Size = Size;
    t.Endpoint = Endpoint;
  }
  bool operator==(const Volume&) const = default;
};

// Read: every list and switch of the container. Replace: each list or
// switch that is present replaces the container's; an absent one is left
// as it is.
struct ContainerLists {
  std::optional<std::vector<EnvVar>> Envs;  // never the container's own "UUID"
  std::optional<std::vector<SharedDirectory>> SharedDirectories;
  std::optional<std::vector<Interface>> Networks;
  std::optional<std::vector<KeyFile>> KeyFiles;
  std::optional<std::vector<Process>> Processes;
  std::optional<std::vector<Rule>> NetworkWhitelist;
  std::optional<std::vector<NetworkProcess>> NetworkProcesses;
  // The root volume among them stands for the container's own file system.
  std::optional<std::vector<Volume>> Volumes;

  // The security-mode switches and the network-process whitelist switch.
  std::optional<bool> DebugMode, ProcessMode, KeyFileMode, NetworkProcessMode;

  bool operator==(const ContainerLists&) const = default;
};

template <class Item, class From>
std::vector<Item> ItemsOf(const std::vector<From>& from) {
  std::vector<Item> out;
  out.reserve(from.size());
  for (const auto& f : from) out.push_back(Item::Of(f));
  return out;
}

template <class Row, class Item>
std::vector<Row> RowsOf(const std::vector<Item>& items) {
  std::vector<Row> out(items.size());
  for (size_t i = 0; i < items.size(); ++i) items[i].CopyTo(out[i]);
  return out;
}

// Every list and switch of the container (volumes on their way out of the
// container left out); the first read that fails is the result. The
// switches of a container without their rows read false.
Expected<ContainerLists> ReadLists(storage::db::Executor& ex, const storage::db::models::Cri& cri);

// Each value by the rules of values.h; InvalidParams naming the list.
Status CheckLists(const ContainerLists& lists);

// Checks, then replaces what is present, inside the caller's transaction;
// the first failure is the result. Interfaces are replaced only while none
// of the container's is up on the node, and volumes only while the
// container does not run (InvalidParams saying so): the replaced volumes
// the node holds are marked "deleting" for the next settling pass, which
// removes them before it adds the new ones ("pending").
Status ReplaceLists(storage::db::Executor& ex, const storage::db::models::Cri& cri, const ContainerLists& lists);

}  // namespace server::service::container
