#include "pkg/errcode/errcode.h"

#include <set>

#include <gtest/gtest.h>

#include "pkg/errcode/status.h"

namespace errcode {
namespace {

TEST(ErrcodeTest, TableHasNinetyNineUniqueCodes) {
  // A duplicate would already have ended the process at initialisation.
  EXPECT_EQ(TableSize(), 99u);
}

TEST(ErrcodeTest, StatusesByCode) {
  // The status groups, listed independently of the switch in the source.
  const std::map<int, std::set<int>> by_status = {
      {200, {0}},
      {400, {1000001, 1000006, 100011, 100013, 100014, 100015, 100016, 1001001}},
      {401, {1000003, 1000004, 1000007, 1000010, 1000011, 100012, 100019, 1005001, 1005002}},
      {403, {1000009, 1000012, 1000013, 1000015, 1000016, 100029}},
      {404, {1000002, 1000014}},
      {429, {1000005}},
  };
  for (const auto& [status, codes] : by_status)
    for (int code : codes) EXPECT_EQ(Error(code, "").StatusCode(), status) << code;
  // Every other code, known or not, is 500.
  for (const Error* e : {&ServerError, &ConcatenateError, &NodePingError, &ImageNotFound, &NilGrpcClientError,
                         &ContainerNetworkConfigAlreadyExisted})
    EXPECT_EQ(e->StatusCode(), 500) << e->Code();
  EXPECT_EQ(Error(424242, "x").StatusCode(), 500);
}

TEST(ErrcodeTest, SampleOfNamesCodesAndMessages) {
  struct Case {
    const Error& err;
    int code;
    const char* msg;
  } cases[] = {
      {Success, 0, "成功"},
      {ForbiddenError, 1000009, "鉴权失败，token错误"},
      {UnauthorizedTokenError, 1000003, "鉴权失败，token错误"},
      {LoginError, 1000007, "用户名或密码错误，连续错误5次用户将会被锁定！"},
      {InsufficientResources, 100011, "资源不足"},
      {MaxContainerExceedError, 100029, "超出节点最大容器数"},
      {InvalidPathError, 1005001, "绝对路径不存在"},
      {SecurityInterfaceError, 1005002, "安全接口返回错误"},
      {NotSupportedProtolError, 1007047, "不支持的协议,目前仅支持tcp、udp和icmp"},
      {ContainerNetworkConfigAlreadyExisted, 1007050, "容器已配置相同名称的网卡，请直接编辑网卡配置"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Code(), c.code);
    EXPECT_EQ(c.err.Msg(), c.msg);
    EXPECT_TRUE(c.err.Details().empty());
  }
}

TEST(ErrcodeTest, TextFormLeavesOutDetails) {
  EXPECT_EQ(InvalidParams.WithDetails("bad").Text(), "错误码: 1000001. 错误信息: 入参错误");
}

TEST(ErrcodeTest, WithDetailsMakesIndependentErrors) {
  Error a = ServerError.WithDetails("x");
  Error b = ServerError.WithDetails("y", "z");
  EXPECT_EQ(a.Details(), std::vector<std::string>{"x"});
  EXPECT_EQ(b.Details(), (std::vector<std::string>{"y", "z"}));
  EXPECT_TRUE(ServerError.Details().empty());
  // Details of the receiver are not carried over.
  EXPECT_EQ(a.WithDetails("w").Details(), std::vector<std::string>{"w"});
}

TEST(ErrcodeTest, Msgf) { EXPECT_EQ(Error(1, "节点%d: %s").Msgf(3, "x"), "节点3: x"); }

TEST(ErrcodeDeathTest, DuplicateCodeEndsTheProcess) {
  EXPECT_EXIT(NewError(1000001, "again"), ::testing::ExitedWithCode(2), "错误码1000001已存在");
}

TEST(StatusTest, CarriesTextAndCode) {
  Status ok;
  EXPECT_TRUE(ok.Ok());
  EXPECT_EQ(ok.Message(), "");

  Status coded = NotFound;
  EXPECT_FALSE(coded.Ok());
  EXPECT_EQ(coded.Message(), "错误码: 1000002. 错误信息: 资源不存在");
  ASSERT_NE(coded.Coded(), nullptr);
  EXPECT_EQ(coded.Coded()->Code(), 1000002);

  Status wrapped = coded.Wrap("load node");
  EXPECT_EQ(wrapped.Message(), "load node: 错误码: 1000002. 错误信息: 资源不存在");
  EXPECT_EQ(wrapped.Coded()->Code(), 1000002);

  Status plain = Status::Failf("record {} not found", 7);
  EXPECT_EQ(plain.Coded(), nullptr);
  EXPECT_TRUE(plain.Contains("not found"));
}

TEST(StatusTest, Expected) {
  Expected<int> v = 3;
  ASSERT_TRUE(v.Ok());
  EXPECT_EQ(*v, 3);
  Expected<int> f = Status::Fail("boom");
  EXPECT_FALSE(f.Ok());
  EXPECT_EQ(f.Message(), "boom");
  EXPECT_EQ(f.ValueOr(9), 9);
  // A success status cannot stand for a missing value.
  Expected<int> bad = Status::OK();
  EXPECT_FALSE(bad.Ok());
}

}  // namespace
}  // namespace errcode
