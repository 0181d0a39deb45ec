// The container network-process whitelist: rows first; the node is told
// only while the container runs, and a refusal restores the rows.
#include <functional>

#include "internal/server/service/node_network_whitelist/node_network_whitelist.h"
#include "pkg/logger/logger.h"
#include "pkg/proto/rpcstatus/agent_error.h"
#include "pkg/storage/db/models/cri.h"

namespace server::service::node_network_whitelist {

namespace client = service_common::client;
namespace nnw = ::node_network_whitelist;
using storage::db::Statement;

namespace {

// The node lacks the path: the container has no such file.
bool MissingInContainer(const Status& st) { return proto::rpcstatus::AgentErrorIs(st, errcode::InvalidPathError); }

// Every failed lookup comes back as ContainerNotFound, whatever the cause, so callers have one
// code to handle. Taking an Executor lets the same read run on the plain database handle or inside
// a transaction.
Status LoadContainer(storage::db::Executor& ex, uint64_t node_id, const std::string& name, models::Cri& c) {
  c.NodeID = node_id;
  c.Name = name;
  if (Status st = c.GetByNodeIDAndName(ex); !st.Ok()) return errcode::ContainerNotFound;
  return Status::OK();
}

// Runs `write` in a transaction that first locks the container's row and
// reads it into `c`, so that the rows it writes either go with the
// container's uninstall, whose transaction deletes that row with them, or
// find the container gone (ContainerNotFound, nothing written). Failures
// of the database come uncoded, those of `write` as it returns them. No
// agent call is made while the lock is held.
Status WriteForContainer(storage::db::DB& db, uint64_t node_id, const std::string& name, models::Cri& c,
                         const std::function<Status(storage::db::Tx&)>& write) {
  return db.Transaction([&](storage::db::Tx& tx) -> Status {
    // The lock is taken through a scratch row and `c` is filled only afterwards, so the container
    // id and status that the caller acts on later were read while the row was held.
    models::Cri row;
    row.NodeID = node_id;
    row.Name = name;
    if (Status st = row.LockByNodeIDAndName(tx); !st.Ok())
      return storage::db::IsRecordNotFound(st) ? Status(errcode::ContainerNotFound) : st;
    if (Status st = LoadContainer(tx, node_id, name, c); !st.Ok()) return st;
    return write(tx);
  });
}

// A container without a stored switch row counts as switched off, so false stands for both "never
// set" and "disabled"; only a failed read is an error. AddWhitelistItem uses the answer as its
// gate and EnableWhitelist as the value to go back to.
Expected<bool> SwitchOf(storage::db::Executor& ex, const std::string& container, uint64_t node_id) {
  models::ContainerNetworkProcessWhitelistConfig row;
  row.NodeID = node_id;
  row.ContainerName = container;
  Status st = row.GetByNodeAndContainerName(ex);
  if (storage::db::IsRecordNotFound(st)) return false;
  if (!st.Ok()) return Status(errcode::NetworkProcessWhitelistDBCheckError);
  return row.Enabled;
}

// Both parts are needed: the agent is addressed by the container id, so a row without one counts
// as not running whatever its status says. When this is false the callers stop at the database and
// report success.
bool Running(const models::Cri& c) { return !c.ContainerID.empty() && c.Status == http_common::CRIStatusRunning; }

// The node's answer, or GetGrpcClientError without a set.
template <class Fn>
Status AskContainerNode(service_common::Clients& clients, const std::string& ip, Fn&& fn) {
  // `fn` gets the client by reference and must use it only during the call, because `set` goes out
  // of scope when this function returns.
  auto set = clients.GetClientFactory(ip);
  if (!set) return errcode::GetGrpcClientError;
  return fn(*set->NodeNetworkWhitelistClient);
}

// Singles out the code AskContainerNode returns when it has no connection, so that callers can
// pass it on instead of the operation's own error. The test for a code comes first, since an
// uncoded status has nothing to dereference.
bool NoClient(const Status& st) { return st.Coded() && *st.Coded() == errcode::GetGrpcClientError; }

// The row must match the id, the node and the container together. Item 7 of container "web" on
// node 3 is therefore not found when it is asked for under container "db" or under node 4. An id
// that does not parse, a missing row and a failed read all give the same code.
Status LoadContainerItem(storage::db::DB& db, uint64_t node_id, const std::string& container,
                         const std::string& item_id, models::ContainerNetworkProcessWhitelistItem& item) {
  auto id = ParseRuleID(item_id);
  if (!id) return errcode::NetworkProcessWhitelistDBCheckError;
  Status st = storage::db::First(db,
                                 Statement::Of<models::ContainerNetworkProcessWhitelistItem>()
                                     .ById(*id)
                                     .Eq("node_id", node_id)
                                     .Eq("container_name", container),
                                 item);
  if (!st.Ok()) return errcode::NetworkProcessWhitelistDBCheckError;
  return Status::OK();
}

}  // namespace

// An existing container that has no container id yet gives an empty Target and success, before the
// node's address is looked at. NilNodeIPError can thus arise only for a container that does have
// an id.
Expected<ContainerNetworkProcessWhitelist::Target> ContainerNetworkProcessWhitelist::GetContainerIDAndNodeIP(
    const std::string& container, uint64_t node_id) {
  models::Node node;
  node.ID = node_id;
  if (Status st = node.Get(d_.db); !st.Ok()) return Status(errcode::NodeNotFound);
  models::Cri c;
  if (Status st = LoadContainer(d_.db, node_id, container, c); !st.Ok()) return st;
  if (c.ContainerID.empty()) return Target{};
  if (node.IP.empty()) return Status(errcode::NilNodeIPError);
  return Target{c.ContainerID, node.IP};
}

// The new value is stored under the container's lock, the agent is asked after the lock is
// released, and the former value is written back in a second transaction if the agent call fails.
Status ContainerNetworkProcessWhitelist::EnableWhitelist(const std::string& container, uint64_t node_id, bool enabled) {
  auto target = GetContainerIDAndNodeIP(container, node_id);
  // Whatever made the lookup fail, a missing node or an empty node address included, the caller
  // sees ContainerNotFound.
  if (!target) return errcode::ContainerNotFound;
  Expected<bool> previous = false;
  models::ContainerNetworkProcessWhitelistConfig row;
  row.NodeID = node_id;
  row.ContainerName = container;
  row.Enabled = enabled;
  models::Cri c;
  Status written = WriteForContainer(d_.db, node_id, container, c, [&](storage::db::Tx& tx) -> Status {
    // Read inside the transaction and before the overwrite, so it is exactly the value this call
    // replaces. A failed read does not stop the write; the rollback below then takes the old value
    // as off.
    previous = SwitchOf(tx, container, node_id);
    // The id comes from `c`, read under the lock, and not from `target`, which was read earlier
    // and may be out of date by now.
    row.ContainerID = c.ContainerID;
    return row.CreateOrUpdate(tx);
  });
  if (!written.Ok()) {
    // A coded status is already an answer for the caller. An uncoded one is a database text: it
    // goes to the log, and the caller gets a code in its place.
    if (written.Coded()) return written;
    logger::Errorf("%s", written.Message());
    return errcode::NetworkProcessWhitelistDBEnableError;
  }
  // `c` still holds what was read under the lock. For a container that is not running the stored
  // row is the whole job.
  if (!Running(c)) return Status::OK();
  models::Node node;
  node.ID = node_id;
  (void)node.Get(d_.db);
  Status asked = AskContainerNode(d_.clients, node.IP, [&](client::NodeNetworkWhitelist& a) {
    nnw::EnableContainerNetworkProcessWhitelistRequest req;
    req.set_container_id(c.ContainerID);
    req.set_enabled(enabled);
    return a.EnableContainerNetworkProcessWhitelist(client::Ctx::ForOperator(), req).Err();
  });
  if (asked.Ok()) return Status::OK();
  logger::Errorf("gRPC调用失败: %s", asked.Message());
  // The stored switch is what the console shows and what the next start
  // applies: it must say what the node does.
  row.Enabled = previous.Ok() && *previous;
  // Without an id the row goes through CreateOrUpdate the same way as the first time. A container
  // that had no switch row before ends up with one that says off, which SwitchOf reads the same as
  // no row.
  row.ID = 0;
  // Under the lock too: a container uninstalled meanwhile gets no row back.
  models::Cri again;
  Status restored =
      WriteForContainer(d_.db, node_id, container, again, [&](storage::db::Tx& tx) { return row.CreateOrUpdate(tx); });
  // ContainerNotFound is a normal outcome here: the container was uninstalled in the meantime, so
  // there is no switch left to restore and nothing worth logging.
  if (!restored.Ok() && !(restored.Coded() && *restored.Coded() == errcode::ContainerNotFound))
    logger::Errorf("回滚白名单状态失败: %s", restored.Message());
  if (NoClient(asked)) return asked;
  return errcode::NetworkProcessWhitelistEnableError;
}

// Answers from the stored row alone, without asking the agent. That is why a refused change in
// EnableWhitelist has to be undone in the database.
Expected<bool> ContainerNetworkProcessWhitelist::GetWhitelistStatus(const std::string& container, uint64_t node_id) {
  return SwitchOf(d_.db, container, node_id);
}

Expected<std::vector<models::ContainerNetworkProcessWhitelistItem>> ContainerNetworkProcessWhitelist::GetWhitelistItems(
    const std::string& container, uint64_t node_id, int page, int page_size) {
  // The fixed order by id keeps pages consistent: without it the same row could show up on two
  // pages or on none.
  auto s = Statement::Of<models::ContainerNetworkProcessWhitelistItem>()
               .Eq("node_id", node_id)
               .Eq("container_name", container)
               .Order("`id`");
  // Pages count from 1: page 3 with a size of 20 skips 40 rows and returns up to 20. A zero or
  // negative page or size turns paging off and returns the full list. The multiplication is done
  // in 64 bits, so a large page number does not overflow an int.
  if (page > 0 && page_size > 0) s.Offset(int64_t{page - 1} * page_size).Limit(page_size);
  auto rows = storage::db::Find<models::ContainerNetworkProcessWhitelistItem>(d_.db, s);
  if (!rows) return Status(errcode::NetworkProcessWhitelistDBCheckError);
  return rows;
}

// Returns the new row's id as text. The switch check, the insert and the read-back share one
// transaction; the agent is asked only after it has committed, and a failed agent call removes the
// row again.
Expected<std::string> ContainerNetworkProcessWhitelist::AddWhitelistItem(const std::string& container, uint64_t node_id,
                                                                         const std::string& path) {
  auto target = GetContainerIDAndNodeIP(container, node_id);
  if (!target) return Status(errcode::ContainerNotFound);
  models::ContainerNetworkProcessWhitelistItem item;
  item.NodeID = node_id;
  item.ContainerName = container;
  item.ProcessPath = path;
  models::Cri c;
  Status written = WriteForContainer(d_.db, node_id, container, c, [&](storage::db::Tx& tx) -> Status {
    // EnableWhitelist writes the switch under the same container lock, so it cannot be turned off
    // between this check and the insert. An unreadable switch and one that is off get different
    // codes, and neither lets the item in.
    auto on = SwitchOf(tx, container, node_id);
    if (!on) return errcode::NetworkProcessWhitelistStatusNotFound;
    if (!*on) return errcode::NetworkProcessWhitelistNotEnable;
    item.ContainerID = c.ContainerID;
    // A duplicate path is an operator's mistake and gets its own code. Other failures go back as
    // they are, for the code below the transaction to log and translate.
    if (Status st = item.CreateWithCheck(tx); !st.Ok()) {
      if (st.Is(errcode::ErrorKind::kDuplicate)) return errcode::NetworkProcessWhitelistExisted;
      return st;
    }
    // The upsert does not hand back the id: read the row it made.
    return storage::db::First(tx,
                              Statement::Of<models::ContainerNetworkProcessWhitelistItem>()
                                  .Eq("node_id", node_id)
                                  .Eq("container_name", container)
                                  .Eq("process_path", path),
                              item);
  });
  if (!written.Ok()) {
    if (written.Coded()) return written;
    logger::Errorf("%s", written.Message());
    return Status(errcode::NetworkProcessWhitelistDBAddError);
  }
  const std::string id = std::to_string(item.ID);
  if (!Running(c)) return id;
  Status asked = AskContainerNode(d_.clients, target->node_ip, [&](client::NodeNetworkWhitelist& a) {
    nnw::AddContainerNetworkProcessRuleRequest req;
    req.set_container_id(c.ContainerID);
    req.set_process_path(path);
    return a.AddContainerNetworkProcessRule(client::Ctx::ForOperator(), req).Err();
  });
  if (asked.Ok()) return id;
  // The row is removed for good rather than kept as a deleted one, because it names a rule the
  // node never took. The id read back in the transaction makes sure that only this row goes.
  auto gone = storage::db::HardDelete(
      d_.db, Statement::Of<models::ContainerNetworkProcessWhitelistItem>().Unscoped().ById(item.ID));
  // A failed clean-up is only logged; the caller still learns why the addition itself failed.
  if (!gone) logger::Errorf("回滚白名单条目失败: %s", gone.Message());
  if (NoClient(asked)) return asked;
  if (MissingInContainer(asked)) return Status(errcode::InvalidPathError);
  return Status(errcode::NetworkProcessWhitelistAddError);
}

Status ContainerNetworkProcessWhitelist::UpdateWhitelistItem(const std::string& container, uint64_t node_id,
                                                             const std::string& item_id, const std::string& path) {
  auto target = GetContainerIDAndNodeIP(container, node_id);
  if (!target) return errcode::ContainerNotFound;
  models::ContainerNetworkProcessWhitelistItem item;
  if (Status st = LoadContainerItem(d_.db, node_id, container, item_id, item); !st.Ok()) return st;
  // This early return also protects the duplicate check below, which does not leave out the item
  // itself: an unchanged path would otherwise be counted once and refused as already existing.
  if (item.ProcessPath == path) return Status::OK();
  auto taken = storage::db::Count(d_.db, Statement::Of<models::ContainerNetworkProcessWhitelistItem>()
                                             .Eq("node_id", node_id)
                                             .Eq("container_name", container)
                                             .Eq("process_path", path));
  if (!taken) return errcode::NetworkProcessWhitelistDBCheckError;
  if (*taken > 0) return errcode::NetworkProcessWhitelistExisted;
  // The old path is needed twice after the row has changed: the agent gets it along with the new
  // one to name the rule to replace, and a refusal writes it back.
  const std::string old_path = item.ProcessPath;
  // Writes one column of the row, once with the new path and, after a refusal, once more with the
  // old one.
  auto save = [&](const std::string& p) {
    return storage::db::UpdateColumns(d_.db,
                                      Statement::Of<models::ContainerNetworkProcessWhitelistItem>().ById(item.ID),
                                      {{"process_path", p}})
        .Err();
  };
  if (Status st = save(path); !st.Ok()) return errcode::NetworkProcessWhitelistDBUpdateError;
  models::Cri c;
  // Target carries just the container id and the node's address, so the status that Running needs
  // has to be read here.
  if (Status st = LoadContainer(d_.db, node_id, container, c); !st.Ok()) return st;
  if (!Running(c)) return Status::OK();
  Status asked = AskContainerNode(d_.clients, target->node_ip, [&](client::NodeNetworkWhitelist& a) {
    nnw::UpdateContainerNetworkProcessRuleRequest req;
    req.set_container_id(c.ContainerID);
    req.set_old_path(old_path);
    req.set_process_path(path);
    return a.UpdateContainerNetworkProcessRule(client::Ctx::ForOperator(), req).Err();
  });
  if (asked.Ok()) return Status::OK();
  if (Status st = save(old_path); !st.Ok()) logger::Errorf("回滚白名单条目失败: %s", st.Message());
  if (NoClient(asked)) return asked;
  if (MissingInContainer(asked)) return errcode::InvalidPathError;
  return errcode::NetworkProcessWhitelistUpdateError;
}

Status ContainerNetworkProcessWhitelist::RemoveWhitelistItem(const std::string& container, uint64_t node_id,
                                                             const std::string& item_id) {
  auto target = GetContainerIDAndNodeIP(container, node_id);
  if (!target) return errcode::ContainerNotFound;
  models::ContainerNetworkProcessWhitelistItem item;
  if (Status st = LoadContainerItem(d_.db, node_id, container, item_id, item); !st.Ok()) return st;
  // `item` keeps the values of the deleted row. They give the agent the path to drop and let the
  // row be put back if the agent refuses.
  auto gone = storage::db::HardDelete(
      d_.db, Statement::Of<models::ContainerNetworkProcessWhitelistItem>().Unscoped().ById(item.ID));
  if (!gone) return errcode::NetworkProcessWhitelistDBRemoveError;
  models::Cri c;
  if (Status st = LoadContainer(d_.db, node_id, container, c); !st.Ok()) return st;
  if (!Running(c)) return Status::OK();
  Status asked = AskContainerNode(d_.clients, target->node_ip, [&](client::NodeNetworkWhitelist& a) {
    nnw::DeleteContainerNetworkProcessRuleRequest req;
    req.set_process_path(item.ProcessPath);
    req.set_container_id(c.ContainerID);
    return a.DeleteContainerNetworkProcessRule(client::Ctx::ForOperator(), req).Err();
  });
  // A path the container no longer has counts as removed. Treating it as a refusal would put the
  // row back each time, and the item could not be deleted while the file is missing.
  if (asked.Ok() || MissingInContainer(asked)) return Status::OK();
  // The node may still hold the rule, so the row goes back from the copy loaded before the delete.
  if (Status st = storage::db::Create(d_.db, item); !st.Ok()) {
    logger::Errorf("回滚白名单条目失败: %s", st.Message());
    // When the row cannot be put back either, the caller gets the removal error joined with the
    // database text, since the list may now lack a rule that the node still has.
    return Status::Failf("{}: {}", errcode::NetworkProcessWhitelistRemoveError.Text(), st.Message());
  }
  if (NoClient(asked)) return asked;
  return errcode::NetworkProcessWhitelistRemoveError;
}

}  // namespace server::service::node_network_whitelist
