/*
 * Checks the plain JSON form in both directions on messages of the real schemas. Marshal's output
 * is compared with exact text, so key order, escaping and number format all count. Unmarshal is
 * checked by the fields it sets and by the errors it returns for bad input. The last test joins
 * the two, sending generated messages through text and back.
 */
#include "pkg/proto/plainjson/plainjson.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "pkg/proto/container_volume/container_volume.pb.h"
#include "pkg/proto/docker/docker.pb.h"
#include "pkg/proto/exporter/export.pb.h"
#include "pkg/proto/node/node.pb.h"
#include "pkg/proto/node_network_whitelist/node_network_whitelist.pb.h"
#include "pkg/proto/prototest/prototest.h"

namespace proto::plainjson {
namespace {

namespace pb = google::protobuf;

TEST(PlainJSONTest, ProcessTreeAsTheWebReplyWritesIt) {
  export_::ProcessDetailRes res;
  // The process list itself has no rule to be written always, so an empty reply has no keys at
  // all.
  EXPECT_EQ(Marshal(res), "{}");

  export_::ProcessDetail* top = res.add_process();
  top->set_pid(1);
  top->set_common("sh /app.sh --x=<a&b>");
  top->set_cpu(0.5);
  top->set_disk_read(1.5);
  // The child is nested inside top, so the records and their forced keys are checked at two levels
  // of recursion.
  export_::ProcessDetail* child = top->add_children();
  child->set_pid(7);
  child->set_ppid(1);
  child->set_common("sleep 1");
  child->set_mem(2.25);
  EXPECT_EQ(Marshal(res),
            R"({"process":[{"pid":1,"common":"sh /app.sh --x=\u003ca\u0026b\u003e","cpu":0.5,"mem":0,)"
            R"("disk_read":1.5,"disk_write":0,"children":[{"pid":7,"ppid":1,"common":"sleep 1","cpu":0,)"
            R"("mem":2.25,"disk_read":0,"disk_write":0,"children":null}]}]})");
}

TEST(PlainJSONTest, KeysAreFieldNamesAndZeroValuesAreLeftOut) {
  const struct {
    const char* name;
    // Each message is built only when its case runs, and is returned as the base type so that one
    // table can hold different messages.
    std::function<std::unique_ptr<pb::Message>()> build;
    const char* want;
  } cases[] = {
      {"nested message, false flag left out",
       [] {
         auto m = std::make_unique<node::NodeKeyFileRequest>();
         m->mutable_file()->set_absolute_path("/etc/passwd");
         m->mutable_file()->set_modify_protection(true);
         return m;
       },
       R"({"file":{"absolute_path":"/etc/passwd","modify_protection":true}})"},
      {"capitalised names as written",
       [] {
         auto m = std::make_unique<docker::Container>();
         // The C++ accessors are in lower case, but the key keeps the schema's spelling, "ID".
         m->set_id("abc");
         m->set_name("/web");
         return m;
       },
       R"({"ID":"abc","Name":"/web"})"},
      {"enums as numbers, TCP included, unknown numbers kept",
       [] {
         auto m = std::make_unique<node_network_whitelist::AddNodeNetworkRuleRequest>();
         m->mutable_network()->set_cidr("10.0.0.0/8");
         m->add_protocols(node_network_whitelist::TCP);
         m->add_protocols(node_network_whitelist::ICMP);
         // The 0 and the 9 in the expected list check two things: zero elements of a list are
         // kept, as only an empty list is left out, and a number without an enum name passes
         // through.
         m->add_protocols(static_cast<node_network_whitelist::Protocol>(9));
         m->set_node_ip("192.168.1.2");
         return m;
       },
       R"({"network":{"cidr":"10.0.0.0/8"},"protocols":[0,2,9],"node_ip":"192.168.1.2"})"},
      {"a set oneof member is written even when empty",
       [] {
         auto m = std::make_unique<node_network_whitelist::NetworkAddress>();
         // An empty string would be dropped from a plain field; within a oneof, being set is what
         // counts.
         m->set_ip("");
         return m;
       },
       R"({"ip":""})"},
      {"a present but empty message is an empty object",
       [] {
         auto m = std::make_unique<node_network_whitelist::RateLimitRequest>();
         m->mutable_egress();
         return m;
       },
       R"({"egress":{}})"},
      {"upper camel case names, maps sorted by key",
       [] {
         // The entries go in as "nvme", "cpu" and are expected as "cpu", "nvme", so insertion
         // order cannot pass for sorted order.
         auto m = std::make_unique<export_::SysStats>();
         (*m->mutable_temperatures())["nvme"] = 40.5;
         (*m->mutable_temperatures())["cpu"] = 30;
         auto* v = m->add_dockervolumes();
         v->set_path("/var/lib/docker/storage");
         v->set_disk_total(2);
         return m;
       },
       R"({"Temperatures":{"cpu":30,"nvme":40.5},"DockerVolumes":[{"path":"/var/lib/docker/storage","disk_total":2}]})"},
      {"64-bit integers are plain numbers",
       [] {
         auto m = std::make_unique<container_volume::AddContainerVolumeRequest>();
         m->set_container_uuid("c0ffee00-0000-4000-8000-000000000000");
         // 2^40 is 1099511627776, beyond 32 bits. Protobuf's own JSON mapping would put it in
         // quotes.
         m->set_size_mb(int64_t{1} << 40);
         return m;
       },
       R"({"container_uuid":"c0ffee00-0000-4000-8000-000000000000","size_mb":1099511627776})"},
      {"a request of export",
       [] {
         auto m = std::make_unique<export_::ProcessDetailReq>();
         m->set_sessionid("node-1");
         m->set_containername("web");
         return m;
       },
       R"({"sessionID":"node-1","ContainerName":"web"})"},
      {"a first container sample's CPU is not a number",
       [] {
         auto m = std::make_unique<export_::ContainerStats>();
         m->set_name("web");
         // NaN does not count as the zero value, so the field is written, with null in place of
         // the number.
         m->set_cpu(std::nan(""));
         return m;
       },
       R"({"Name":"web","Cpu":null})"},
  };
  for (const auto& c : cases) {
    // The message lives until the end of the full expression, long enough for Marshal to read it
    // by reference.
    EXPECT_EQ(Marshal(*c.build()), c.want) << c.name;
  }
}

TEST(PlainJSONTest, ReadsTheContainerEngineAnswersUnderTheirOwnKeys) {
  export_::ApiStats stats;
  ASSERT_TRUE(Unmarshal(R"({
      "read": "2024-01-01T00:00:00Z",
      "networks": {"eth0": {"rx_bytes": 10, "tx_bytes": 20, "rx_packets": 1}},
      "cpu_stats": {"cpu_usage": {"total_usage": 100, "percpu_usage": [60, 40]},
                    "system_cpu_usage": 12345678901234567890, "online_cpus": 2},
      "precpu_stats": {"cpu_usage": {"total_usage": 90}, "system_cpu_usage": null},
      "memory_stats": {"usage": 2048, "limit": 4096, "stats": {"cache": 1, "inactive_file": 2, "rss": 3}}
    })",
                        &stats)
                  .Ok());
  EXPECT_EQ(stats.networks().at("eth0").rxbytes(), 10u);
  EXPECT_EQ(stats.networks().at("eth0").txbytes(), 20u);
  EXPECT_EQ(stats.cpustats().cpuusage().totalusage(), 100u);
  EXPECT_EQ(stats.cpustats().cpuusage().percpuusage_size(), 2);
  // This number is above the int64 maximum of 9223372036854775807, so it survives only if it is
  // read as unsigned all the way.
  EXPECT_EQ(stats.cpustats().systemusage(), 12345678901234567890u);
  // The null beside this value must not make the call fail.
  EXPECT_EQ(stats.precpustats().cpuusage().totalusage(), 90u);
  EXPECT_EQ(stats.memorystats().usage(), 2048u);
  EXPECT_EQ(stats.memorystats().total(), 4096u);
  EXPECT_EQ(stats.memorystats().stats().inactivefile(), 2u);

  // The engine's list of running containers; keys in another letter case
  // still match.
  export_::ApiInfo info;
  ASSERT_TRUE(
      Unmarshal(R"({"ID":"0123456789abcdef","names":["/web"],"Status":"Up 3 seconds","Image":"x"})", &info).Ok());
  EXPECT_EQ(info.id(), "0123456789abcdef");
  ASSERT_EQ(info.names_size(), 1);
  EXPECT_EQ(info.names(0), "/web");
  EXPECT_EQ(info.status(), "Up 3 seconds");
}

TEST(PlainJSONTest, BadInputIsReportedAndTheRestStillRead) {
  export_::ApiInfo info;
  // Names is a list but gets a string, and Status is a string but gets a number. Only the first
  // mismatch is reported, and Id, which lies between them, must still be read.
  errcode::Status s = Unmarshal(R"({"Names":"/web","Id":"abc","Status":5})", &info);
  EXPECT_FALSE(s.Ok());
  EXPECT_TRUE(s.Contains("export.ApiInfo.Names")) << s.Message();
  EXPECT_EQ(info.id(), "abc");

  const char* bad[] = {
      R"({"memory_stats": {"usage": -1}})",           // negative into unsigned
      R"({"cpu_stats": {"system_cpu_usage": 1.5}})",  // fraction into an integer
      R"({"cpu_stats": []})",                         // list into a record
      R"([1, 2])",                                    // not an object at all
  };
  for (const char* text : bad) {
    // A fresh message for each text, so nothing carries over from one case to the next.
    export_::ApiStats stats;
    EXPECT_FALSE(Unmarshal(text, &stats).Ok()) << text;
  }

  node::NodeKeyFile file;
  file.set_absolute_path("/keep");
  EXPECT_FALSE(Unmarshal("{not json", &file).Ok());
  // Parsing fails before any field is touched, so the earlier value stays.
  EXPECT_EQ(file.absolute_path(), "/keep");

  // A value too large for its field is refused, not wrapped around.
  node::NodeKeyFile id;
  // 4294967296 is 2^32, whose low 32 bits are all zero. Wrapping would also leave id at 0, so it
  // is the failed status that tells a refusal from a wrapped value.
  EXPECT_FALSE(Unmarshal(R"({"id": 4294967296})", &id).Ok());
  EXPECT_EQ(id.id(), 0u);
}

TEST(PlainJSONTest, EveryMessageReadsBackWhatItWrote) {
  for (const pb::Descriptor* d : prototest::AllMessages()) {
    SCOPED_TRACE(d->full_name());
    auto sent = prototest::NewMessage(d);
    // Fill gives finite numbers only. A NaN would be written as null, which reading skips, and the
    // comparison would fail.
    prototest::Fill(sent.get());
    std::string text = Marshal(*sent);
    auto read = prototest::NewMessage(d);
    errcode::Status s = Unmarshal(text, read.get());
    // Ends the whole test at the first message that does not decode, whereas a difference found
    // below lets the loop go on.
    ASSERT_TRUE(s.Ok()) << s.Message() << "\n" << text;
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*sent, *read)) << text;
  }
}

}  // namespace
}  // namespace proto::plainjson
