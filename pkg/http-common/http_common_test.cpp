// The container configuration document's exact text form, which backups
// store and restores read back.
#include <gtest/gtest.h>

#include "pkg/http-common/container.h"
#include "pkg/utils/json.h"

namespace http_common {
namespace {

// Compares the whole text, key order included, since stored backups depend on it. Only three
// members are set; the other keys appear because they are not marked kOmitEmpty.
TEST(ContainerBackupConfTest, EmptyMembersAreLeftOutAndRecordsAlwaysWritten) {
  ContainerBackupConf c;
  c.Name = "web";
  c.NodeID = 3;
  c.Level = 4;
  EXPECT_EQ(utils::DumpJSON(ToJSON(c)),
            R"({"container_name":"web","image_name":"","image_tag":"","registry_image":"","node_id":3,)"
            R"("quota":{"cpu_priority":0,"disk_priority":0,"cpus":0,"memory_reservation":0,"memory_limit":0,)"
            R"("download_bandwidth":0,"upload_bandwidth":0,"device_read_bps":0,"device_write_bps":0,)"
            R"("device_read_iops":0,"device_write_iops":0},"container_network_process_whitelist":null,)"
            R"("ha_config":{"ha_status":false,"ha_alert_type":"","ha_restart_number":0,"ha_restart_time_interval":0},)"
            R"("level":4,"sec_mode":{"id":0,"node_id":0,"container_id":"","name":"","debug_mode_switch":false,)"
            R"("proc_list_switch":false,"key_file_switch":false}})");
}

// Checks pieces of the text first, then a round trip, then lenient reading and two refusals.
TEST(ContainerBackupConfTest, FilledDocumentRoundTripsAndReadsKeysInAnyCase) {
  ContainerBackupConf c;
  c.Name = "db<1>";
  // Filled by position, so this line relies on the order of NetworkItem's members.
  c.Networks = {{0, "eth0", "10.1.0.2", "255.255.255.0", "10.1.0.1", "02:00:00:00:00:01", "br0"}};
  c.Environments = {{7, "K", "V&W"}};
  c.ContainerNetworkWhiteList = {{"1", "10.0.0.0/8", 443, {"tcp", "udp"}}};
  c.NetworkProcessWhitelist = {{"", "/bin/nc"}};
  c.HighAvailability = true;
  c.HaConfig.HaAlerts = {"mail"};
  c.Disk = {{1, "-", "root", 10, "/var/lib/x", "/", "inuse"}};
  c.AccessControl = true;
  std::string text = utils::DumpJSON(ToJSON(c));
  EXPECT_NE(text.find(R"("networks":[{"name":"eth0",)"), std::string::npos) << "id 0 left out: " << text;
  EXPECT_NE(text.find(R"("environments":[{"id":7,"key":"K","value":"V\u0026W"}])"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("network_process_whitelist":[{"process_path":"/bin/nc"}])"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("high_availability":true,"ha_config":{"alerts":["mail"],)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("container_name":"db\u003c1\u003e")"), std::string::npos) << text;

  ContainerBackupConf back;
  ASSERT_TRUE(FromJSON(nlohmann::json::parse(text), back).Ok());
  // Comparing the texts covers the members that Visit lists, as the record has no comparison of
  // its own.
  EXPECT_EQ(utils::DumpJSON(ToJSON(back)), text);

  ContainerBackupConf loose;
  // The key "unknown" is ignored, and CPUS shows that case is also disregarded inside a nested
  // record.
  auto st =
      FromJSON(nlohmann::json::parse(R"({"CONTAINER_NAME":"x","Node_Id":5,"unknown":1,"quota":{"CPUS":2}})"), loose);
  ASSERT_TRUE(st.Ok()) << st.Message();
  EXPECT_EQ(loose.Name, "x");
  EXPECT_EQ(loose.NodeID, 5u);
  EXPECT_EQ(loose.Quota.Cpus, 2);
  // Text is no number, and -1 is an integer but not an unsigned one, so both fail.
  EXPECT_FALSE(FromJSON(nlohmann::json::parse(R"({"node_id":"five"})"), loose).Ok());
  EXPECT_FALSE(FromJSON(nlohmann::json::parse(R"({"node_id":-1})"), loose).Ok());
}

}  // namespace
}  // namespace http_common
