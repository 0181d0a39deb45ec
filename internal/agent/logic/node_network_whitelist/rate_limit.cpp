// Bandwidth limits on the host ends of a container's ports: an egress
// limit is a linux-htb QoS record with one queue on the port, an ingress
// limit the interface's ingress policing. Neither call fails as a call;
// what goes wrong is logged and told in the reply.
#include <algorithm>
#include <chrono>
#include <set>

#include "internal/agent/logic/node_network_whitelist/check.h"
#include "internal/agent/logic/node_network_whitelist/host.h"
#include "internal/agent/logic/node_network_whitelist/logic.h"
#include "pkg/utils/utils.h"

namespace agent::logic::node_network_whitelist {

using errcode::Expected;
using errcode::Status;
using ::node_network_whitelist::EGRESS;
using ::node_network_whitelist::INGRESS;

namespace {

constexpr unsigned long long kQosMaxRate = 10000000000000ULL;

// Container and port in a transaction name: "-" and "." become "_".
std::string RecordNamePart(std::string s) {
  std::replace(s.begin(), s.end(), '-', '_');
  std::replace(s.begin(), s.end(), '.', '_');
  return s;
}

// Who uses QoS and queue records: the QoS record of every port, and the
// queues of every QoS record with the container it was made for.
struct QosUse {
  std::map<std::string, std::string> port_qos;                 // port -> QoS id ("" for none)
  std::map<std::string, std::vector<std::string>> qos_queues;  // QoS id -> queue ids
  std::map<std::string, std::string> owner;                    // QoS or queue id -> container
};

Expected<QosUse> ReadQosUse() {
  QosUse use;
  auto ports = OvsRows("Port", "name,qos");
  if (!ports.Ok()) return ports.Err();
  for (const auto& row : *ports)
    if (row.size() >= 2) use.port_qos[OvsText(row[0])] = OvsText(row[1]);
  auto qos = OvsRows("QoS", "_uuid,queues,external_ids");
  if (!qos.Ok()) return qos.Err();
  for (const auto& row : *qos) {
    if (row.size() < 3) continue;
    std::string id = OvsText(row[0]);
    use.qos_queues[id] = OvsUuids(row[1]);
    use.owner[id] = OvsMap(row[2])[kContainerIdKey];
  }
  auto queues = OvsRows("Queue", "_uuid,external_ids");
  if (!queues.Ok()) return queues.Err();
  for (const auto& row : *queues)
    if (row.size() >= 2) use.owner[OvsText(row[0])] = OvsMap(row[1])[kContainerIdKey];
  return use;
}

bool QosUsedElsewhere(const QosUse& use, const std::string& qos, const std::string& port) {
  for (const auto& [p, q] : use.port_qos)
    if (q == qos && p != port) return true;
  return false;
}

bool QueueUsedElsewhere(const QosUse& use, const std::string& queue, const std::string& qos) {
  for (const auto& [q, queues] : use.qos_queues)
    if (q != qos && std::find(queues.begin(), queues.end(), queue) != queues.end()) return true;
  return false;
}

// The request's port must be one of the named container's ports.
Status CheckLimitPort(const Status& container_ok, const std::string& port, const std::string& container) {
  if (!container_ok.Ok()) return container_ok;
  if (auto st = CheckLinkName("interface", port); !st.Ok()) return st;
  return CheckPortOfContainer(port, container);
}

// One egress limit: a new queue and QoS record for the port, in one
// transaction that also removes the records the port used before when
// nothing else uses them. Answers the new queue's and QoS record's ids.
Expected<std::pair<std::string, std::string>> SetEgress(const std::string& container, const std::string& port,
                                                        uint64_t rate) {
  auto use = ReadQosUse();
  if (!use.Ok()) return use.Err().Wrap("创建QoS失败");
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  std::string tail = RecordNamePart(container) + "_" + RecordNamePart(port) + "_" + std::to_string(now.count());
  std::string qos_name = "qos_" + tail, queue_name = "q_" + tail;
  std::string owner = std::string("external_ids:") + kContainerIdKey + "=" + container;
  std::vector<std::string> argv{"ovs-vsctl",
                                "--",
                                "--id=@" + queue_name,
                                "create",
                                "queue",
                                fmt::format("other-config:max-rate={}", rate),
                                owner,
                                "--",
                                "--id=@" + qos_name,
                                "create",
                                "qos",
                                "type=linux-htb",
                                fmt::format("other-config:max-rate={}", kQosMaxRate),
                                "queues:0=@" + queue_name,
                                owner,
                                "--",
                                "set",
                                "port",
                                port,
                                "qos=@" + qos_name};
  std::string old = use->port_qos[port];
  if (!old.empty() && !QosUsedElsewhere(*use, old, port)) {
    argv.insert(argv.end(), {"--", "--if-exists", "destroy", "qos", old});
    for (const auto& q : use->qos_queues[old])
      if (!QueueUsedElsewhere(*use, q, old)) argv.insert(argv.end(), {"--", "--if-exists", "destroy", "queue", q});
  }
  auto r = RunHost(argv);
  if (!r.Ok()) return Status::Failf("创建QoS失败: {}, 输出: {}", r.err.Message(), r.out);
  // Open vSwitch prints the ids of the created records in creation order.
  std::vector<std::string> ids;
  std::string word;
  for (char c : r.out + "\n") {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!word.empty()) ids.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (ids.size() < 2) return Status::Failf("解析UUID失败，输出内容: {}", r.out);
  return std::make_pair(ids[0], ids[1]);
}

}  // namespace

grpc::Status SetRateLimitLogic::SetRateLimit(const ::node_network_whitelist::RateLimitRequest& in,
                                             ::node_network_whitelist::QoSResponse* out) {
  Status container_ok = CheckContainerRef("container name", in.container_name());
  int entries = 0;
  for (const auto& pc : in.port_configs()) {
    const std::string& port = pc.host_interface();
    if (in.has_egress()) {
      Status ok = CheckLimitPort(container_ok, port, in.container_name());
      auto ids = ok.Ok() ? SetEgress(in.container_name(), port, in.egress().rate_bps())
                         : Expected<std::pair<std::string, std::string>>(ok);
      if (!ids.Ok()) {
        logger_.Errorf("设置Egress限速失败(接口:%s): %s", port, ids.Message());
        continue;
      }
      auto* e = out->add_applied_rules();
      e->set_host_interface(port);
      e->set_queue_id(ids->first);
      e->set_qos_id(ids->second);
      e->set_rate(in.egress().rate_bps());
      e->set_direction(EGRESS);
      ++entries;
    } else if (in.has_ingress()) {
      uint64_t rate = in.ingress().rate_kbps();
      uint64_t burst = std::max<uint64_t>(rate / 10, 1);
      Status ok = CheckLimitPort(container_ok, port, in.container_name());
      if (ok.Ok()) {
        auto r = RunHost({"ovs-vsctl", "set", "interface", port, fmt::format("ingress_policing_rate={}", rate),
                          fmt::format("ingress_policing_burst={}", burst)});
        if (!r.Ok()) ok = Status::Failf("设置Ingress限速失败: {}, 输出: {}", r.err.Message(), r.out);
      }
      if (!ok.Ok()) {
        logger_.Errorf("设置Ingress限速失败(接口:%s): %s", port, ok.Message());
        continue;
      }
      auto* e = out->add_applied_rules();
      e->set_host_interface(port);
      e->set_rate(rate * 1000);
      e->set_direction(INGRESS);
      ++entries;
    }
  }
  out->set_success(entries > 0);
  out->set_message(fmt::format("成功设置{}个接口限速", entries));
  return grpc::Status::OK;
}

grpc::Status ClearRateLimitLogic::ClearRateLimit(const ::node_network_whitelist::ClearRateLimitRequest& in,
                                                 ::node_network_whitelist::QoSResponse* out) {
  Status container_ok = CheckContainerRef("container name", in.container_name());
  std::vector<std::string> failures;
  int entries = 0;
  for (const auto& p : in.ports()) {
    const std::string& port = p.host_interface();
    auto cleared = [&](const std::vector<std::string>& argv) {
      auto r = RunHost(argv);
      if (r.Ok()) return true;
      failures.push_back(fmt::format("接口 {} 清除失败: {}, 输出: {}", port, r.err.Message(), r.out));
      return false;
    };
    if (in.direction() == EGRESS) {
      if (p.qos_id().empty() || p.queue_id().empty()) {
        failures.push_back(fmt::format("接口 {} 缺少QoS/Queue ID", port));
        continue;
      }
      // The port, when it still exists, and the records, when they still
      // exist, must be the named container's: ids from a request could
      // name another container's records or an uplink's.
      Status ok = container_ok;
      if (ok.Ok()) ok = CheckLinkName("interface", port);
      if (ok.Ok()) ok = CheckRecordId("QoS id", p.qos_id());
      if (ok.Ok()) ok = CheckRecordId("queue id", p.queue_id());
      auto use = ok.Ok() ? ReadQosUse() : Expected<QosUse>(ok);
      if (use.Ok()) {
        bool port_exists = use->port_qos.count(port) > 0;
        if (port_exists) ok = CheckPortOfContainer(port, in.container_name());
        auto owned = [&](const std::string& id) {
          auto it = use->owner.find(id);
          return it == use->owner.end() || it->second == in.container_name();
        };
        if (ok.Ok() && (!owned(p.qos_id()) || !owned(p.queue_id()) || QosUsedElsewhere(*use, p.qos_id(), port) ||
                        QueueUsedElsewhere(*use, p.queue_id(), p.qos_id())))
          ok = Status::Failf("接口 {} 的QoS/Queue记录不属于容器 {}", port, in.container_name());
      } else {
        ok = use.Err();
      }
      if (!ok.Ok()) {
        failures.push_back(ok.Message());
        continue;
      }
      bool done = cleared({"ovs-vsctl", "clear", "port", port, "qos"});
      done = cleared({"ovs-vsctl", "--", "--if-exists", "destroy", "qos", p.qos_id()}) && done;
      done = cleared({"ovs-vsctl", "--", "--if-exists", "destroy", "queue", p.queue_id()}) && done;
      if (!done) continue;
      auto* e = out->add_applied_rules();
      e->set_host_interface(port);
      e->set_qos_id(p.qos_id());
      e->set_queue_id(p.queue_id());
      e->set_direction(EGRESS);
      ++entries;
    } else if (in.direction() == INGRESS) {
      if (Status ok = CheckLimitPort(container_ok, port, in.container_name()); !ok.Ok()) {
        failures.push_back(ok.Message());
        continue;
      }
      if (!cleared({"ovs-vsctl", "set", "interface", port, "ingress_policing_rate=0", "ingress_policing_burst=0"}))
        continue;
      auto* e = out->add_applied_rules();
      e->set_host_interface(port);
      e->set_direction(INGRESS);
      ++entries;
    }
  }
  for (const auto& f : failures) logger_.Errorf("%s", f);
  // A port whose commands failed has no entry, and any failure makes the
  // call's answer a failure, with every failure's text.
  out->set_success(entries > 0 && failures.empty());
  out->set_message(failures.empty() ? fmt::format("成功清除 {} 个接口限速", entries)
                                    : fmt::format("{}", fmt::join(failures, "; ")));
  return grpc::Status::OK;
}

}  // namespace agent::logic::node_network_whitelist
