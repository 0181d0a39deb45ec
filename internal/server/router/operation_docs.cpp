/*
 * Holds the wording and the types that describe each REST operation: a summary, the schema of the
 * request body and of the reply, headers, form parts, and the kind of answer when it isn't a JSON
 * record. OperationDocs builds one constant map out of short chains of D, whose steps store
 * functions that make schemas rather than the schemas themselves. Nothing is therefore added to a
 * document's definitions until a caller runs those functions with its own `defs`. Object and Type
 * make such functions for replies that have no record behind them. PathParamDescription is a
 * separate lookup that words the parameters of a route's path.
 */
#include "internal/server/router/operation_docs.h"

#include "internal/server/service/container/cri.h"
#include "pkg/http-common/audit.h"
#include "pkg/http-common/backup.h"
#include "pkg/http-common/container.h"
#include "pkg/http-common/container_settings.h"
#include "pkg/http-common/container_template.h"
#include "pkg/http-common/image.h"
#include "pkg/http-common/metrics.h"
#include "pkg/http-common/network.h"
#include "pkg/http-common/node.h"
#include "pkg/http-common/template.h"
#include "pkg/http-common/user.h"
#include "pkg/http-common/version.h"
#include "pkg/http-common/volume.h"
#include "pkg/proto/exporter/export.pb.h"

namespace server::router {

namespace hc = http_common;
namespace csvc = service::container;
using docs::Produces;
using docs::SchemaOf;

// Looks from the particular to the general: "id" and "name" mean different things in different
// groups, so the group decides them first, and other names are looked up by name alone. For
// example, ("/nodes", "id") gives 节点ID, while "node_id" gives the same text in whichever group it
// appears.
std::string PathParamDescription(std::string_view group, std::string_view name) {
  // The group is compared whole, so "/nodes/" would not match. An "id" in a group not listed here
  // falls through to the table below, which has no such key, and comes back as plain "id"; a new
  // group with an {id} in its path needs its own line.
  if (name == "id") {
    if (group == "/nodes") return "节点ID";
    if (group == "/users") return "用户ID";
    if (group == "/images" || group == "/approves") return "镜像ID";
    if (group == "/templates") return "模板ID";
  }
  // Unlike "id", this branch never falls through: outside the two groups named here, "name" is
  // described as a container's name. A group whose {name} means something else needs its own line
  // before the last return.
  if (name == "name") {
    if (group == "/nodes") return "节点名称";
    if (group == "/settings") return "设置项名称，如 manualApprove";
    return "容器名称";
  }
  // Built once, on the first call, and only read afterwards; C++ guards the initialization of a
  // local static against concurrent callers. The keys are views of string literals, so they stay
  // valid as long as the map does. Paths spell some parameters in two ways, such as "whitelistid"
  // and "whitelist_id", and each spelling has its own entry with the same text, since the lookup
  // is exact.
  static const std::map<std::string_view, std::string> by_name = {
      {"node_id", "节点ID"},
      {"container_name", "容器名称"},
      {"uuid", "容器UUID"},
      {"file_id", "关键文件ID"},
      {"key_file_id", "关键文件ID"},
      {"backup_name", "备份名称"},
      {"ipc_id", "IPC 组ID"},
      {"whitelistid", "网络白名单规则ID"},
      {"whitelist_id", "网络白名单规则ID"},
      {"process_whitelist_id", "网络进程白名单条目ID"},
      {"network_process_whitelist_id", "网络进程白名单条目ID"},
      {"alert_id", "告警消息ID"},
      {"env_id", "环境变量ID"},
      {"shared_directory_id", "共享目录ID"},
      {"proc_id", "进程白名单条目ID"},
      {"process_id", "进程白名单条目ID"},
      {"mode_id", "安全模式：1 为调试模式，2 为保护模式"},
      {"network_id", "网络ID"},
      {"volume_id", "卷ID"},
  };
  auto it = by_name.find(name);
  // A name without an entry describes itself: "foo_id" yields "foo_id". A new path parameter thus
  // still gets a text, but a missing translation raises no error and shows only in the
  // description.
  return it == by_name.end() ? std::string(name) : it->second;
}

namespace {

// An entry, written as a chain: D("添加节点").Body<Req>().Reply<Resp>().
struct D {
  // The chain's steps write into this one value and return the same D, so a later step replaces
  // what an earlier one put in the same member. Most steps touch separate members and can come in
  // either order; the exceptions are the reply text, set by both Reply and Produces, and the
  // headers, set by both Upload and Headers.
  OperationDoc d;
  // The summary is the one part an entry can't leave out. An entry that ends here, such as
  // D("删除节点"), states no body and no reply, which is how operations with nothing further to
  // describe are written.
  explicit D(std::string summary) { d.summary = std::move(summary); }
  // T has to be named by the caller, as nothing in the arguments could deduce it. Schema and
  // sample come from the same T, so they can be compared with each other. A type that schema::Of
  // can't describe, such as a record with neither a Visit list nor a Custom overload, stops the
  // build at its static_assert.
  template <class T>
  D& Body() {
    d.body = SchemaOf<T>();
    d.body_sample = docs::SampleOf<T>();
    return *this;
  }
  // Chosen when T is written out, as in Reply<hc::NodeList>(); a call like Reply(Object(...))
  // gives no T to deduce and goes to the overload below. T need not be a record:
  // Reply<std::vector<hc::AlertCount>>() describes an array whose items refer to the AlertCount
  // definition.
  template <class T>
  D& Reply(std::string text = "") {
    d.reply = SchemaOf<T>();
    d.reply_sample = docs::SampleOf<T>();
    // Assigned even when `text` is left at its empty default, so a Reply placed after Produces in
    // a chain would wipe the text that Produces had set.
    d.reply_text = std::move(text);
    return *this;
  }
  // A reply its handler assembles rather than a record.
  D& Reply(docs::SchemaFn schema, std::string text = "") {
    d.reply = std::move(schema);
    // There is no C++ type to fill, hence no sample. Clearing it keeps the sample of an earlier
    // Reply<T>() from standing beside a schema it doesn't belong to. Code that runs the samples
    // has to test for this first, because calling an empty std::function throws
    // std::bad_function_call.
    d.reply_sample = nullptr;
    d.reply_text = std::move(text);
    return *this;
  }
  // A multipart/form-data body whose part is a file, with its metadata in
  // headers.
  D& Upload(std::vector<docs::Param> headers, docs::Param file) {
    d.headers = std::move(headers);
    // Set here whatever type the caller gave, so an upload's part is described as a file in every
    // case. It has to come before the next line, which moves `file` away.
    file.type = "file";
    // Replaces the form with this single part; an upload entry describes one file and no other
    // form fields, which is why its metadata travels in the headers.
    d.form = {std::move(file)};
    return *this;
  }
  // Replaces the list instead of adding to it. After Upload it would drop the metadata headers
  // given there, so an upload's headers all belong in the Upload call.
  D& Headers(std::vector<docs::Param> headers) {
    d.headers = std::move(headers);
    return *this;
  }
  // Names the content type of the answer on its own, leaving the kind set by Produces as it is.
  // ExportTemplate is the one entry of the table that uses it: its reply is an attachment, and
  // "text/conf" states what the attachment holds.
  D& MediaType(std::string type) {
    d.media_type = std::move(type);
    return *this;
  }
  // For answers that are not a JSON record: plain text, a file, an event stream or a switch to
  // WebSocket. Inside this struct the bare name Produces means this method, so the parameter's
  // type has to be written docs::Produces; the table further down stands outside the struct and
  // can use the short name.
  D& Produces(docs::Produces p, std::string text) {
    d.produces = p;
    // The text goes into the same member that Reply fills, while the reply's schema and sample are
    // left alone. The text is then the place to say what a caller gets, as the upload entry does
    // with the error object that ends a failed stream.
    d.reply_text = std::move(text);
    return *this;
  }
  // Implicit on purpose: each row of the table is a braced pair of a name and a chain, and such a
  // pair accepts a D for an OperationDoc only if the conversion needs no cast. The document is
  // copied out, since a chain ends in a reference to a temporary D that is gone once the row's
  // expression is done.
  operator OperationDoc() const { return d; }  // NOLINT(google-explicit-constructor)
};

// A reply assembled by its handler rather than a record: an object of
// these members, each a JSON type or a schema.
docs::SchemaFn Object(std::vector<std::pair<std::string, docs::SchemaFn>> members, std::string description = "") {
  // Both arguments are captured by value because the function outlives this call: it is kept in
  // the static table and run whenever a description is made. It changes nothing it captured, so it
  // can be run again for another document. Object({{"total", Type("integer", "总条数")}}) yields an
  // object schema whose one property "total" is an integer with that description.
  return [members = std::move(members), description = std::move(description)](docs::Json& defs) {
    docs::Json props = docs::Json::object();
    // Member schemas are made here, at run time, so the records they refer to are defined in the
    // document being written. Properties keep the order in which the table lists them, because the
    // members come as a vector and docs::Json preserves insertion order. A key given twice keeps
    // its first position but takes the later schema.
    for (const auto& [key, schema] : members) props[key] = schema(defs);
    docs::Json s = {{"type", "object"}, {"properties", std::move(props)}};
    // This text belongs to the object as a whole; a member's own text comes from its Type. Without
    // one, the key is left out rather than written as an empty string.
    if (!description.empty()) s["description"] = description;
    return s;
  };
}

// `type` is kept as a bare pointer, so it must be a string literal or something else that lives as
// long as the table; the description is an owned string and has no such limit. The word goes into
// the schema unchecked, so it has to be a JSON schema type such as "integer", "boolean" or
// "object".
docs::SchemaFn Type(const char* type, std::string description = "") {
  // The definitions parameter has no name because a plain type refers to no record. Type("object",
  // "空对象 {}") likewise gives an object without a property list, as used for deletions that answer
  // {}.
  return [type, description = std::move(description)](docs::Json&) {
    docs::Json s = {{"type", type}};
    if (!description.empty()) s["description"] = description;
    return s;
  };
}

// {"value": ...}: a setting as stored, text, number or truth value.
docs::SchemaFn SettingValue() {
  // The member's schema is written by hand instead of with Type because it must carry no "type"
  // key: in JSON schema that leaves the value open, so text, numbers and truth values all fit.
  // Naming one type here would make the description wrong for settings stored as another.
  return Object({{"value", [](docs::Json&) {
                    return docs::Json{{"description", "设置的值：文本、数字或 true/false"}};
                  }}});
}

// Shared by the three command-line entries, CliRun, CliStop and CliRestart, so that they describe
// the same header in the same words. It is description only and verifies nothing. Each call
// returns a new list, which Headers then takes over.
std::vector<docs::Param> CliSignature() { return {{"X-Signature", "string", true, "命令行访问码的 bcrypt 摘要"}}; }

}  // namespace

// A key is the handler's method, " of " and its type, and a lookup must match it exactly. The type
// keeps equal method names apart: "List of User" and "List of Audit", or "CreateEnv of CRI" and
// "CreateEnv of Template". It follows the handler, not the section an entry stands in, so
// "RestoreContainer of CRI" is found among the nodes. GetIndex has no type part. The map is const,
// so callers look up with find or at, and a missing key never adds an empty entry.
const std::map<std::string_view, OperationDoc>& OperationDocs() {
  // Filled once, on the first call. Take "GetNodeList of Node": its reply function, when run,
  // returns a reference to "#/definitions/http_common.NodeList" and adds that definition if it is
  // new. To add an entry, use Reply<T> for a record, Reply(Object(...)) for an answer put together
  // in the handler, and Produces for anything that isn't JSON. Keys must be unique: of two rows
  // with the same key the map keeps one and reports nothing. The summaries are visible text, and
  // the browser test searches the page for 节点列表.
  static const std::map<std::string_view, OperationDoc> docs = {
      {"GetIndex", D("欢迎页").Produces(Produces::kText, "文本 Welcome")},

      // ---- nodes ----
      {"CreateNode of Node", D("添加节点").Body<hc::CreateNodeRequest>().Reply<hc::CreateNodeResponse>("新节点的ID")},
      {"GetNodeList of Node", D("节点列表").Reply<hc::NodeList>()},
      {"GetNodeDetail of Node", D("节点详情").Reply<hc::NodeItem>()},
      {"UpdateNode of Node", D("修改节点名称、地址和描述").Body<hc::UpdateNodeRequest>()},
      {"DeleteNode of Node", D("删除节点")},
      {"GetNodeIDByName of Node", D("按名称查节点ID").Reply<hc::GetNodeResponse>()},
      {"CreateNodeKeyFile of Node",
       D("添加节点关键文件").Body<hc::NodeKeyFile>().Reply<hc::SecurityIDResponse>("新关键文件的ID")},
      {"GetNodeKeyFileList of Node", D("节点关键文件列表").Reply<hc::NodeKeyFileList>()},
      {"UpdateNodeKeyFile of Node", D("修改节点关键文件").Body<hc::NodeKeyFile>()},
      {"DeleteNodeKeyFile of Node", D("删除节点关键文件")},
      {"ContainerBackupList of CRI", D("节点上某目录中的容器备份列表").Reply<hc::ListBackupContainerResponse>()},
      {"RestoreContainer of CRI", D("从备份恢复容器").Body<hc::BackupOrRestoreContainerRequest>()},
      {"ListIpcs of Node", D("节点的 IPC 组列表").Reply<hc::ListIpcResponse>()},
      {"CreateIpc of Node", D("添加 IPC 组").Body<hc::CreateIpcRequest>()},
      {"DeleteIpc of Node", D("删除 IPC 组")},
      {"GetNodeNetworks of Node", D("节点网络信息").Reply<hc::NodeNetworks>()},
      {"GetAllPlatformNetworks of Node", D("所有节点的平台网络").Reply<hc::AllPlatformNetworksResponse>()},
      {"CreateNodeNetworkWhiteList of Node",
       D("添加节点网络白名单规则").Body<hc::NodeNetworkWhiteList>().Reply<hc::CreateNodeNetworkWhiteListResponse>()},
      {"ListNodeNetworkWhiteList of Node", D("节点网络白名单规则列表").Reply<hc::NodeNetworkWhiteListItems>()},
      {"UpdateNodeNetworkWhiteList of Node",
       D("修改节点网络白名单规则").Body<hc::NodeNetworkWhiteList>().Reply<hc::NodeNetworkWhiteListItem>()},
      {"DeleteNodeNetworkWhiteList of Node",
       D("删除节点网络白名单规则").Reply(Object({{"msg", Type("string", "节点网络白名单删除成功")}}))},
      {"EnableNodeNetworkWhitelist of Node",
       D("开启或关闭节点网络进程白名单").Body<hc::UpdateNetworkWhitelistRequest>()},
      {"GetWhitelistEnable of Node", D("节点网络进程白名单是否开启").Reply<hc::GetNetworkWhitelistEnabledResponse>()},
      {"GetNodeProcessWhitelistList of Node",
       D("节点网络进程白名单条目列表").Reply<hc::NetworkProcessWhitelistListResponse>()},
      {"CreateNodeProcessWhitelist of Node", D("添加节点网络进程白名单条目")
                                                 .Body<hc::CreateOrUpdateNetworkProcessWhitelistRequest>()
                                                 .Reply<hc::CreateNetworkProcessWhitelistResponse>("新条目的ID")},
      {"UpdateNodeProcessWhitelist of Node",
       D("修改节点网络进程白名单条目").Body<hc::CreateOrUpdateNetworkProcessWhitelistRequest>()},
      {"DeleteNodeProcessWhitelist of Node", D("删除节点网络进程白名单条目")},
      {"UpdateNodeAlertThreshold of Node", D("修改节点告警阈值").Body<hc::NodeAlertThreshold>()},
      {"GetNodeAlertThreshold of Node", D("节点告警阈值").Reply<hc::NodeAlertThreshold>()},
      {"ListNodeAlertsMessage of Node", D("节点告警消息列表").Reply<hc::AlertMessageResponse>()},
      {"ListAlertsMessage of Node",
       D("按条件查节点告警消息").Body<hc::AlertListRequest>().Reply<hc::AlertsMessageResponse>()},
      {"CreateAlertsMessage of Node", D("节点代理上报告警（无需令牌，只收节点自己的地址）").Body<hc::MessageQuery>()},
      {"SafeAlertMessage of Node", D("节点代理上报安全事件（无需令牌，只收节点自己的地址）").Body<hc::MessageQuery>()},
      {"GetAlertMessageCount of Node",
       D("各节点未读告警数").Reply<std::vector<hc::AlertCount>>("每个节点一项；没有告警时为 null")},
      {"UpdateNodeAlertMessage of Node", D("把一条告警标为已读")},
      {"UpdateNodeAlertsMessage of Node", D("把多条告警标为已读").Body<hc::NodeAlertReaded>()},
      {"UpdateNodeMaxContainers of Node", D("修改节点容器数上限").Body<hc::UpdateNodeMaxCrisRequest>()},
      {"GetNodeMaxContainers of Node", D("节点容器数上限").Reply<hc::UpdateNodeMaxCrisResp>()},

      // ---- containers ----
      {"InstallContainer of CRI", D("在节点上安装容器").Body<csvc::InstallContainerRequest>()},
      {"UninstallContainer of CRI", D("卸载容器")},
      {"UpdateContainer of CRI", D("升级容器的镜像").Body<csvc::UpdateContainerRequest>()},
      {"ListContainers of CRI", D("节点上的容器列表").Reply<csvc::ContainerList>()},
      {"StopContainer of CRI", D("停止容器")},
      {"RunContainer of CRI", D("启动容器")},
      {"RestartContainer of CRI", D("重启容器")},
      {"RemoteTerminal of CRI", D("容器远程终端的连接地址").Reply<csvc::TerminalResponse>()},
      {"UpdateContainerIPC of CRI", D("修改容器的 IPC 设置").Body<hc::UpdateContainerIPCRequest>()},
      {"UpdateContainerSoftStop of CRI", D("修改容器的软停止设置").Body<hc::UpdateContainerSoftstopRequest>()},
      {"UpdateContainerGraphicalLaunch of CRI",
       D("修改容器的图形化启动设置").Body<hc::UpdateContainerGraphicalLaunchRequest>()},
      {"UpdateContainerLevel of CRI", D("修改容器的安全等级").Body<hc::UpdateContainerLevelRequest>()},
      {"UpdateContainerDescription of CRI", D("修改容器描述").Body<hc::UpdateContainerDescriptionRequest>()},
      {"EditQuota of CRI", D("修改容器资源配额").Body<hc::UpdateContainerQuotaRequest>()},
      {"GetQuota of CRI", D("容器资源配额").Reply<hc::ContainerQuota>()},
      {"EditAccessControl of CRI", D("修改容器访问控制").Body<hc::EditAccessControlRequest>()},
      {"CreateEnv of CRI",
       D("添加容器环境变量").Body<hc::CreateOrUpdateEnvRequest>().Reply<hc::CreateResponse>("新环境变量的ID")},
      {"EditEnv of CRI", D("修改容器环境变量").Body<hc::UpdateEnvRequest>()},
      {"DeleteEnv of CRI", D("删除容器环境变量")},
      {"GetEnvList of CRI", D("容器环境变量列表").Reply<hc::GetEnvListResponse>()},
      {"CreateShareDirectory of CRI", D("添加容器共享目录")
                                          .Body<hc::CreateOrUpdateShareDirectoryRequest>()
                                          .Reply<hc::CreateResponse>("新共享目录的ID")},
      {"DeleteShareDirectory of CRI", D("删除容器共享目录")},
      {"GetShareDirectoryList of CRI", D("容器共享目录列表").Reply<hc::GetShareDirectoryListResponse>()},
      {"EditShareDirectory of CRI", D("修改容器共享目录").Body<hc::CreateOrUpdateShareDirectoryRequest>()},
      {"BackupContainer of CRI", D("备份容器").Body<hc::BackupOrRestoreContainerRequest>()},
      {"CliRun of CRI", D("命令行启动容器（无需令牌，以 X-Signature 头验证）").Headers(CliSignature())},
      {"CliStop of CRI", D("命令行停止容器（无需令牌，以 X-Signature 头验证）").Headers(CliSignature())},
      {"CliRestart of CRI", D("命令行重启容器（无需令牌，以 X-Signature 头验证）").Headers(CliSignature())},
      {"CreateContainerKeyFile of CRI",
       D("添加容器关键文件").Body<hc::ContainerKeyFile>().Reply<hc::SecurityIDResponse>("新关键文件的ID")},
      {"UpdateContainerKeyFile of CRI", D("修改容器关键文件").Body<hc::ContainerKeyFile>()},
      {"DeleteContainerKeyFile of CRI", D("删除容器关键文件")},
      {"GetContainerKeyFileList of CRI", D("容器关键文件列表").Reply<hc::ContainerKeyFileList>()},
      {"CreateContainerProc of CRI",
       D("添加容器进程白名单条目").Body<hc::ContainerProc>().Reply<hc::SecurityIDResponse>("新条目的ID")},
      {"UpdateContainerProc of CRI", D("修改容器进程白名单条目").Body<hc::ContainerProc>()},
      {"DeleteContainerProc of CRI", D("删除容器进程白名单条目")},
      {"GetContainerProcList of CRI", D("容器进程白名单列表").Reply<hc::ContainerProcList>()},
      {"GetContainerSecurityMode of CRI", D("容器安全模式").Reply<hc::ContainerSecurityMode>()},
      {"UpdateContainerSecurityMode of CRI", D("切换容器安全模式").Body<hc::ContainerSecurityMode>()},
      {"CreateContainerNetwork of CRI",
       D("为容器添加网络").Body<hc::CreateOrUpdateNetworkRequest>().Reply<hc::CreateContainerNetworkResponse>()},
      {"ListContainerNetworks of CRI", D("容器网络列表").Reply<hc::NetworkList>()},
      {"UpdateContainerNetwork of CRI", D("修改容器网络").Body<hc::CreateOrUpdateNetworkRequest>()},
      {"DeleteContainerNetwork of CRI", D("删除容器网络")},
      {"CreateContainerNetworkWhiteList of CRI", D("添加容器网络白名单规则")
                                                     .Body<hc::ContainerNetworkWhiteList>()
                                                     .Reply<hc::CreateContainerNetworkWhiteListResponse>("新规则的ID")},
      {"UpdateContainerNetworkWhiteList of CRI", D("修改容器网络白名单规则").Body<hc::ContainerNetworkWhiteList>()},
      {"DeleteContainerNetworkWhiteList of CRI", D("删除容器网络白名单规则")},
      {"ListContainerNetworkWhiteList of CRI", D("容器网络白名单规则列表").Reply<hc::ContainerNetworkWhiteListItems>()},
      {"EnableNetworkProcessWhitelist of CRI",
       D("开启或关闭容器网络进程白名单").Body<hc::UpdateNetworkWhitelistRequest>()},
      {"GetNetworkProcessWhitelistEnable of CRI",
       D("容器网络进程白名单是否开启").Reply<hc::GetNetworkWhitelistEnabledResponse>()},
      {"GetContainerNetworkProcessWhitelistList of CRI",
       D("容器网络进程白名单条目列表").Reply<hc::ContainerNetworkProcessWhitelistListResponse>()},
      {"CreateContainerNetworkProcessWhitelist of CRI",
       D("添加容器网络进程白名单条目")
           .Body<hc::CreateOrUpdateContainerNetworkProcessWhitelistRequest>()
           .Reply<hc::CreateContainerNetworkProcessWhitelistResponse>("新条目的ID")},
      {"UpdateContainerNetworkProcessWhitelist of CRI",
       D("修改容器网络进程白名单条目").Body<hc::CreateOrUpdateContainerNetworkProcessWhitelistRequest>()},
      {"DeleteContainerNetworkProcessWhitelist of CRI",
       D("删除容器网络进程白名单条目").Body<hc::DeleteContainerNetworkProcessWhitelistRequest>()},
      {"GetContainerID of CRI", D("容器的 Docker ID").Reply<csvc::ContainerIDResponse>("找不到时 ID 为空")},
      {"ApplyTemplate of CRI", D("把模板应用到容器").Body<hc::ApplyTemplateRequest>()},
      {"CreateContainerFromTemplate of CRI",
       D("用模板创建容器").Body<hc::CreateContainerFromTemplateRequest>().Reply<hc::CreateResponse>("新容器的ID")},
      {"CreateContainerVolume of CRI", D("为容器添加卷")
                                           .Body<hc::CreateContainerVolumeRequest>()
                                           .Reply(Object({{"code", Type("integer", "200")},
                                                          {"msg", Type("string")},
                                                          {"create_container_volume", Type("boolean", "true")}}))},
      {"ListContainerVolume of CRI", D("容器卷列表").Reply<hc::VolumeList>()},
      {"GetContainerVolume of CRI", D("容器卷详情").Reply<hc::VolumeItem>()},
      {"UpdateContainerVolume of CRI", D("修改容器卷").Body<hc::UpdateContainerVolumeRequest>()},
      {"DeleteContainerVolume of CRI", D("删除容器卷")},
      {"GetContainerVolumeOperateLogs of CRI", D("容器卷的操作记录").Reply<hc::VolumeAuditLogs>()},
      {"GetHaConfig of CRI", D("容器高可用设置").Reply<hc::HaConfig>()},
      {"UpdateHaConfig of CRI", D("修改容器高可用设置").Body<hc::HaConfig>()},
      {"GetContainerImageVersV3 of CRI", D("容器可升级的镜像版本").Reply<csvc::GetContainerImageVersResponse>()},
      {"GetCriInfo of CRI", D("按 UUID 查容器信息").Reply<csvc::CriInfoResponse>()},

      // ---- users ----
      {"Get of User", D("用户详情（非管理员只能查自己）").Reply<hc::GetUserResponse>()},
      {"List of User", D("用户列表").Reply<hc::GetUserListResponse>()},
      {"Create of User", D("添加用户").Body<hc::CreateUserRequest>()},
      {"Delete of User", D("删除用户").Body<hc::DeleteUserRequest>()},
      {"Login of User", D("登录（无需令牌）").Body<hc::LoginRequest>().Reply<hc::LoginResponse>("访问令牌和刷新令牌")},
      {"Logout of User", D("退出登录（无需令牌）").Body<hc::LogoutRequest>()},
      {"GetCaptcha of User",
       D("取滑块验证码（无需令牌）")
           .Reply<hc::GetCaptchaResponse>(
               "新的验证码。同一地址最多保留 Captcha.MaxPerAddress 个（默认 20）未用的验证码，含这一个；"
               "更早的被删除，不能再用于登录")},
      {"RefreshToken of User",
       D("用刷新令牌换新的访问令牌").Body<hc::RefreshTokenRequest>().Reply<hc::RefreshTokenResponse>()},
      {"UpdateUserStatus of User", D("锁定或解锁用户").Body<hc::UpdateUserStatusRequest>()},
      {"UpdateUserDesc of User", D("修改用户描述").Body<hc::UpdateUserDescRequest>()},
      {"UpdatePasswd of User", D("修改自己的密码").Body<hc::UpdatePasswdRequest>()},
      {"UpdatePasswdByAdmin of User", D("管理员重设用户密码").Body<hc::UpdatePasswdByAdminRequest>()},

      // ---- images and approvals ----
      {"CreateImage of Image",
       D("上传镜像（multipart 表单，上传包为其中的文件部分，名称、版本和描述在请求头中）")
           .Upload({{"X-Image-Metadata-Name", "string", true, "镜像名称"},
                    {"X-Image-Metadata-Version", "string", true, "镜像版本"},
                    {"X-Image-Metadata-Desc", "string", false, "镜像描述"}},
                   {"file", "file", true,
                    "上传包：gzip 压缩的 tar，含镜像文件（docker save 的 .tar）、签名 imagesm2.sig，"
                    "可带公钥 .sm2pubkey.pem；服务只读表单的第一部分"})
           .Produces(Produces::kEventStream,
                     "上传、校验和推送进度的事件流；失败时流末尾是错误码对象 {\"code\",\"details\",\"msg\"}")},
      {"GetImageList of Image",
       D("镜像列表")
           .Reply(Object({{"images", SchemaOf<std::vector<hc::ImageItem>>()}, {"total", Type("integer", "总条数")}}))},
      {"GetImageDetail of Image", D("镜像详情").Reply<hc::ImageItem>()},
      {"DeleteImage of Image", D("删除镜像").Reply(Type("object", "空对象 {}"))},
      {"UpdateImage of Image",
       D("修改镜像名称、版本和描述").Body<hc::UpdateImageRequest>().Reply<hc::ImageItem>("修改后的镜像")},
      {"DownloadImage of Image", D("下载镜像文件").Produces(Produces::kAttachment, "镜像文件")},
      {"GetApproveImageList of Image", D("待审批镜像列表")
                                           .Reply(Object({{"approves", SchemaOf<std::vector<hc::ApproveImageItem>>()},
                                                          {"total", Type("integer", "总条数")}}))},
      {"GetApproveImageDetail of Image", D("待审批镜像详情").Reply<hc::ApproveImageItem>()},
      {"DeleteApproveImage of Image", D("删除待审批镜像").Reply(Type("object", "空对象 {}"))},
      {"UpdateApproveImage of Image",
       D("修改待审批镜像").Body<hc::UpdateApproveImageRequest>().Reply<hc::ApproveImageItem>("修改后的镜像")},
      {"DownloadApproveImage of Image", D("下载待审批镜像文件").Produces(Produces::kAttachment, "镜像文件")},
      {"AuditApproveImage of Image", D("审批镜像：通过或驳回")
                                         .Body<hc::UpdateApproveImageAuditRequest>()
                                         .Reply<hc::ApproveImageItem>("审批后的镜像")},

      // ---- metrics ----
      {"QueryRangeBySystem of Monitor", D("节点在一段时间内的监控数据").Reply<hc::QueryRange>()},
      {"QueryRangeByContainer of Monitor", D("容器在一段时间内的监控数据").Reply<hc::QueryRange>()},
      {"QueryContainerProcess of Monitor", D("容器内的进程").Reply<export_::ProcessDetailRes>()},
      {"GetContainerVolumes of Monitor", D("容器卷的磁盘用量").Reply<hc::DockerVolumes>()},

      // ---- version, audits, settings ----
      {"GetVersion of Version", D("平台版本").Reply<hc::Version>()},
      {"List of Audit", D("审计日志列表").Reply<hc::GetAuditLogListResponses>()},
      {"Create of Audit",
       D("代理写审计记录的 WebSocket（无需令牌，只收容器的地址）")
           .Produces(Produces::kWebSocket, "切换为 WebSocket；每条消息是一条审计记录 CreateAuditLogRequest")},
      {"UpdateCleanPolicy of Audit", D("修改审计日志保留月数").Body<hc::UpdateAuditCleanPolicyRequest>()},
      {"GetCleanPolicy of Audit", D("审计日志保留月数").Reply(SettingValue())},
      {"UpdateSettingManualApprove of Setting", D("开启或关闭镜像人工审批").Body<hc::SetManualApproveRequest>()},
      {"GetSettingManualApprove of Setting", D("镜像人工审批是否开启").Reply(SettingValue())},

      // ---- templates ----
      {"ListTemplates of Template", D("模板列表").Reply<hc::ListTemplateResponse>()},
      {"CreateTemplate of Template",
       D("添加模板").Body<hc::CreateTemplateRequest>().Reply<hc::CreateResponse>("新模板的ID")},
      {"UpdateTemplate of Template", D("修改模板描述").Body<hc::UpdateTemplateDescRequest>()},
      {"DeleteTemplate of Template", D("删除模板")},
      {"UpdateTemplateSoftStop of Template", D("修改模板的软停止设置").Body<hc::UpdateTemplateSoftStopRequest>()},
      {"UpdateTemplateGraphicalLaunch of Template", D("修改模板的图形化启动设置").Body<hc::TemplateSwitchRequest>()},
      {"UpdateTemplateLevel of Template", D("修改模板的安全等级").Body<hc::UpdateTemplateLevelRequest>()},
      {"UpdateTemplateQuota of Template", D("修改模板资源配额").Body<hc::UpdateTemplateQuotaRequest>()},
      {"GetTemplateQuota of Template", D("模板资源配额").Reply<hc::ContainerQuota>()},
      {"UpdateTemplateAccessControl of Template", D("修改模板访问控制").Body<hc::TemplateSwitchRequest>()},
      {"ListEnv of Template", D("模板环境变量列表").Reply<hc::GetEnvListResponse>()},
      {"CreateEnv of Template",
       D("添加模板环境变量").Body<hc::CreateOrUpdateEnvRequest>().Reply<hc::CreateResponse>("新环境变量的ID")},
      {"UpdateEnv of Template", D("修改模板环境变量").Body<hc::CreateOrUpdateEnvRequest>()},
      {"DeleteEnv of Template", D("删除模板环境变量")},
      {"ListShareDirectory of Template", D("模板共享目录列表").Reply<hc::GetShareDirectoryListResponse>()},
      {"CreateShareDirectory of Template", D("添加模板共享目录")
                                               .Body<hc::CreateOrUpdateShareDirectoryRequest>()
                                               .Reply<hc::CreateResponse>("新共享目录的ID")},
      {"UpdateShareDirectory of Template", D("修改模板共享目录").Body<hc::CreateOrUpdateShareDirectoryRequest>()},
      {"DeleteShareDirectory of Template", D("删除模板共享目录")},
      {"UpdateIPC of Template", D("修改模板的 IPC 设置").Body<hc::UpdateTemplateIPCRequest>()},
      {"ExportTemplate of Template", D("导出模板")
                                         .Produces(Produces::kAttachment, "模板文件（JSON），文件名为模板名加 .conf")
                                         .MediaType("text/conf")},
      {"ImportTemplate of Template",
       D("导入模板").Body<hc::ImportTemplateRequest>().Reply<hc::CreateResponse>("新模板的ID")},
      {"CreateNetwork of Template",
       D("添加模板网络").Body<hc::CreateOrUpdateNetworkRequest>().Reply<hc::CreateResponse>("新网络的ID")},
      {"ListNetwork of Template", D("模板网络列表").Reply<hc::GetNetworkListResponse>()},
      {"UpdateNetwork of Template", D("修改模板网络").Body<hc::CreateOrUpdateNetworkRequest>()},
      {"DeleteNetwork of Template", D("删除模板网络")},
      {"CreateKeyFile of Template",
       D("添加模板关键文件").Body<hc::CreateOrUpdateKeyFileRequest>().Reply<hc::CreateResponse>("新关键文件的ID")},
      {"ListKeyFile of Template", D("模板关键文件列表").Reply<hc::GetKeyFileListResponse>()},
      {"UpdateKeyFile of Template", D("修改模板关键文件").Body<hc::CreateOrUpdateKeyFileRequest>()},
      {"DeleteKeyFile of Template", D("删除模板关键文件")},
      {"CreateProcess of Template",
       D("添加模板进程白名单条目").Body<hc::CreateOrUpdateProcessRequest>().Reply<hc::CreateResponse>("新条目的ID")},
      {"ListProcess of Template", D("模板进程白名单列表").Reply<hc::GetProcessListResponse>()},
      {"UpdateProcess of Template", D("修改模板进程白名单条目").Body<hc::CreateOrUpdateProcessRequest>()},
      {"DeleteProcess of Template", D("删除模板进程白名单条目")},
      {"UpdateDebug of Template", D("开启或关闭模板调试模式").Body<hc::TemplateSwitchRequest>()},
      {"GetDebug of Template", D("模板调试模式是否开启").Reply<hc::TemplateSwitchResponse>()},
      {"UpdateProcessMode of Template", D("开启或关闭模板进程白名单").Body<hc::TemplateSwitchRequest>()},
      {"GetProcessMode of Template", D("模板进程白名单是否开启").Reply<hc::TemplateSwitchResponse>()},
      {"UpdateKeyFileMode of Template", D("开启或关闭模板关键文件保护").Body<hc::TemplateSwitchRequest>()},
      {"GetKeyFileMode of Template", D("模板关键文件保护是否开启").Reply<hc::TemplateSwitchResponse>()},
      {"CreateNetworkWhiteList of Template",
       D("添加模板网络白名单规则").Body<hc::ContainerNetworkWhiteList>().Reply<hc::CreateResponse>("新规则的ID")},
      {"ListNetworkWhiteList of Template", D("模板网络白名单规则列表").Reply<hc::GetNetworkWhiteListResponse>()},
      {"UpdateNetworkWhiteList of Template", D("修改模板网络白名单规则").Body<hc::ContainerNetworkWhiteList>()},
      {"DeleteNetworkWhiteList of Template", D("删除模板网络白名单规则")},
      {"UpdateNetworkProcessWhiteListMode of Template",
       D("开启或关闭模板网络进程白名单").Body<hc::TemplateSwitchRequest>()},
      {"GetNetworkProcessWhiteListMode of Template",
       D("模板网络进程白名单是否开启").Reply<hc::TemplateSwitchResponse>()},
      {"CreateNetworkProcessWhiteList of Template", D("添加模板网络进程白名单条目")
                                                        .Body<hc::ContainerOrUpdateNetworkProcessWhiteListRequest>()
                                                        .Reply<hc::CreateResponse>("新条目的ID")},
      {"ListNetworkProcessWhiteList of Template",
       D("模板网络进程白名单条目列表").Reply<hc::ListNetworkProcessWhiteListResponse>()},
      {"UpdateNetworkProcessWhiteList of Template",
       D("修改模板网络进程白名单条目").Body<hc::ContainerOrUpdateNetworkProcessWhiteListRequest>()},
      {"DeleteNetworkProcessWhiteList of Template", D("删除模板网络进程白名单条目")},
      {"GenerateTemplateFromContainer of CRI",
       D("由容器生成模板").Body<hc::GenerateTemplateRequest>().Reply<hc::CreateResponse>("新模板的ID")},
      {"CreateVolume of Template",
       D("添加模板卷").Body<hc::CreateOrUpdateVolumeRequest>().Reply<hc::CreateResponse>("新卷的ID")},
      {"ListVolume of Template", D("模板卷列表").Reply<hc::ListVolumeResponse>()},
      {"UpdateVolume of Template", D("修改模板卷").Body<hc::CreateOrUpdateVolumeRequest>()},
      {"DeleteVolume of Template", D("删除模板卷")},
      {"UpdateHa of Template", D("修改模板高可用设置").Body<hc::UpdateTemplateHaRequest>()},
      {"GetHa of Template", D("模板高可用设置").Reply<hc::HaConfig>()},
      {"ListAllIpc of Template", D("所有节点的 IPC 组").Reply<hc::ListAllIpcResponse>()},
  };
  // The map is handed out by reference and never changes after it is built, so callers can keep
  // pointers to its entries for as long as the program runs normally, and can read it from several
  // threads without a lock.
  return docs;
}

}  // namespace server::router
