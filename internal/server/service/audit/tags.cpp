/*
 * Builds the table that tells for each audit tag which texts describe it, which resolver finds its
 * object and which request keys name the object and its sub-object. Build opens one Block per
 * area; Row inserts a row with the block's defaults, and the RowRef it returns changes that row in
 * place through chained setters. AllTags runs Build once, on first use, and the table is constant
 * afterwards. FindTag and FindTagByVariable therefore return pointers into it that callers may
 * keep, and the key lists that rows point at are stored to last just as long.
 */
#include "internal/server/service/audit/tags.h"

#include <memory>

namespace server::service::audit {

namespace {

// One block of rows: an area of the web API whose rows share their words,
// resolver and query keys.
class Block {
 public:
  // The two key lists are stored once through Keep, and every row of the block shares the
  // resulting pointers. The texts are copied into each row.
  Block(std::map<Tag, TagDetail>& table, std::string event, std::string object_type, const DbOp* resolver,
        std::vector<std::string> query_id, std::vector<std::string> query_real_id)
      : table_(table),
        event_(std::move(event)),
        object_type_(std::move(object_type)),
        resolver_(resolver),
        query_id_(Keep(std::move(query_id))),
        query_real_id_(Keep(std::move(query_real_id))) {}

  // A row with the block's values; the setters give what differs.
  class RowRef {
   public:
    // Refers to the element inside the map. A std::map does not move its elements on later
    // inserts, so the reference holds while the chain of setters runs.
    explicit RowRef(TagDetail& d) : d_(d) {}
    // Null is allowed and takes the block's resolver away, as the rows for TagRestoreContainer and
    // TagListAllIpc do.
    RowRef& Resolver(const DbOp* r) { return Set(d_.Resolver, r); }
    RowRef& Event(std::string e) { return Set(d_.EventType, std::move(e)); }
    RowRef& ObjectType(std::string o) { return Set(d_.ObjectType, std::move(o)); }
    // A fixed object name, used by views that show a list and so have no single object to name.
    // OneRecord::Start prefers it over the name found in the request.
    RowRef& Object(std::string o) { return Set(d_.Object, std::move(o)); }
    RowRef& NameKey(std::string k) { return Set(d_.NameKey, std::move(k)); }
    // Names the request key that holds the node's id; only the node IPC rows set it.
    RowRef& NodeIDKey(std::string k) { return Set(d_.NodeIDKey, std::move(k)); }
    // Names the request key that holds the id of the sub-object, such as "file_id" for a key file
    // of a node.
    RowRef& RealIDKey(std::string k) { return Set(d_.RealIDKey, std::move(k)); }
    // Each pair is a key of the request and the label that stands for it in the description:
    // {"cidr", "子网"} shows the value of "cidr" under "子网".
    RowRef& RequestKeys(KeyLabels k) { return Set(d_.EventDescRequestExtraKey, std::move(k)); }
    // Like RequestKeys, but the left side is a field name of the stored row, such as "Name".
    RowRef& RowKeys(KeyLabels k) { return Set(d_.EventDescDBExtraKey, std::move(k)); }
    RowRef& Writes(KeyLabels k) { return Set(d_.Writes, std::move(k)); }
    RowRef& HandlerKeepsRow() { return Set(d_.HandlerKeepsRow, true); }

   private:
    // Assigns one field and returns the RowRef, which is what makes the setters chain. Forwarding
    // moves strings and lists into the row instead of copying them.
    template <class F, class V>
    RowRef& Set(F& field, V&& v) {
      field = std::forward<V>(v);
      return *this;
    }
    TagDetail& d_;
  };

  // Fills a row from the block's defaults and inserts it. Description and operation have no
  // default, so each row has to pass them; anything else that differs is set afterwards through
  // the returned RowRef.
  RowRef Row(std::string_view variable, Tag tag, std::string desc, std::string operation) {
    TagDetail d;
    d.Variable = variable;
    d.tag = tag;
    d.EventType = event_;
    d.EventDesc = std::move(desc);
    d.OperationType = std::move(operation);
    d.ObjectType = object_type_;
    d.Resolver = resolver_;
    d.FieldToQueryID = query_id_;
    d.FieldToQueryRealID = query_real_id_;
    // emplace keeps an existing entry: for a tag listed before, the new values are dropped and the
    // RowRef edits the first row. List a tag in one block only.
    auto [it, fresh] = table_.emplace(tag, std::move(d));
    return RowRef(it->second);
  }

 private:
  // The key lists live as long as the table: rows point at them.
  static const std::vector<std::string>* Keep(std::vector<std::string> keys) {
    // Static, because the Block that passes a list in is gone at the end of its braces while the
    // rows stay. Each list has its own allocation, so its address holds when this vector grows.
    // The vector is constructed during Build, before the table is complete, and so is destroyed
    // after it.
    static std::vector<std::unique_ptr<std::vector<std::string>>> lists;
    lists.push_back(std::make_unique<std::vector<std::string>>(std::move(keys)));
    return lists.back().get();
  }

  // Refers to the map local to Build, so a Block must not outlive that call.
  std::map<Tag, TagDetail>& table_;
  std::string event_, object_type_;
  const DbOp* resolver_;
  const std::vector<std::string>* query_id_;
  const std::vector<std::string>* query_real_id_;
};

// Expects a Block named b in scope. The tag's identifier is passed twice, as text and as value:
// ROW(TagLogin, ...) becomes b.Row("TagLogin", TagLogin, ...). Renaming a tag thus changes the
// name that FindTagByVariable finds it by.
#define ROW(var, ...) b.Row(#var, var, __VA_ARGS__)

// Each pair of braces holds one Block named b, so defaults cannot leak into the next area. The
// order of blocks and rows does not matter for lookups, as the map sorts by tag.
std::map<Tag, TagDetail> Build() {
  std::map<Tag, TagDetail> t;
  {  // Users
    Block b(t, "用户", "用户", &userDbOp, {"name"}, {});
    ROW(TagLogin, "登录", "其他");
    ROW(TagCreateUser, "创建用户", "新增");
    ROW(TagDeleteUser, "删除用户", "删除");
    // The only row that declares its writes: the request key "desc" goes to the row field "Desc",
    // spelled as FieldName spells the column. If the handler comes to write another column, that
    // pair has to be added here.
    ROW(TagUpdateUserDesc, "更新用户描述", "修改").Writes({{"desc", "Desc"}}).HandlerKeepsRow();
    ROW(TagGetUser, "查看用户", "查看");
    ROW(TagLogout, "退出登录", "其他");
    ROW(TagUpdatePasswd, "修改密码", "修改");
    ROW(TagUpdateStatus, "解锁用户", "修改");
    // A list shows no single user, so the object gets a fixed name.
    ROW(TagListUser, "查看用户列表", "查看").Object("用户列表");
  }
  {  // Settings
    Block b(t, "配置文件修改", "配置文件", &settingsDbOp, {"name"}, {});
    ROW(TagUpdateAuditsCleanPolicy, "修改审计日志清理策略(单位: 月)", "修改");
    ROW(TagUpdateSetting, "修改配置", "修改");
  }
  {  // Nodes
    Block b(t, "节点", "节点", &nodeDbOp, {"name"}, {"name"});
    ROW(TagCreateNode, "创建节点", "新增");
    ROW(TagListNode, "查看节点列表", "查看").Object("节点列表");
    ROW(TagGetNode, "查看节点", "查看");
    ROW(TagUpdateNode, "更新节点", "修改");
    ROW(TagDeleteNode, "删除节点", "删除");
    // The list of backups belongs to a node and keeps the node resolver; only the shown object
    // name is that of the backups.
    ROW(TagListContainerBackup, "查看容器备份列表", "查看").Object("备份列表");
    // The node defaults do not fit a backup: the resolver is cleared, and event and object type
    // are replaced. "backup_name" is also the path parameter that BackupAudit reads.
    ROW(TagRestoreContainer, "恢复容器", "恢复")
        .Resolver(nullptr)
        .Event("容器")
        .ObjectType("容器备份")
        .NameKey("backup_name");
    // Only the resolver changes for key files; event and object type stay those of the node. A
    // file being created is described by its path from the request, and no sub-object id key is
    // set.
    ROW(TagCreateNodeKeyFile, "创建节点关键文件", "新增")
        .Resolver(&nodeFileDbOp)
        .RequestKeys({{"absolute_path", "absolute_path"}});
    ROW(TagDeleteNodeKeyFile, "删除节点关键文件", "删除").Resolver(&nodeFileDbOp).RealIDKey("file_id");
    ROW(TagUpdateNodeKeyFile, "更新节点关键文件", "修改").Resolver(&nodeFileDbOp).RealIDKey("file_id");
    ROW(TagListNodeKeyFile, "查看节点文件列表", "查看").Resolver(&nodeFileDbOp).Object("节点关键文件列表");
    ROW(TagGetNodeMaxContainers, "获取节点最大容器数", "查看");
    ROW(TagUpdateNodeMaxContainers, "更新节点最大容器数", "修改");
  }
  {  // Images
    // An image is looked up by name and version together, the same pair that ImageAudit takes from
    // the upload's headers.
    Block b(t, "仓库", "仓库", &imageDbOp, {"name", "version"}, {""});
    ROW(TagCreateImage, "上传镜像", "新增");
    ROW(TagGetImage, "查看镜像", "查看");
    ROW(TagListImage, "查看镜像列表", "查看").Object("镜像列表");
    ROW(TagUpdateImage, "更新镜像", "修改");
    ROW(TagDeleteImage, "删除镜像", "删除");
    ROW(TagDownloadImage, "下载镜像", "查看");
  }
  {  // Approvals
    // Uses the same two keys as the images but its own resolver, so a pending image is not looked
    // up through imageDbOp.
    Block b(t, "待审批", "待审批", &approveDbOp, {"name", "version"}, {});
    ROW(TagGetApprove, "查看待审批", "查看");
    ROW(TagListApprove, "查看待审批列表", "查看").Object("待审批列表");
    ROW(TagUpdateApprove, "更新待审批", "修改");
    ROW(TagDeleteApprove, "删除待审批", "删除");
    ROW(TagDownloadApprove, "下载待审批", "查看");
    ROW(TagAuditApprove, "审核待审批", "修改");
  }
  {  // Containers
    // The name goes with node_id here, so a container is identified within its node and not by its
    // name alone.
    Block b(t, "容器", "容器", &containerDbOp, {"name", "node_id"}, {});
    ROW(TagInstallContainer, "安装容器", "新增");
    ROW(TagUninstallContainer, "卸载容器", "删除");
    ROW(TagStartContainer, "启动容器", "运行");
    ROW(TagStopContainer, "停止容器", "停止");
    ROW(TagRestartContainer, "重启容器", "重启");
    ROW(TagUpgradeContainer, "升级容器", "更新");
    ROW(TagListContainer, "查看容器列表", "查看").Object("容器列表");
    ROW(TagBackupContainer, "备份容器", "备份");
    ROW(TagGetContainerTerminal, "获取容器终端", "查看");
    ROW(TagUpdateContainerIPC, "更新容器IPC", "修改");
    ROW(TagUpdateContainerSoftStop, "更新容器软停止", "修改");
    ROW(TagUpdateContainerGraphicalLaunch, "更新容器图形化启动", "修改");
    ROW(TagUpdateContainerLevel, "更新容器级别", "修改");
    ROW(TagUpdateContainerDescription, "更新容器描述", "修改");
    ROW(TagUpdateContainerQuota, "更新容器配额", "修改");
    ROW(TagGetContainerQuota, "查看容器配额", "查看");
    ROW(TagUpdateContainerAccessControl, "更新容器网络访问控制", "修改");
    // Variables and shared directories are sub-objects within this block, so each of their rows
    // has to switch the resolver itself. A new row that leaves it out falls back to containerDbOp.
    ROW(TagCreateContainerEnv, "创建容器环境变量", "新增").Resolver(&containerEnvDbOp).RequestKeys({{"key", "key"}});
    ROW(TagDeleteContainerEnv, "删除容器环境变量", "删除").Resolver(&containerEnvDbOp).RealIDKey("env_id");
    ROW(TagListContainerEnv, "查看容器环境变量", "查看").Resolver(&containerEnvDbOp).Object("容器环境变量列表");
    ROW(TagUpdateContainerEnv, "更新容器环境变量", "修改").Resolver(&containerEnvDbOp).RealIDKey("env_id");
    ROW(TagCreateContainerSharedDirectory, "创建容器共享目录", "新增")
        .Resolver(&containerShariDirDbOp)
        .RequestKeys({{"source", "源目录"}});
    ROW(TagDeleteContainerSharedDirectory, "删除容器共享目录", "删除")
        .Resolver(&containerShariDirDbOp)
        .RealIDKey("shared_directory_id");
    ROW(TagListContainerSharedDirectory, "查看容器共享目录", "查看")
        .Resolver(&containerShariDirDbOp)
        .Object("容器共享目录列表");
    ROW(TagUpdateContainerSharedDirectory, "更新容器共享目录", "修改")
        .Resolver(&containerShariDirDbOp)
        .RealIDKey("shared_directory_id");
    ROW(TagApplyTemplateToContainer, "应用模板到容器", "修改");
    ROW(TagCreateContainerWithTemplage, "从模板创建容器", "新增");
  }
  {  // Container volumes
    // Volumes have a block of their own, with the resolver as its default. The event says
    // container storage, while the object type remains the container.
    Block b(t, "容器存储", "容器", &containerVolumeDbOp, {"name", "node_id"}, {});
    ROW(TagCreateContainerVolume, "创建容器存储", "新增")
        .RequestKeys({{"volume_name", "Name"}, {"size", "Size"}, {"endpoint", "Endpoint"}});
    // The only row with RowKeys: the volume is picked by volume_id, and its name for the
    // description comes from the field "Name" of the stored row.
    ROW(TagUpdateContainerVolume, "更新容器存储", "修改").RealIDKey("volume_id").RowKeys({{"Name", "Name"}});
    ROW(TagDeleteContainerVolume, "删除容器存储", "删除").RealIDKey("volume_id");
    ROW(TagListContainerVolume, "查看容器存储列表", "查看").Object("容器存储列表");
    ROW(TagGetContainerVolume, "查看容器存储", "查看").RealIDKey("volume_id");
  }
  {  // Monitoring views
    // No resolver and no query keys: no object of these views is found through a DbOp.
    Block b(t, "容器", "监控信息", nullptr, {}, {});
    // The one view here that is about a node, so it replaces the block's container event.
    ROW(TagGetSystemMetrics, "查看节点监控", "查看").Event("节点");
    ROW(TagGetContainerMetrics, "查看容器监控", "查看");
    ROW(TagGetContainerProcess, "查看容器进程监控", "查看");
    ROW(TagGetContainerVolumes, "查看容器挂载信息", "查看");
  }
  {  // Node IPC baselines
    // Two ids meet in these requests: "id" is the node's and "ipc_id" the baseline's. Both query
    // lists are empty, so the rows depend on these keys being set one by one.
    Block b(t, "节点", "节点", &nodeIpcDbOp, {}, {});
    ROW(TagCreateIpc, "创建节点IPC基准", "新增").NodeIDKey("id").RequestKeys({{"ipc_name", "基准名"}});
    ROW(TagDeleteIpc, "删除节点IPC基准", "删除").NodeIDKey("id").RealIDKey("ipc_id");
    ROW(TagListIpc, "查看节点IPC列表", "查看").NodeIDKey("id");
  }
  {  // Command-line container operations
    // The lookup key is the name alone, without the node_id that the other container blocks ask
    // for.
    Block b(t, "容器", "容器", &containerCliDbOp, {"name"}, {});
    ROW(TagCliRunContainer, "Cli启动容器", "运行");
    ROW(TagCliStopContainer, "Cli停止容器", "停止");
    ROW(TagCliRestartContainer, "Cli重启容器", "重启");
  }
  {  // Container key files
    // "file_id" appears twice on purpose: in the block's second key list for lookups by query, and
    // as RealIDKey on the rows that change or delete one file.
    Block b(t, "容器", "容器", &containerFileDbOp, {"name", "node_id"}, {"file_id"});
    ROW(TagCreateCriKeyFile, "创建容器关键文件", "新增").RequestKeys({{"absolute_path", "absolute_path"}});
    ROW(TagDeleteCriKeyFile, "删除容器关键文件", "删除").RealIDKey("file_id");
    ROW(TagUpdateCriKeyFile, "更新容器关键文件", "修改").RealIDKey("file_id");
    // Sets no fixed Object, unlike the node's file list, so the object's name is not overridden
    // here.
    ROW(TagListCriKeyFile, "查看容器文件列表", "查看");
  }
  {  // Container whitelisted processes
    Block b(t, "容器", "容器", &containerProcDbOp, {"name", "node_id"}, {"proc_id"});
    ROW(TagCreateCriWhiteProc, "创建容器白名单进程", "新增").RequestKeys({{"absolute_path", "absolute_path"}});
    ROW(TagDeleteCriWhiteProc, "删除容器白名单进程", "删除").RealIDKey("proc_id");
    ROW(TagUpdateCriWhiteProc, "更新容器白名单进程", "修改").RealIDKey("proc_id");
    ROW(TagListCriWhiteProc, "查看容器白名单进程列表", "查看");
  }
  {  // Container security modes
    // There are rows only for viewing and updating; creating or deleting a security mode has no
    // tag in this table.
    Block b(t, "容器", "容器", &containerSecModeDbOp, {"name", "node_id"}, {"mode_id"});
    ROW(TagGetCriSecurityMode, "查看容器安全模式配置", "查看");
    ROW(TagUpdateCriSecurityMode, "更新容器安全模式配置", "修改").RealIDKey("mode_id");
  }
  {  // Node network
    // Shares resolver and texts with the nodes block above but has empty key lists, so it cannot
    // simply be merged into that block.
    Block b(t, "节点", "节点", &nodeDbOp, {}, {});
    ROW(TagGetNodeNetwork, "获取节点网络", "查看");
  }
  {  // Node network whitelists
    // The id key is spelled "whitelistid", without an underscore, here and for containers, whereas
    // templates use "network_whitelist_id". The spelling has to match the request's key.
    Block b(t, "节点", "节点", &nodeNetworkWhiteListDbOp, {}, {});
    ROW(TagCreateNodeNetworkWhiteList, "创建节点网络访问白名单", "新增")
        .RequestKeys({{"cidr", "子网"}, {"protocol", "协议"}, {"port", "端口"}});
    ROW(TagGetNodeNetworkWhiteList, "获取节点网络访问白名单", "查看");
    ROW(TagUpdateNodeNetworkWhiteList, "更新节点网络白名单", "修改").RealIDKey("whitelistid");
    ROW(TagDeleteNodeNetworkWhiteList, "删除节点网络白名单", "删除").RealIDKey("whitelistid");
  }
  {  // Node network-process whitelists
    Block b(t, "节点", "节点", &nodeProcWhiteListDbOp, {}, {});
    ROW(TagGetNodeProcWhiteList, "查看节点网络进程白名单列表", "查看");
    // Switches the whitelist as a whole, so there is no entry id; the new state comes from the
    // request key "enable".
    ROW(TagUpdateNodeProcWhiteListStatus, "修改节点白名单启用状态", "修改").RequestKeys({{"enable", "是否开启"}});
    ROW(TagCreateNodeProcWhiteList, "创建节点网络进程白名单", "新增").RequestKeys({{"path", "路径"}});
    ROW(TagDeleteNodeProcWhiteList, "删除节点网络进程白名单", "删除").RealIDKey("process_whitelist_id");
    ROW(TagUpdateNodeProcWhiteList, "更新节点网络进程白名单", "修改").RealIDKey("process_whitelist_id");
    ROW(TagGetNodeProcWhiteListStatus, "查看节点网络进程白名单状态", "查看");
  }
  {  // Container network whitelists
    // The labels match those of the node's network whitelist, so the same rule reads alike in both
    // kinds of record.
    Block b(t, "容器", "容器", &containerNetworkWhiteListDbOp, {"name", "node_id"}, {});
    ROW(TagCreateContainerNetworkWhiteList, "创建容器网络白名单", "新增")
        .RequestKeys({{"cidr", "子网"}, {"protocol", "协议"}, {"port", "端口"}});
    ROW(TagUpdateContainerNetworkWhiteList, "更新容器网络白名单", "修改").RealIDKey("whitelistid");
    ROW(TagDeleteContainerNetworkWhiteList, "删除容器网络白名单", "删除").RealIDKey("whitelistid");
    ROW(TagListContainerNetworkWhiteList, "获取容器网络白名单列表", "查看");
  }
  {  // Container networks
    Block b(t, "容器", "容器", &containerNetworkDbOp, {"name", "node_id"}, {});
    // The labels are for display only; the left sides must stay the exact keys of the request. A
    // key added to the creation request needs its own pair to be labelled here.
    ROW(TagCreateContainerNetwork, "创建容器网络", "新增")
        .RequestKeys({{"name", "网络名称"},
                      {"ip", "IP地址"},
                      {"netmask", "子网掩码"},
                      {"gateway", "网关"},
                      {"mac", "MAC地址"},
                      {"status", "状态"}});
    ROW(TagUpdateContainerNetwork, "更新容器网络", "修改").RealIDKey("network_id");
    ROW(TagDeleteContainerNetwork, "删除容器网络", "删除").RealIDKey("network_id");
    ROW(TagListContainerNetworks, "获取容器网络列表", "查看");
  }
  {  // Container network-process whitelists
    // The program's path is "process_path" in these requests but "path" in the node's, and the id
    // keys differ as well. Check both when copying a row between the two blocks.
    Block b(t, "容器", "容器", &containerNetworkProcWhiteListDbOp, {"name", "node_id"}, {});
    ROW(TagGetContainerNetworkProcessWhitelist, "查看容器网络进程白名单列表", "查看");
    ROW(TagEnableNetworkProcessWhitelist, "修改容器白名单启用状态", "修改").RequestKeys({{"enable", "是否开启"}});
    ROW(TagCreateContainerNetworkProcessWhitelist, "创建容器网络进程白名单", "新增")
        .RequestKeys({{"process_path", "路径"}});
    ROW(TagDeleteContainerNetworkProcessWhitelist, "删除容器网络进程白名单", "删除")
        .RealIDKey("network_process_whitelist_id");
    ROW(TagUpdateContainerNetworkProcessWhitelist, "更新容器网络进程白名单", "修改")
        .RealIDKey("network_process_whitelist_id");
    ROW(TagGetNetworkProcessWhitelistEnable, "查看容器网络进程白名单状态", "查看");
  }
  {  // Templates
    // One block covers the template and all of its parts. Rows about the template itself keep
    // templateDbOp; rows about a part switch the resolver and, where they touch one entry, name
    // its id key.
    Block b(t, "模板", "模板", &templateDbOp, {}, {});
    ROW(TagListTemplates, "查看容器模板列表", "查看").Object("模板列表");
    // The name is taken from the request, which carries it both for a plain creation and for one
    // from a container.
    ROW(TagCreateTemplate, "创建容器模板", "新增").RequestKeys({{"name", "模板名"}});
    ROW(TagCreateTemplateFromContainer, "从容器创建模板", "新增").RequestKeys({{"name", "模板名"}});
    ROW(TagUpdateTemplate, "修改容器模板", "修改");
    ROW(TagDeleteTemplate, "删除容器模板", "删除");
    ROW(TagUpdateTemplateSoftStop, "修改模板软停止时间", "修改");
    ROW(TagUpdateTemplateGraphicalLaunch, "修改模板图形化启动", "修改");
    ROW(TagUpdateTemplateLevel, "修改模板容器安全等级", "修改");
    ROW(TagUpdateTemplateQuota, "修改模板配额", "修改");
    ROW(TagGetTemplateQuota, "获取模板配额", "查看");
    ROW(TagUpdateTemplateAccessControl, "修改模板访问控制", "修改");
    ROW(TagTemplateListEnv, "获取模板环境变量", "查看").Resolver(&templateEnvDbOp);
    // Creations of template parts set both an id key and request keys, whereas the container rows
    // that create a part set request keys only.
    ROW(TagTemplateCreateEnv, "创建模板环境变量", "新增")
        .Resolver(&templateEnvDbOp)
        .RealIDKey("env_id")
        .RequestKeys({{"key", "key"}, {"value", "value"}});
    ROW(TagTemplateUpdateEnv, "修改模板环境变量", "修改").Resolver(&templateEnvDbOp).RealIDKey("env_id");
    ROW(TagTemplateDeleteEnv, "删除模板环境变量", "删除").Resolver(&templateEnvDbOp).RealIDKey("env_id");
    ROW(TagTemplateListShareDirectory, "获取模板共享目录", "查看").Resolver(&templateShareDirDbOp);
    ROW(TagTemplateCreateShareDirectory, "创建模板共享目录", "新增")
        .Resolver(&templateShareDirDbOp)
        .RealIDKey("shared_directory_id")
        .RequestKeys({{"source", "source"}, {"target", "target"}, {"readonly", "readonly"}});
    ROW(TagTemplateUpdateShareDirectory, "修改模板共享目录", "修改")
        .Resolver(&templateShareDirDbOp)
        .RealIDKey("shared_directory_id");
    ROW(TagTemplateDeleteShareDirectory, "删除模板共享目录", "删除")
        .Resolver(&templateShareDirDbOp)
        .RealIDKey("shared_directory_id");
    // IPC is handled as a property of the template here, so the row keeps the block's resolver and
    // needs no id key.
    ROW(TagTemplateUpdateIPC, "修改模板IPC", "修改");
    ROW(TagExportTemplate, "导出模板", "导出");
    ROW(TagImportTemplate, "导入模板", "导入");
    // Lists "platform_network" where the container's network row lists "status"; the other five
    // keys are the same, but here each label equals its key.
    ROW(TagCreateTemplateNetwork, "创建模板网络", "新增")
        .Resolver(&templateNetworkDbOp)
        .RealIDKey("network_id")
        .RequestKeys({{"name", "name"},
                      {"ip", "ip"},
                      {"netmask", "netmask"},
                      {"gateway", "gateway"},
                      {"mac", "mac"},
                      {"platform_network", "platform_network"}});
    ROW(TagListTemplateNetwork, "获取模板网络", "查看").Resolver(&templateNetworkDbOp);
    ROW(TagDeleteTemplateNetwork, "删除模板网络", "删除").Resolver(&templateNetworkDbOp).RealIDKey("network_id");
    ROW(TagUpdateTemplateNetwork, "修改模板网络", "修改").Resolver(&templateNetworkDbOp).RealIDKey("network_id");
    // The id key is "key_file_id" for templates but "file_id" for nodes and containers. The two
    // protection settings are described along with the path.
    ROW(TagCreateTemplateKeyFile, "创建模板关键文件", "新增")
        .Resolver(&templateFileDbOp)
        .RealIDKey("key_file_id")
        .RequestKeys({{"absolute_path", "absolute_path"},
                      {"delete_protection", "delete_protection"},
                      {"modify_protection", "modify_protection"}});
    ROW(TagListTemplateKeyFile, "获取模板关键文件", "查看").Resolver(&templateFileDbOp);
    ROW(TagDeleteTemplateKeyFile, "删除模板关键文件", "删除").Resolver(&templateFileDbOp).RealIDKey("key_file_id");
    ROW(TagUpdateTemplateKeyFile, "修改模板关键文件", "修改").Resolver(&templateFileDbOp).RealIDKey("key_file_id");
    // The id key is "process_id" here and "proc_id" for containers.
    ROW(TagCreateTemplateWhiteProc, "创建模板白名单进程", "新增")
        .Resolver(&templateWhiteProcDbOp)
        .RealIDKey("process_id")
        .RequestKeys({{"absolute_path", "absolute_path"}});
    ROW(TagListTemplateWhiteProc, "获取模板白名单进程", "查看").Resolver(&templateWhiteProcDbOp);
    ROW(TagDeleteTemplateWhiteProc, "删除模板白名单进程", "删除")
        .Resolver(&templateWhiteProcDbOp)
        .RealIDKey("process_id");
    ROW(TagUpdateTemplateWhiteProc, "修改模板白名单进程", "修改")
        .Resolver(&templateWhiteProcDbOp)
        .RealIDKey("process_id");
    // The mode rows from here on read or change a setting of the template and not an entry of a
    // list, so none of them switches the resolver or names a sub-object.
    ROW(TagUpdateTemplateDebugMode, "修改模板调试模式", "修改");
    ROW(TagGetTemplateDebugMode, "获取模板调试模式", "查看");
    ROW(TagUpdateTemplateWhiteProcMode, "修改模板白名单进程模式", "修改");
    ROW(TagGetTemplateWhiteProcMode, "获取模板白名单进程模式", "查看");
    ROW(TagUpdateTemplateKeyFileMode, "修改模板关键文件模式", "修改");
    ROW(TagGetTemplateKeyFileMode, "获取模板关键文件模式", "查看");
    ROW(TagUpdateTemplateNetworkProcessWhiteListMode, "修改模板网络进程白名单模式", "修改");
    ROW(TagGetTemplateNetworkProcessWhiteListMode, "获取模板网络进程白名单模式", "查看");
    ROW(TagCreateTemplateNetworkWhiteList, "创建模板网络白名单", "新增")
        .Resolver(&templateNetworkWhiteListDbOp)
        .RealIDKey("network_whitelist_id")
        .RequestKeys({{"cidr", "cidr"}, {"port", "port"}, {"protocol", "protocol"}});
    ROW(TagListTemplateNetworkWhiteList, "获取模板网络白名单", "查看").Resolver(&templateNetworkWhiteListDbOp);
    ROW(TagDeleteTemplateNetworkWhiteList, "删除模板网络白名单", "删除")
        .Resolver(&templateNetworkWhiteListDbOp)
        .RealIDKey("network_whitelist_id");
    ROW(TagUpdateTemplateNetworkWhiteList, "修改模板网络白名单", "修改")
        .Resolver(&templateNetworkWhiteListDbOp)
        .RealIDKey("network_whitelist_id");
    // Has its own resolver, apart from the network whitelist above: entries here are programs
    // given by path, not subnets with port and protocol.
    ROW(TagCreateTemplateNetworkProcessWhiteList, "创建模板网络进程白名单", "新增")
        .Resolver(&templateNetworkProcessWhiteListDbOp)
        .RealIDKey("network_process_whitelist_id")
        .RequestKeys({{"process_path", "process_path"}});
    ROW(TagListTemplateNetworkProcessWhiteList, "获取模板网络进程白名单", "查看")
        .Resolver(&templateNetworkProcessWhiteListDbOp);
    ROW(TagDeleteTemplateNetworkProcessWhiteList, "删除模板网络进程白名单", "删除")
        .Resolver(&templateNetworkProcessWhiteListDbOp)
        .RealIDKey("network_process_whitelist_id");
    ROW(TagUpdateTemplateNetworkProcessWhiteList, "修改模板网络进程白名单", "修改")
        .Resolver(&templateNetworkProcessWhiteListDbOp)
        .RealIDKey("network_process_whitelist_id");
    // The volume's name is sent as "name" for templates but as "volume_name" for containers.
    ROW(TagCreateTemplateVolume, "创建模板存储", "新增")
        .Resolver(&templateVolumeDbOp)
        .RealIDKey("volume_id")
        .RequestKeys({{"name", "name"}, {"desc", "desc"}, {"size", "size"}, {"endpoint", "endpoint"}});
    ROW(TagListTemplateVolume, "获取模板存储", "查看").Resolver(&templateVolumeDbOp);
    ROW(TagDeleteTemplateVolume, "删除模板存储", "删除").Resolver(&templateVolumeDbOp).RealIDKey("volume_id");
    ROW(TagUpdateTemplateVolume, "修改模板存储", "修改").Resolver(&templateVolumeDbOp).RealIDKey("volume_id");
    ROW(TagUpdateTemplateHa, "修改模板HA", "修改");
    ROW(TagGetTemplateHa, "获取模板HA", "查看");
    // Covers IPC entries of no particular template, so the block's resolver is cleared and the
    // object's name is fixed.
    ROW(TagListAllIpc, "获取所有IPC", "查看").Resolver(nullptr).Object("IPC列表");
  }
  {  // Audit log
    // Reading the audit log is itself audited. There is no object to resolve, so the fixed name
    // stands in for it.
    Block b(t, "日志", "日志", nullptr, {}, {});
    ROW(TagAuditLogList, "获取审计日志列表", "查看").Object("日志列表");
  }
  return t;
}

#undef ROW

}  // namespace

// The local static is built on the first call, once even if several threads arrive together.
// Nothing changes the table later, so readers need no lock.
const std::map<Tag, TagDetail>& AllTags() {
  static const std::map<Tag, TagDetail> table = Build();
  return table;
}

// Gives null for a tag without a row, which GetAuditLogInfo turns into an error. A pointer
// returned stays valid, as the table is never changed.
const TagDetail* FindTag(Tag tag) {
  const auto& all = AllTags();
  auto it = all.find(tag);
  return it == all.end() ? nullptr : &it->second;
}

// Finds a row by its tag's identifier as text, such as "TagLogin", or gives null. The index is
// built once on first use; it goes through AllTags, so the table is complete before it is indexed.
const TagDetail* FindTagByVariable(std::string_view variable) {
  static const std::map<std::string_view, const TagDetail*> by_variable = [] {
    std::map<std::string_view, const TagDetail*> m;
    // d is bound by reference to the element in the table, so the stored address is that of the
    // lasting row and not of a loop copy.
    for (const auto& [tag, d] : AllTags()) m.emplace(d.Variable, &d);
    return m;
  }();
  auto it = by_variable.find(variable);
  return it == by_variable.end() ? nullptr : it->second;
}

}  // namespace server::service::audit
