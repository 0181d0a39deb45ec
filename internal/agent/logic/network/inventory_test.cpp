// The inventory's readers on a made-up /sys/class/net and on iproute2's
// output.
#include "internal/agent/logic/network/inventory.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace agent::logic::network {
namespace {

// The readers log on their failure paths, so they need a logger even here.
const rpcserver::CallLogger kNoLog(nullptr, "test");

TEST(InventoryTest, PhysicalCardsAreThoseWithADeviceOrABond) {
  testsupport::TempDir sys;
  // Makes one interface entry. A null `kind` gives it neither "device" nor "bonding", an empty
  // `state` leaves operstate out, and the name's last two characters end the MAC, so "eth01" gets
  // "...:01".
  auto link = [&](const std::string& name, const char* kind, const std::string& state) {
    if (kind) std::filesystem::create_directories(sys.path() / name / kind);
    sys.Write(name + "/address", "02:00:00:00:00:" + name.substr(name.size() - 2) + "\n");
    if (!state.empty()) sys.Write(name + "/operstate", state);
  };
  // The loopback, veth and docker entries have a "device" too, so only their names can exclude
  // them.
  link("lo", "device", "unknown\n");
  link("eth01", "device", "up\n");
  link("veth12", "device", "up\n");
  link("docker0", "device", "up\n");
  link("bond07", "bonding", "down\n");
  link("dummy09", nullptr, "up\n");
  link("eth05", "device", "");  // no operstate: reported DOWN
  auto nics = PhysicalNics(sys.path().string(), kNoLog);
  ASSERT_EQ(nics.size(), 3u);
  // Created fifth but listed first, which shows the sorting by name.
  EXPECT_EQ(nics[0].name, "bond07");
  EXPECT_EQ(nics[0].status, "DOWN");
  EXPECT_EQ(nics[1].name, "eth01");
  EXPECT_EQ(nics[1].mac, "02:00:00:00:00:01");
  EXPECT_EQ(nics[1].status, "UP");
  EXPECT_EQ(nics[2].name, "eth05");
  EXPECT_EQ(nics[2].status, "DOWN");
  EXPECT_TRUE(PhysicalNics((sys.path() / "missing").string(), kNoLog).empty());
}

TEST(InventoryTest, AddressNetmaskAndGatewayFromIproute2) {
  Inet inet = ParseInet(
      "5: host-eth0    inet 10.5.16.5/20 brd 10.5.31.255 scope global host-eth0\\       valid_lft forever\n", kNoLog);
  EXPECT_EQ(inet.ip, "10.5.16.5");
  // 20 bits are 8 + 8 + 4, hence 255.255.240.0.
  EXPECT_EQ(inet.netmask, "255.255.240.0");
  // A prefix above 32 costs only the netmask; the address is kept.
  Inet bad = ParseInet("5: x    inet 10.5.16.5/40 scope global x\n", kNoLog);
  EXPECT_EQ(bad.ip, "10.5.16.5");
  EXPECT_EQ(bad.netmask, "");
  EXPECT_EQ(ParseInet("", kNoLog).ip, "");

  EXPECT_EQ(ParseGateway("10.5.16.0/20 proto kernel scope link src 10.5.16.5\ndefault via 10.5.16.1 metric 5\n"),
            "10.5.16.1");
  EXPECT_EQ(ParseGateway("10.5.16.0/20 proto kernel scope link\n"), "");
}

}  // namespace
}  // namespace agent::logic::network
