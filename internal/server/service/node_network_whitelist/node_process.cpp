// The node network-process whitelist: the row first, then the node; a
// refusal restores the row as it was.
#include "internal/server/service/node_network_whitelist/node_network_whitelist.h"
#include "pkg/logger/logger.h"
#include "pkg/proto/rpcstatus/agent_error.h"

namespace server::service::node_network_whitelist {

namespace client = service_common::client;
namespace nnw = ::node_network_whitelist;

namespace {

// The node's answer to one change: OK, GetGrpcClientError without a set,
// or the refusal.
template <class Fn>
Status AskNode(service_common::Clients& clients, const std::string& ip, Fn&& fn) {
  // Without a client set the node was never asked. The separate code lets callers tell this apart
  // from a refusal by the node.
  auto set = clients.GetClientFactory(ip);
  if (!set) return errcode::GetGrpcClientError;
  return fn(*set->NodeNetworkWhitelistClient);
}

// The code a refusal answers: InvalidPathError for a path the node lacks.
Status Refused(const Status& st, const errcode::Error& own) {
  // A missing client is passed on unchanged, since the node gave no answer to translate. Of the
  // node's own errors only InvalidPathError keeps its meaning; the rest become `own`, the code of
  // the operation that failed.
  if (st.Coded() && *st.Coded() == errcode::GetGrpcClientError) return st;
  if (proto::rpcstatus::AgentErrorIs(st, errcode::InvalidPathError)) return errcode::InvalidPathError;
  return own;
}

// Fills `node`, whose IP the callers later hand to AskNode. Any lookup failure answers
// NodeNotFound; the actual message goes to the log.
Status LoadNode(storage::db::DB& db, uint64_t id, models::Node& node) {
  node.ID = id;
  if (Status st = node.Get(db); !st.Ok()) {
    logger::Errorf("查询节点失败: %s", st.Message());
    return errcode::NodeNotFound;
  }
  return Status::OK();
}

}  // namespace

// Stores the wanted switch, then asks the node, and writes the previous value back if the node did
// not take it. Example: no row exists and `enabled` is true. A row is created with true, the node
// refuses, and the row stays but now says false.
Status NodeNetworkProcessWhitelist::EnableNodeNetworkProcessWhitelist(uint64_t node_id, bool enabled) {
  models::Node node;
  if (Status st = LoadNode(d_.db, node_id, node); !st.Ok()) return st;
  models::NodeNetworkProcessWhitelistConfig row;
  row.NodeID = node_id;
  Status got = row.GetByNodeID(d_.db);
  bool existed = got.Ok();
  // A node without a row counts as switched off.
  bool previous = existed && row.Enabled;
  // Only "not found" may lead to a new row. After another error a row may well exist, and creating
  // one could duplicate it.
  if (!existed && !storage::db::IsRecordNotFound(got)) {
    logger::Errorf("查询白名单配置失败: %s", got.Message());
    return errcode::NetworkProcessWhitelistDBCheckError;
  }
  row.Enabled = enabled;
  if (!existed) {
    if (Status st = row.Create(d_.db); !st.Ok()) {
      logger::Errorf("创建白名单配置失败: %s", st.Message());
      return errcode::NetworkProcessWhitelistDBAddError;
    }
  } else if (Status st = row.Update(d_.db); !st.Ok()) {
    logger::Errorf("数据库开启白名单失败: %s", st.Message());
    return errcode::NetworkProcessWhitelistDBEnableError;
  }
  Status asked = AskNode(d_.clients, node.IP, [&](client::NodeNetworkWhitelist& c) {
    nnw::EnableNodeNetworkProcessWhitelistRequest req;
    req.set_enabled(enabled);
    return c.EnableNodeNetworkProcessWhitelist(client::Ctx::ForOperator(), req).Err();
  });
  if (asked.Ok()) return Status::OK();
  logger::Errorf("gRPC调用失败: %s", asked.Message());
  // The stored switch is what the console shows: it must say what the node
  // does, also for a row this request made.
  row.Enabled = previous;
  // A failed write-back is only logged; the caller gets the reason the node was not changed either
  // way.
  if (Status st = row.Update(d_.db); !st.Ok()) logger::Errorf("回滚白名单状态失败: %s", st.Message());
  if (asked.Coded() && *asked.Coded() == errcode::GetGrpcClientError) return asked;
  return errcode::NetworkProcessWhitelistEnableError;
}

// A missing row reads as switched off, the same meaning EnableNodeNetworkProcessWhitelist gives
// it. Other lookup errors are reported, not shown as "off".
Expected<bool> NodeNetworkProcessWhitelist::GetWhitelistStatus(uint64_t node_id) {
  models::NodeNetworkProcessWhitelistConfig row;
  row.NodeID = node_id;
  Status got = row.GetByNodeID(d_.db);
  if (storage::db::IsRecordNotFound(got)) return false;
  if (!got.Ok()) {
    logger::Errorf("查询白名单配置失败: %s", got.Message());
    return Status(errcode::NetworkProcessWhitelistStatusNotFound);
  }
  return row.Enabled;
}

Expected<models::NodeNetworkProcessWhitelistItem::Page> NodeNetworkProcessWhitelist::GetWhitelistItems(uint64_t node_id,
                                                                                                       int page,
                                                                                                       int page_size) {
  models::NodeNetworkProcessWhitelistItem q;
  q.NodeID = node_id;
  auto r = q.ListByNodeID(d_.db, page, page_size);
  if (!r) {
    logger::Errorf("查询白名单列表失败: %s", r.Message());
    return Status(errcode::NetworkProcessWhitelistListError);
  }
  return r;
}

// Refuses a path the node already lists, stores the item, then sends the path to the node. If that
// fails, the new row is deleted again, so the list does not show a program the node did not
// accept.
Expected<uint64_t> NodeNetworkProcessWhitelist::AddWhitelistItem(uint64_t node_id, const std::string& path) {
  models::Node node;
  if (Status st = LoadNode(d_.db, node_id, node); !st.Ok()) return st;
  models::NodeNetworkProcessWhitelistItem item;
  item.NodeID = node_id;
  item.ProcessPath = path;
  // The result has two layers: `!exists` means the query failed, `*exists` is its answer.
  auto exists = item.Exists(d_.db);
  if (!exists) {
    logger::Errorf("检查白名单路径失败: %s", exists.Message());
    return Status(errcode::NetworkProcessWhitelistDBCheckError);
  }
  if (*exists) return Status(errcode::NetworkProcessWhitelistExisted);
  if (Status st = item.Create(d_.db); !st.Ok()) {
    logger::Errorf("创建白名单条目失败: %s", st.Message());
    return Status(errcode::NetworkProcessWhitelistAddDBError);
  }
  Status asked = AskNode(d_.clients, node.IP, [&](client::NodeNetworkWhitelist& c) {
    nnw::AddNodeNetworkProcessRuleRequest req;
    req.set_process_path(path);
    return c.AddNodeNetworkProcessRule(client::Ctx::ForOperator(), req).Err();
  });
  // Create has filled in the ID, which callers use later to update or remove the item.
  if (asked.Ok()) return item.ID;
  logger::Errorf("添加网络进程白名单失败: %s", asked.Message());
  if (Status st = item.Delete(d_.db); !st.Ok()) logger::Errorf("回滚白名单条目失败: %s", st.Message());
  return Refused(asked, errcode::NetworkProcessWhitelistAddError);
}

namespace {

// `log` is used as the format string, so it must hold exactly one %s for the message. Updating and
// removing share this lookup and differ only in that text.
Status LoadItem(storage::db::DB& db, uint64_t node_id, uint64_t item_id, models::NodeNetworkProcessWhitelistItem& item,
                const char* log) {
  item.ID = item_id;
  Status st = item.Get(db);
  // The item is fetched by its id alone, so its owner is compared here. Item 7 of node 1 requested
  // under node 2 counts as not found, and node 2's request cannot touch it.
  if (st.Ok() && item.NodeID != node_id) st = Status::Fail("record not found");
  if (!st.Ok()) {
    logger::Errorf(log, st.Message());
    return errcode::NetworkProcessWhitelistDBCheckError;
  }
  return Status::OK();
}

}  // namespace

// Changes the row first, then replaces the path on the node, and puts the old path back into the
// row if the node did not follow.
Status NodeNetworkProcessWhitelist::UpdateWhitelistItem(uint64_t node_id, uint64_t item_id, const std::string& path) {
  models::Node node;
  if (Status st = LoadNode(d_.db, node_id, node); !st.Ok()) return st;
  models::NodeNetworkProcessWhitelistItem item;
  if (Status st = LoadItem(d_.db, node_id, item_id, item, "查询白名单失败: %s"); !st.Ok()) return st;
  // Must be saved before the overwrite: the node is told which path to replace, and the rollback
  // needs it as well.
  const std::string old_path = item.ProcessPath;
  item.ProcessPath = path;
  if (Status st = item.Update(d_.db); !st.Ok()) {
    logger::Errorf("更新白名单条目失败: %s", st.Message());
    return errcode::NetworkProcessWhitelistDBUpdateError;
  }
  Status asked = AskNode(d_.clients, node.IP, [&](client::NodeNetworkWhitelist& c) {
    nnw::UpdateNodeNetworkProcessRuleRequest req;
    req.set_old_path(old_path);
    req.set_new_path(path);
    return c.UpdateNodeNetworkProcessRule(client::Ctx::ForOperator(), req).Err();
  });
  if (asked.Ok()) return Status::OK();
  logger::Errorf("gRPC调用失败: %s", asked.Message());
  // Only the path was changed on `item`, so resetting it makes the second Update store the row as
  // it was loaded.
  item.ProcessPath = old_path;
  if (Status st = item.Update(d_.db); !st.Ok()) logger::Errorf("回滚白名单条目失败: %s", st.Message());
  return Refused(asked, errcode::NetworkProcessWhitelistUpdateError);
}

// The loaded item outlives its row: after the delete it still supplies the path for the node's
// request and, if that fails, the values for restoring the row.
Status NodeNetworkProcessWhitelist::RemoveWhitelistItem(uint64_t node_id, uint64_t item_id) {
  models::Node node;
  if (Status st = LoadNode(d_.db, node_id, node); !st.Ok()) return st;
  models::NodeNetworkProcessWhitelistItem item;
  if (Status st = LoadItem(d_.db, node_id, item_id, item, "数据库查询白名单失败: %s"); !st.Ok()) return st;
  if (Status st = item.Delete(d_.db); !st.Ok()) {
    logger::Errorf("数据库删除白名单失败: %s", st.Message());
    return errcode::NetworkProcessWhitelistDBRemoveError;
  }
  Status asked = AskNode(d_.clients, node.IP, [&](client::NodeNetworkWhitelist& c) {
    nnw::DeleteNodeNetworkProcessRuleRequest req;
    // The node is told the path, not the row's id, so the path must come from the item loaded
    // before the delete.
    req.set_process_path(item.ProcessPath);
    return c.DeleteNodeNetworkProcessRule(client::Ctx::ForOperator(), req).Err();
  });
  if (asked.Ok()) return Status::OK();
  logger::Errorf("gRPC调用失败: %s", asked.Message());
  // Back under its old id, with every value it had.
  if (Status st = storage::db::Create(d_.db, item); !st.Ok()) logger::Errorf("恢复白名单条目失败: %s", st.Message());
  return Refused(asked, errcode::NetworkProcessWhitelistRemoveError);
}

}  // namespace server::service::node_network_whitelist
