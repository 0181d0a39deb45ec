// A container's lists read and replaced as one, on a real MariaDB: what a
// replace writes is what a read gives back, an absent list is left alone,
// and any failure inside the caller's transaction leaves every list as it
// was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/server/service/container/lists.h"
#include "pkg/storage/db/models/container.h"
#include "pkg/storage/db/models/cri.h"
#include "tests/support/test_db.h"

namespace {

namespace c = server::service::container;
namespace models = storage::db::models;
using ::testing::HasSubstr;

class ContainerListsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cri_.NodeID = 7;
    cri_.Name = "app";
    cri_.ContainerID = "d0c1";
    cri_.Status = "stopped";
    ASSERT_TRUE(cri_.Create(db_.db()).Ok());
  }

  // Every list and switch, as a template or a backup would give them.
  static c::ContainerLists Full() {
    c::ContainerLists l;
    l.Envs = std::vector<c::EnvVar>{{"MODE", "prod"}, {"LANG", "C"}};
    l.SharedDirectories = std::vector<c::SharedDirectory>{{"/srv/data", "/data", true}};
    l.Networks = std::vector<c::Interface>{{"eth1", "10.2.0.5", "24", "10.2.0.1", "", "br0"}};
    l.KeyFiles = std::vector<c::KeyFile>{{"/etc/app.conf", true, false}};
    l.Processes = std::vector<c::Process>{{"/bin/app"}, {"/bin/sh"}};
    l.NetworkWhitelist = std::vector<c::Rule>{{"10.0.0.0/8", 443, "tcp,udp"}};
    l.NetworkProcesses = std::vector<c::NetworkProcess>{{"/usr/bin/curl"}};
    l.Volumes = std::vector<c::Volume>{{"-", "root", 10, "/"}, {"data", "d", 2, "/data"}};
    l.DebugMode = false;
    l.ProcessMode = true;
    l.KeyFileMode = true;
    l.NetworkProcessMode = true;
    return l;
  }

  errcode::Status Replace(const c::ContainerLists& l) {
    return db_.db().Transaction([&](storage::db::Tx& tx) { return c::ReplaceLists(tx, cri_, l); });
  }
  c::ContainerLists Read() {
    auto r = c::ReadLists(db_.db(), cri_);
    EXPECT_TRUE(r.Ok()) << r.Message();
    return r.Ok() ? *r : c::ContainerLists();
  }

  testsupport::TestDB db_;
  models::Cri cri_;
};

TEST_F(ContainerListsTest, WhatIsReplacedIsReadBackAndAbsentListsStay) {
  ASSERT_TRUE(Replace(Full()).Ok());
  EXPECT_EQ(Read(), Full());
  // The container's own "UUID" variable is none of the lists' business.
  models::CriEnvironment uuid;
  uuid.ContainerID = cri_.ID;
  uuid.Key = "UUID";
  uuid.Value = cri_.UUID.String();
  ASSERT_TRUE(uuid.Create(db_.db()).Ok());

  c::ContainerLists some;
  some.Envs = std::vector<c::EnvVar>{{"UUID", "another"}, {"ONLY", "1"}};
  some.Processes = std::vector<c::Process>{};
  some.KeyFileMode = false;
  ASSERT_TRUE(Replace(some).Ok());
  auto want = Full();
  want.Envs = std::vector<c::EnvVar>{{"ONLY", "1"}};
  want.Processes = std::vector<c::Process>{};
  want.KeyFileMode = false;
  EXPECT_EQ(Read(), want);
  auto envs = cri_.ListEnvs(db_.db(), cri_.ID);
  ASSERT_TRUE(envs.Ok());
  EXPECT_EQ(envs->size(), 2u);
  EXPECT_EQ((*envs)[0].Value, cri_.UUID.String()) << "the container keeps its own UUID";

  // Replaced twice, a list keeps its unique keys free: the rows it
  // replaced are gone, not merely deleted.
  for (int i = 0; i < 2; ++i) {
    errcode::Status st = Replace(Full());
    ASSERT_TRUE(st.Ok()) << st.Message();
  }
  EXPECT_EQ(Read(), Full());
}

TEST_F(ContainerListsTest, AFailureLeavesEveryListAsItWas) {
  ASSERT_TRUE(Replace(Full()).Ok());
  struct Case {
    const char* what;
    std::function<void(c::ContainerLists&)> change;
    std::function<void(models::Cri&)> container;
    const char* says;
  } cases[] = {
      // The database refuses the last list: what came before it goes too.
      {"a key file twice",
       [](auto& l) {
         l.KeyFiles = std::vector<c::KeyFile>{{"/etc/a", true, false}, {"/etc/a", false, true}};
       },
       nullptr, "create key files failed"},
      {"a value the rules refuse",
       [](auto& l) {
         l.Envs = std::vector<c::EnvVar>{{"A=B", "1"}};
       },
       nullptr, "envs[0]: environment key must not"},
      {"a rule to a command",
       [](auto& l) {
         l.NetworkWhitelist = std::vector<c::Rule>{{"x; id", 1, "tcp"}};
       },
       nullptr, "network_whitelist[0]: cidr must be"},
      {"volumes of a running container", [](auto&) {}, [](auto& cri) { cri.Status = "running"; },
       "replaced only while it is stopped"},
  };
  for (const auto& k : cases) {
    auto l = Full();
    l.Envs = std::vector<c::EnvVar>{{"NEW", "1"}};
    l.Processes = std::vector<c::Process>{{"/bin/new"}};
    k.change(l);
    models::Cri cri = cri_;
    if (k.container) k.container(cri);
    errcode::Status st = db_.db().Transaction([&](storage::db::Tx& tx) { return c::ReplaceLists(tx, cri, l); });
    ASSERT_FALSE(st.Ok()) << k.what;
    EXPECT_THAT(st.Coded() && !st.Coded()->Details().empty() ? st.Coded()->Details()[0] : st.Message(),
                HasSubstr(k.says))
        << k.what;
    EXPECT_EQ(Read(), Full()) << k.what;
  }

  // An interface that is up holds its port on the node until the stop:
  // the rows are not replaced under it.
  ASSERT_TRUE(db_.db().Exec("UPDATE `container_networks` SET `status` = 'up' WHERE `container_name` = 'app'", {}).Ok());
  c::ContainerLists nets;
  nets.Networks = std::vector<c::Interface>{};
  errcode::Status st = Replace(nets);
  ASSERT_FALSE(st.Ok());
  EXPECT_THAT(st.Coded()->Details()[0], HasSubstr("stop the container"));
  EXPECT_EQ(Read().Networks, Full().Networks);
}

}  // namespace
