/*
 * Finds a container with its node and agent set, and maps paths inside a container to paths on its
 * host. Find chains LoadNode and LoadContainer, so a missing node is reported before the container
 * is looked up. HostPathIn works on text alone: it does not touch the file system and does not
 * resolve symbolic links.
 */
#include "internal/server/service/container/record.h"

#include <vector>

#include "pkg/errcode/errcode.h"

namespace server::service::container {

Expected<models::Node> LoadNode(storage::db::Executor& ex, uint64_t node_id) {
  models::Node n;
  n.ID = node_id;
  if (Status st = n.Get(ex); !st.Ok()) return st;
  return n;
}

Expected<models::Cri> LoadContainer(storage::db::Executor& ex, uint64_t node_id, const std::string& name) {
  models::Cri c;
  c.NodeID = node_id;
  c.Name = name;
  if (Status st = c.GetByNodeIDAndName(ex); !st.Ok()) return st;
  return c;
}

Expected<Target> Find(storage::db::Executor& ex, uint64_t node_id, const std::string& name) {
  auto node = LoadNode(ex, node_id);
  if (!node) return node.Err();
  auto cri = LoadContainer(ex, node_id, name);
  if (!cri) return cri.Err();
  return Target{std::move(*node), std::move(*cri)};
}

Expected<service_common::ClientFactoryPtr> AgentOf(const service_common::Clients& clients, const models::Node& node) {
  auto set = clients.GetClientFactory(node.IP);
  if (!set) return errcode::GetGrpcClientError;
  return set;
}

namespace {

// The elements of a path without empty and "." ones; ".." takes the one
// before it, and one at the top is kept so the caller sees the climb.
std::vector<std::string> Elements(const std::string& path) {
  std::vector<std::string> out;
  size_t i = 0;
  // `<=` admits one last round at the end of the string, where substr yields an empty element that
  // is skipped.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string e = path.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == ".." && !out.empty() && out.back() != "..") {
      out.pop_back();
      continue;
    }
    out.push_back(e);
  }
  return out;
}

}  // namespace

std::optional<std::string> HostPathIn(const std::string& root, const std::string& path) {
  if (root.empty() || root[0] != '/') return std::nullopt;
  auto base = Elements(root);
  // The join is cleaned as a whole, so a path may leave the root and come back: "/r/m" with
  // "a/../../m/x" gives "/r/m/x".
  auto whole = Elements(root + "/" + path);
  if (whole.size() < base.size()) return std::nullopt;
  // Whole elements are compared, not text, so "/r/m2" does not pass as lying below "/r/m".
  for (size_t i = 0; i < base.size(); ++i)
    if (base[i] == ".." || whole[i] != base[i]) return std::nullopt;
  std::string out;
  for (const auto& e : whole) {
    // Matters for root "/", where `base` is empty and the loop above checks nothing: "../etc" is
    // refused here.
    if (e == "..") return std::nullopt;
    out += "/" + e;
  }
  return out.empty() ? "/" : out;
}

}  // namespace server::service::container
