// The schema is wire format: names, numbers, types and order are checked
// against what the peers speak, and every message survives the wire.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "pkg/proto/container_volume/container_volume.pb.h"
#include "pkg/proto/node_network_whitelist/node_network_whitelist.pb.h"
#include "pkg/proto/prototest/prototest.h"

namespace proto {
namespace {

namespace pb = google::protobuf;

// Looks in the pool of generated code linked into the test, not on disk. The name must be the one
// the schema was compiled under, and an unknown name gives nullptr.
const pb::FileDescriptor* File(const std::string& name) {
  return pb::DescriptorPool::generated_pool()->FindFileByName(name);
}

// "string", "repeated uint64", "node.NodeKeyFile", "map<string, double>".
std::string TypeOf(const pb::FieldDescriptor* f) {
  // Maps must be tested first: protobuf also reports a map field as a repeated message, so
  // export.SysStats.Temperatures would otherwise come out as a repeated entry type instead of
  // "map<string, double>".
  if (f->is_map()) {
    // The key and value are fields of the generated entry message and are neither maps nor
    // repeated, so the recursion goes one level deep.
    return "map<" + TypeOf(f->message_type()->map_key()) + ", " + TypeOf(f->message_type()->map_value()) + ">";
  }
  // type_name() says just "message" or "enum" for these two kinds, so the full name is needed to
  // tell one type from another. Scalars use the schema keyword, such as "uint32".
  std::string base = f->type() == pb::FieldDescriptor::TYPE_MESSAGE ? f->message_type()->full_name()
                     : f->type() == pb::FieldDescriptor::TYPE_ENUM  ? f->enum_type()->full_name()
                                                                    : f->type_name();
  return f->is_repeated() ? "repeated " + base : base;
}

// The counts are written by hand, so adding or removing a call, message or enum fails until both
// the row and the totals below are updated.
TEST(SchemaTest, FilesServicesAndCounts) {
  const struct {
    const char* file;
    const char* package;
    const char* service;
    int calls, messages, enums;
  } cases[] = {
      {"node.proto", "node", "node.Node", 5, 6, 0},
      {"network.proto", "network", "network.Network", 1, 6, 0},
      {"container_volume.proto", "container_volume", "container_volume.ContainerVolume", 7, 15, 1},
      {"export.proto", "export", "export.Export", 3, 22, 0},
      {"docker.proto", "docker", "docker.Docker", 18, 32, 0},
      {"node_network_whitelist.proto", "node_network_whitelist", "node_network_whitelist.NodeNetworkWhitelist", 26, 65,
       2},
  };
  // Summed from the descriptors rather than from the table, so the totals at the end are a second
  // check on the loaded schema.
  int calls = 0, messages = 0, enums = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const pb::FileDescriptor* file = File(c.file);
    // An ASSERT, since file is dereferenced from here on. It leaves the whole test, so later files
    // and the totals go unchecked after a failure.
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->package(), c.package);
    // Other tests here rest on proto3 rules: zero scalars are not sent, enums are open, and
    // repeated scalars and enums are packed by default.
    EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
    // No schema file imports another, so each one's message and enum types must come from that
    // file itself.
    EXPECT_EQ(file->dependency_count(), 0);
    // Guards service(0) below, which is valid only when the file has a service.
    ASSERT_EQ(file->service_count(), 1);
    EXPECT_EQ(file->service(0)->full_name(), c.service);
    EXPECT_EQ(file->service(0)->method_count(), c.calls);
    EXPECT_EQ(file->message_type_count(), c.messages);
    EXPECT_EQ(file->enum_type_count(), c.enums);
    // Each call must be unary. A streaming call would also be out of reach of prototest::Call,
    // which sends one request and takes one response.
    for (int m = 0; m < file->service(0)->method_count(); ++m) {
      EXPECT_FALSE(file->service(0)->method(m)->client_streaming());
      EXPECT_FALSE(file->service(0)->method(m)->server_streaming());
    }
    calls += file->service(0)->method_count();
    messages += file->message_type_count();
    enums += file->enum_type_count();
  }
  EXPECT_EQ(calls, 60);
  EXPECT_EQ(messages, 146);
  EXPECT_EQ(enums, 3);
  // Map entries do not upset this comparison: AllMessages leaves them out, and protobuf nests them
  // inside their message, where message_type_count does not look. The helper must therefore find
  // exactly the 146 messages summed above.
  EXPECT_EQ(prototest::AllMessages().size(), 146u);
}

// Fixes the name, request and reply of each call. A reply type may be shared, as
// DockerBaseResponse is by several docker calls, so the types cannot be derived from the call's
// name.
TEST(SchemaTest, CallsInServiceOrderWithTheirMessages) {
  const struct {
    const char* service;
    // Some long entries are two adjacent literals that the compiler joins into one string. A comma
    // missing between two entries would likewise merge them into one, so check the commas when
    // adding a call.
    std::vector<std::string> calls;  // "Call(Request)Reply"
  } cases[] = {
      {"node.Node",
       {"Ping(Request)Response", "AddNodeKeyFile(NodeKeyFileRequest)NodeBaseResponse",
        "UpdateNodeKeyFile(NodeKeyFileRequest)NodeBaseResponse",
        "DeleteNodeKeyFile(NodeKeyFileRequest)NodeBaseResponse",
        "VerifyContainers(VerifyCrisRequest)NodeBaseResponse"}},
      {"network.Network", {"GetNetworkInfo(Empty)NetworkInfoResponse"}},
      {"container_volume.ContainerVolume",
       {"AddContainerVolume(AddContainerVolumeRequest)AddContainerVolumeResponse",
        "RemoveContainerAllVolume(RemoveContainerAllVolumeRequest)RemoveContainerAllVolumeResponse",
        "DeleteContainerVolume(DeleteContainerVolumeRequest)DeleteContainerVolumeResponse",
        "GetContainerVolume(GetContainerVolumeRequest)GetContainerVolumeResponse",
        "ListContainerVolume(ListContainerVolumeRequest)ListContainerVolumeResponse",
        "ResizeContainerVolume(ResizeContainerVolumeRequest)ResizeContainerVolumeResponse",
        "CheckContainerVolume(CheckContainerVolumeRequest)CheckContainerVolumeResponse"}},
      {"export.Export",
       {"GetNodeMetrics(GetNodeMetricsReq)GetNodeMetricsRes",
        "GetContainerMetrics(GetContainerMetricsReq)GetContainerMetricsRes",
        "GetContainerProcess(ProcessDetailReq)ProcessDetailRes"}},
      {"docker.Docker",
       {"Install(InstallRequest)InstallResponse", "ListContainer(EmptyRequest)ListContainerResponse",
        "RunContainer(RunContainerRequest)RunContainerResponse",
        "StopContainer(StopContainerRequest)StopContainerResponse", "Uninstall(UninstallRequest)UnInstallResponse",
        "GetImageRepoDigest(RepoDigestRequest)RepoDigestResponse",
        "BackupContainer(BackupOrRestoreContainerRequest)BackupOrRestoreContainerResponse",
        "RestoreContainer(BackupOrRestoreContainerRequest)BackupOrRestoreContainerResponse",
        "ListBackup(ListBackupRequest)ListBackupResponse", "GetBackupConf(GetBackupConfRequest)GetBackupConfResponse",
        "SetCriSecMode(CriSecModeRequest)DockerBaseResponse", "SetCriProcSecMode(CriSecModeRequest)DockerBaseResponse",
        "SetCriFileSecMode(CriSecModeRequest)DockerBaseResponse",
        "CreateContainerKeyFile(CreateContainerKeyFileRequest)DockerBaseResponse",
        "DeleteContainerKeyFile(DeleteContainerKeyFileRequest)DockerBaseResponse",
        "CreateContainerProc(CreateContainerProcRequest)DockerBaseResponse",
        "DeleteContainerProc(DeleteContainerProcRequest)DockerBaseResponse",
        "SetCriSecBlackList(CriSecBlackListRequest)DockerBaseResponse"}},
      {"node_network_whitelist.NodeNetworkWhitelist",
       {"AddNodeNetworkRule(AddNodeNetworkRuleRequest)AddNodeNetworkRuleResponse",
        "ListNodeNetworkRules(ListNodeNetworkRulesRequest)ListNodeNetworkRulesResponse",
        "UpdateNodeNetworkRule(UpdateNodeNetworkRuleRequest)UpdateNodeNetworkRuleResponse",
        "DeleteNodeNetworkRule(DeleteNodeNetworkRuleRequest)DeleteNodeNetworkRuleResponse",
        "GetNodeNetworkBridges(GetNodeNetworkBridgesRequest)GetNodeNetworkBridgesResponse",
        "AddContainerNetworkRule(AddContainerNetworkRuleRequest)AddContainerNetworkRuleResponse",
        "ListContainerNetworkRules(ListContainerNetworkRulesRequest)ListContainerNetworkRulesResponse",
        "UpdateContainerNetworkRule(UpdateContainerNetworkRuleRequest)UpdateContainerNetworkRuleResponse",
        "DeleteContainerNetworkRule(DeleteContainerNetworkRuleRequest)DeleteContainerNetworkRuleResponse",
        "AddNodeNetworkProcessRule(AddNodeNetworkProcessRuleRequest)AddNodeNetworkProcessRuleResponse",
        "DeleteNodeNetworkProcessRule(DeleteNodeNetworkProcessRuleRequest)DeleteNodeNetworkProcessRuleResponse",
        "UpdateNodeNetworkProcessRule(UpdateNodeNetworkProcessRuleRequest)UpdateNodeNetworkProcessRuleResponse",
        "ListNodeNetworkProcessRules(ListNodeNetworkProcessRulesRequest)ListNodeNetworkProcessRulesResponse",
        "EnableNodeNetworkProcessWhitelist(EnableNodeNetworkProcessWhitelistRequest)"
        "EnableNodeNetworkProcessWhitelistResponse",
        "GetNodeNetworkProcessWhitelistStatus(GetNodeNetworkProcessWhitelistStatusRequest)"
        "GetNodeNetworkProcessWhitelistStatusResponse",
        "AddContainerNetworkProcessRule(AddContainerNetworkProcessRuleRequest)AddContainerNetworkProcessRuleResponse",
        "DeleteContainerNetworkProcessRule(DeleteContainerNetworkProcessRuleRequest)"
        "DeleteContainerNetworkProcessRuleResponse",
        "UpdateContainerNetworkProcessRule(UpdateContainerNetworkProcessRuleRequest)"
        "UpdateContainerNetworkProcessRuleResponse",
        "ListContainerNetworkProcessRules(ListContainerNetworkProcessRulesRequest)"
        "ListContainerNetworkProcessRulesResponse",
        "EnableContainerNetworkProcessWhitelist(EnableContainerNetworkProcessWhitelistRequest)"
        "EnableContainerNetworkProcessWhitelistResponse",
        "GetContainerNetworkProcessWhitelistStatus(GetContainerNetworkProcessWhitelistStatusRequest)"
        "GetContainerNetworkProcessWhitelistStatusResponse",
        "RealCreateContainerNetwork(RealCreateContainerNetworkRequest)RealCreateContainerNetworkResponse",
        "RealDeleteContainerNetwork(RealDeleteContainerNetworkRequest)RealDeleteContainerNetworkResponse",
        "EnableContainerNetworkAccess(EnableContainerNetworkAccessRequest)EnableContainerNetworkAccessResponse",
        "SetRateLimit(RateLimitRequest)QoSResponse",
        "ClearRateLimit(ClearRateLimitRequest)QoSResponse"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    const pb::ServiceDescriptor* svc = pb::DescriptorPool::generated_pool()->FindServiceByName(c.service);
    // The lookup takes the full name with its package, such as "docker.Docker", and gives nullptr
    // when there is no such service. The ASSERT keeps the loop below from using it.
    ASSERT_NE(svc, nullptr);
    std::vector<std::string> got;
    for (int m = 0; m < svc->method_count(); ++m) {
      const pb::MethodDescriptor* method = svc->method(m);
      // Gives, for example, "Ping(Request)Response". Package names are left out, which loses
      // nothing while the files have no imports, as FilesServicesAndCounts checks.
      got.push_back(std::string(method->name()) + "(" + std::string(method->input_type()->name()) + ")" +
                    std::string(method->output_type()->name()));
    }
    // The vectors are compared element by element, so a call that is moved within its service
    // fails here even if its name and types stay the same.
    EXPECT_EQ(got, c.calls);
  }
}

// A sample of the fields, not the full schema: a field that is not listed here can change without
// failing this test.
TEST(SchemaTest, FieldSpotChecks) {
  const struct {
    const char* message;
    // The number is what identifies a field in the binary form, so the lookup goes by number and
    // the name is compared afterwards. A renumbered field shows up as a missing field or as a
    // wrong name.
    int number;
    const char* name;
    // The JSON name drops underscores and capitalises the letter after each, so disk_total becomes
    // diskTotal. Nothing else changes: MaxDiskReadPs, sessionID and IP stay as they are. That is
    // why container_ip in one message and containerIP in another give different JSON keys,
    // containerIp and containerIP.
    const char* json;
    // Written in the form TypeOf produces: "repeated " comes first, and messages and enums carry
    // their package.
    const char* type;
  } cases[] = {
      {"node.NodeKeyFile", 1, "id", "id", "uint32"},
      {"node.NodeKeyFile", 2, "absolute_path", "absolutePath", "string"},
      {"node.NodeKeyFileRequest", 2, "file", "file", "node.NodeKeyFile"},
      {"node.VerifyCrisRequest", 2, "valid_container_names", "validContainerNames", "repeated string"},
      {"network.NetworkInfoResponse", 3, "ovs_bridges", "ovsBridges", "repeated network.OVSBridge"},
      {"network.OVSBridge", 1, "gateway", "gateway", "string"},
      {"network.OVSBridge", 6, "status", "status", "string"},
      {"network.ContainerInterface", 7, "bridge", "bridge", "string"},
      {"container_volume.Volume", 4, "size_mb", "sizeMb", "int64"},
      {"container_volume.Volume", 5, "status", "status", "container_volume.ContainerVolumeStatus"},
      {"container_volume.AddContainerVolumeRequest", 4, "device_path", "devicePath", "string"},
      {"container_volume.CheckContainerVolumeRequest", 2, "volume_name", "volumeName", "string"},
      {"container_volume.ListContainerVolumeResponse", 1, "volumes", "volumes", "repeated container_volume.Volume"},
      {"export.SysStats", 14, "MaxDiskReadPs", "MaxDiskReadPs", "double"},
      {"export.SysStats", 19, "Temperatures", "Temperatures", "map<string, double>"},
      {"export.SysStats", 24, "DockerVolumes", "DockerVolumes", "repeated export.DockerVolumeInfo"},
      {"export.FsStats", 10, "MaxDiskReadPS", "MaxDiskReadPS", "double"},
      {"export.Info", 6, "Uptime", "Uptime", "uint64"},
      {"export.GetNodeMetricsRes", 1, "IP", "IP", "string"},
      {"export.ApiStats", 1, "Networks", "Networks", "map<string, export.NetworkStats>"},
      {"export.ContainerStats", 1, "IDSort", "IDSort", "string"},
      {"export.ContainerStats", 11, "DiskWired", "DiskWired", "double"},
      {"export.ContainerStats", 14, "PrevCpu", "PrevCpu", "repeated uint64"},
      {"export.ContainerStats", 17, "PrevDisk", "PrevDisk", "export.PrevDiskStats"},
      {"export.PrevDiskStats", 3, "read_io", "readIo", "uint64"},
      {"export.DockerVolumeInfo", 2, "disk_total", "diskTotal", "double"},
      {"export.ProcessDetailReq", 1, "sessionID", "sessionID", "string"},
      {"export.ProcessDetailReq", 2, "ContainerName", "ContainerName", "string"},
      {"export.ProcessDetail", 3, "common", "common", "string"},
      {"export.ProcessDetail", 6, "disk_read", "diskRead", "double"},
      {"export.ProcessDetail", 8, "children", "children", "repeated export.ProcessDetail"},
      {"docker.Container", 1, "ID", "ID", "string"},
      {"docker.Container", 2, "Name", "Name", "string"},
      {"docker.Container", 3, "status", "status", "string"},
      {"docker.RunContainerRequest", 18, "shared_directory", "sharedDirectory", "repeated docker.SharedDirectory"},
      {"docker.RunContainerRequest", 19, "storage_options", "storageOptions", "int64"},
      {"docker.RunContainerRequest", 23, "volume", "volume", "repeated string"},
      {"docker.RunContainerRequest", 28, "restart_policy_mode", "restartPolicyMode", "string"},
      {"docker.BackupOrRestoreContainerRequest", 6, "image", "image", "docker.Image"},
      {"docker.BackupOrRestoreContainerRequest", 9, "container_uuid", "containerUuid", "string"},
      {"docker.CriSecModeRequest", 2, "cri_switch", "criSwitch", "int32"},
      {"docker.UnInstallResponse", 1, "error", "error", "string"},
      {"docker.DockerMergeDirResponse", 1, "merge_dir", "mergeDir", "string"},
      {"node_network_whitelist.NodeNetworkWhitelistRule", 3, "port", "port", "uint32"},
      {"node_network_whitelist.NodeNetworkWhitelistRule", 4, "protocols", "protocols",
       "repeated node_network_whitelist.Protocol"},
      {"node_network_whitelist.AddContainerNetworkRuleRequest", 2, "container_ip", "containerIp", "string"},
      {"node_network_whitelist.UpdateContainerNetworkRuleRequest", 3, "containerIP", "containerIP", "string"},
      {"node_network_whitelist.DeleteContainerNetworkRuleRequest", 2, "containerIP", "containerIP", "string"},
      {"node_network_whitelist.EnableContainerNetworkAccessRequest", 3, "container_ip", "containerIp", "string"},
      {"node_network_whitelist.RealCreateContainerNetworkRequest", 3, "template_level", "templateLevel", "int32"},
      {"node_network_whitelist.NetworkInterface", 9, "bridge_container_ips", "bridgeContainerIps", "repeated string"},
      {"node_network_whitelist.EgressLimit", 1, "rate_bps", "rateBps", "uint64"},
      {"node_network_whitelist.QoSEntry", 5, "direction", "direction", "node_network_whitelist.RateLimitDirection"},
      {"node_network_whitelist.DeleteContainerNetworkProcessRuleRequest", 1, "process_path", "processPath", "string"},
      {"node_network_whitelist.DeleteContainerNetworkProcessRuleRequest", 2, "container_id", "containerId", "string"},
      {"node_network_whitelist.GetNodeNetworkProcessWhitelistStatusResponse", 3, "status_details", "statusDetails",
       "string"},
  };
  for (const auto& c : cases) {
    // Shows as, for example, "node.NodeKeyFile #2", which tells the rows apart in a failure from
    // the shared checks below.
    SCOPED_TRACE(std::string(c.message) + " #" + std::to_string(c.number));
    const pb::Descriptor* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(c.message);
    ASSERT_NE(d, nullptr);
    const pb::FieldDescriptor* f = d->FindFieldByNumber(c.number);
    // nullptr means the message has no field of that number. The ASSERT stops the test before f is
    // used.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->name(), c.name);
    EXPECT_EQ(f->json_name(), c.json);
    EXPECT_EQ(TypeOf(f), c.type);
    EXPECT_FALSE(f->has_presence() && f->type() != pb::FieldDescriptor::TYPE_MESSAGE && !f->containing_oneof())
        << "no scalar field tracks presence";
  }
}

TEST(SchemaTest, EnumsOneofsAndPackedLists) {
  const struct {
    const char* name;
    // The position is the number: in Protocol, TCP is 0, UDP is 1 and ICMP is 2. An enum with gaps
    // or with a first number other than 0 cannot be described by this table.
    std::vector<std::string> values;  // by number from 0
  } enums[] = {
      {"node_network_whitelist.Protocol", {"TCP", "UDP", "ICMP"}},
      {"node_network_whitelist.RateLimitDirection", {"DIRECTION_UNSPECIFIED", "EGRESS", "INGRESS"}},
      {"container_volume.ContainerVolumeStatus", {"UNKNOWN", "INUSED", "AVALIABLE"}},
  };
  for (const auto& e : enums) {
    const pb::EnumDescriptor* d = pb::DescriptorPool::generated_pool()->FindEnumTypeByName(e.name);
    ASSERT_NE(d, nullptr) << e.name;
    // The sizes must agree before the loop, which uses n both as a number in the enum and as an
    // index into e.values.
    ASSERT_EQ(d->value_count(), static_cast<int>(e.values.size())) << e.name;
    // Looked up by number, not by place in the schema, so swapping the numbers of two values fails
    // even if their lines stay in order. The names are compared letter for letter as the schema
    // spells them.
    for (int n = 0; n < d->value_count(); ++n) EXPECT_EQ(d->FindValueByNumber(n)->name(), e.values[n]);
  }

  const struct {
    const char* message;
    const char* oneof;
    std::vector<std::string> members;
  } oneofs[] = {
      {"node_network_whitelist.NetworkAddress", "address", {"ip", "cidr"}},
      {"node_network_whitelist.RateLimitRequest", "limit", {"egress", "ingress"}},
  };
  // The rows in oneofs show that the expected oneofs exist. This set shows the reverse, that no
  // further message has one.
  std::set<std::string> with_oneof;
  for (const pb::Descriptor* d : prototest::AllMessages()) {
    // The real count leaves out the one-member oneofs that protobuf makes up for proto3 optional
    // fields, so these would not put a message in the set.
    if (d->real_oneof_decl_count() > 0) with_oneof.insert(d->full_name());
  }
  // Spelled out from rows 0 and 1, so a third row in oneofs has to be added here too.
  EXPECT_EQ(with_oneof, (std::set<std::string>{oneofs[0].message, oneofs[1].message}));
  for (const auto& o : oneofs) {
    const pb::OneofDescriptor* d =
        pb::DescriptorPool::generated_pool()->FindMessageTypeByName(o.message)->FindOneofByName(o.oneof);
    ASSERT_NE(d, nullptr) << o.message;
    std::vector<std::string> members;
    // field(i) follows the order of declaration within the oneof, so the order of the members is
    // checked along with their names.
    for (int i = 0; i < d->field_count(); ++i) members.push_back(d->field(i)->name());
    EXPECT_EQ(members, o.members);
  }
}

TEST(SchemaTest, WireFormOfListsAndOpenEnums) {
  // A list holding only TCP is one packed element 0, not an absent field.
  node_network_whitelist::AddNodeNetworkRuleRequest rule;
  // TCP is number 0. As a singular field it would be left out of the output like any zero value,
  // but an element of a list has to be sent or the list would lose its length.
  rule.add_protocols(node_network_whitelist::TCP);
  // 0x1a is field 3 with wire type 2 (3 * 8 + 2 = 26), 0x01 is the length of the packed data, and
  // 0x00 is TCP. The explicit size 3 is needed because a string built from the literal alone would
  // end before the zero byte.
  EXPECT_EQ(rule.SerializeAsString(), std::string("\x1a\x01\x00", 3));

  // A number outside an enum's list is kept, re-encoded and printed as is.
  container_volume::Volume volume;
  // 0x28 is field 5 with wire type 0 (5 * 8 + 0 = 40), followed by the value 7. The enum lists 0
  // to 2, so 7 has no name.
  ASSERT_TRUE(volume.ParseFromString(std::string("\x28\x07", 2)));
  EXPECT_EQ(volume.status(), 7);
  // The same two bytes come back, so a peer that passes the message on does not lose a status it
  // has no name for.
  EXPECT_EQ(volume.SerializeAsString(), std::string("\x28\x07", 2));
  // With no name to print, the text form falls back to the number.
  EXPECT_EQ(volume.ShortDebugString(), "status: 7");
  // UNKNOWN is the zero value and so is not sent.
  volume.set_status(container_volume::UNKNOWN);
  // Setting 0 replaces the 7 parsed above, and with no other field set the message encodes to
  // nothing. A receiver therefore cannot tell a status of UNKNOWN from one that was never set.
  EXPECT_EQ(volume.ByteSizeLong(), 0u);
}

// Works from descriptors, so a new message is covered without a line of its own. Each one is
// filled, encoded, decoded into a fresh object and compared.
TEST(SchemaTest, EveryMessageSurvivesTheWire) {
  int checked = 0;
  for (const pb::Descriptor* d : prototest::AllMessages()) {
    SCOPED_TRACE(d->full_name());
    std::unique_ptr<pb::Message> sent = prototest::NewMessage(d);
    ASSERT_NE(sent, nullptr);
    // Uses the default depth of 3. Some limit is needed because export.ProcessDetail holds a list
    // of its own type in children, which could otherwise be filled without end.
    prototest::Fill(sent.get());
    // Checks the filling before the trip. A field left at zero would not be sent and would still
    // compare equal afterwards, so the round trip would prove nothing about it.
    for (int i = 0; i < d->field_count(); ++i) {
      const pb::FieldDescriptor* f = d->field(i);
      // HasField may not be called on a repeated field, and of a oneof just the last member filled
      // is still set, so neither kind can be checked this way.
      if (f->containing_oneof() || f->is_repeated()) continue;
      EXPECT_TRUE(sent->GetReflection()->HasField(*sent, f)) << f->name() << " was left at its zero value";
    }
    std::string wire;
    ASSERT_TRUE(sent->SerializeToString(&wire));
    // Decoded into a new object, so a value that arrives can come only from the wire and not from
    // the message that was filled.
    std::unique_ptr<pb::Message> received = prototest::NewMessage(d);
    // Parsing also fails on a proto3 string that is not valid UTF-8, so what Fill puts into string
    // fields has to be valid text.
    ASSERT_TRUE(received->ParseFromString(wire));
    // Compares contents rather than a second encoding, because the order of map entries on the
    // wire is not fixed and equal messages may differ in their bytes.
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*sent, *received)) << received->ShortDebugString();
    // Both sides use the same generated type, so nothing should be left over. That includes the
    // enum numbers outside their list: an open enum keeps them in the field itself instead of
    // moving them to the unknown fields.
    EXPECT_TRUE(received->GetReflection()->GetUnknownFields(*received).empty());
    ++checked;
  }
  // Without this count the test would pass on an empty or shortened list from AllMessages. It must
  // follow the total in FilesServicesAndCounts when a message is added.
  EXPECT_EQ(checked, 146);
}

}  // namespace
}  // namespace proto
