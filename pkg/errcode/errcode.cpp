/*
 * Builds the table of coded errors during static initialisation and answers lookups from it. Each
 * constant below is made by NewError, which also enters its code and message in the one map behind
 * Codes(); ErrorOfCode and TableSize read that same map later. The map has no lock, so it must not
 * grow once several threads use it: NewError belongs to initialisation, and a one-off error is
 * made with the Error constructor instead. The HTTP status is not stored with an entry but chosen
 * by the switch in StatusCode, so a new code may need a change in both places.
 */
#include "pkg/errcode/errcode.h"
#include "pkg/errcode/table.h"

#include <cstdio>
#include <cstdlib>
#include <map>

namespace errcode {
namespace {

// Code set, filled while the table below is built. A function-local static
// so that it exists before the first NewError of static initialisation.
std::map<int, std::string>& Codes() {
  static std::map<int, std::string> codes;
  return codes;
}

}  // namespace

Error NewError(int code, std::string msg) {
  // emplace leaves an existing entry as it is and reports false, which is the duplicate check. It
  // is given a copy of msg, because the original is still needed for the returned error.
  auto [it, inserted] = Codes().emplace(code, msg);
  if (!inserted) {
    std::fprintf(stderr, "错误码%d已存在\n", code);
    // _Exit runs no destructors or atexit handlers and need not flush streams, so the message is
    // pushed out first. Ending this way also avoids tearing down a half-built set of static
    // objects.
    std::fflush(stderr);
    std::_Exit(2);
  }
  return Error(code, std::move(msg));
}

// Rebuilds an error from a bare code, with the table's message and no details. An unknown code
// gives nullopt, while 0 is a known code and gives the success entry, so a returned value does not
// by itself mean failure.
std::optional<Error> ErrorOfCode(int code) {
  const auto& codes = Codes();
  auto it = codes.find(code);
  if (it == codes.end()) return std::nullopt;
  return Error(it->first, it->second);
}

// The message is an argument here and not the format, so braces or percent signs in it come out
// unchanged. Msgf differs: there the message itself is the format.
std::string Error::Text() const { return fmt::format("错误码: {}. 错误信息: {}", code_, msg_); }

// Looks at the code alone, so an error made with the constructor gets the same status as the table
// entry with its code. Mind the number of digits when editing: 100012 (LoginForbiddenError) gives
// 401, while 1000012 (CliLevelForbiddenError) gives 403.
int Error::StatusCode() const {
  switch (code_) {
    case 0:
      return 200;
    case 1000001:
    case 1000006:
    case 100011:
    case 100013:
    case 100014:
    case 100015:
    case 100016:
    case 1001001:
      return 400;
    case 1000003:
    case 1000004:
    case 1000007:
    case 1000010:
    case 1000011:
    case 100012:
    case 100019:
    case 1005001:
    case 1005002:
      return 401;
    case 1000009:
    case 1000012:
    case 1000013:
    case 1000015:
    case 1000016:
    case 100029:
      return 403;
    case 1000002:
    case 1000014:
      return 404;
    case 1000005:
      return 429;
    // Also catches table entries that are not listed above, such as ServerError (1000000) and all
    // the 1007 codes. A new entry answers 500 until it gets a case of its own.
    default:
      return 500;
  }
}

// The extern declarations in errcode.h give these const objects external linkage; without them
// each would be private to this file. They are initialised from top to bottom, but the order
// relative to other source files is not fixed, so a static initialiser elsewhere must not rely on
// them being built already.
const Error Success = NewError(0, "成功");
const Error ServerError = NewError(1000000, "服务内部错误");
const Error InvalidParams = NewError(1000001, "入参错误");
const Error NotFound = NewError(1000002, "资源不存在");
const Error UnauthorizedTokenError = NewError(1000003, "鉴权失败，token错误");
const Error UnauthorizedTokenTimeout = NewError(1000004, "鉴权失败，token超时");
const Error TooManyRequests = NewError(1000005, "请求过多");
const Error IsExistsError = NewError(1000006, "资源已存在");
const Error LoginError = NewError(1000007, "用户名或密码错误，连续错误5次用户将会被锁定！");
const Error ConcatenateError = NewError(1000008, "分片合并错误");
// Has the same message as UnauthorizedTokenError. Only the code tells them apart, and with it the
// status: 403 here, 401 there.
const Error ForbiddenError = NewError(1000009, "鉴权失败，token错误");
const Error LoginErrorTooManyTimes = NewError(1000010, "失败次数过多，请联系管理员解锁");
const Error UnauthorizedCliError = NewError(1000011, "鉴权失败，Cli密钥错误");
const Error CliLevelForbiddenError = NewError(1000012, "模板等级为3/4，禁止命令行操作");
const Error CliSystemForbiddenError = NewError(1000013, "系统容器，禁止命令行操作");
const Error ContainerNotFound = NewError(1000014, "容器不存在，无法进行命令行操作");
const Error InstallContainerForbidden = NewError(1000015, "名称与系统容器冲突，禁止安装容器");
const Error NodeHasContainerError = NewError(1000016, "节点上存在容器，禁止删除节点");
// The codes from here to MaxContainerExceedError have six digits, not seven: 100011 is this entry,
// 1000011 is UnauthorizedCliError.
const Error InsufficientResources = NewError(100011, "资源不足");
const Error LoginForbiddenError = NewError(100012, "禁止登录");
const Error CaptchaTimeoutError = NewError(100013, "验证码过期，请重新获取");
const Error CaptchaUnmatchError = NewError(100014, "验证码错误");
const Error IsBeingUsedError = NewError(100015, "正在被使用");
const Error OldPasswdNotMatchError = NewError(100016, "原密码错误");
const Error NodePingError = NewError(100017, "节点连接失败");
const Error InvalidImageError = NewError(100018, "非法镜像");
const Error InvalidEntityError = NewError(100019, "db实体操作失败");
const Error NodeNotFound = NewError(100020, "节点不存在");
const Error MaxContainerExceedError = NewError(100029, "超出节点最大容器数");
// Seven digits again, with the first four shared by related entries, such as 1003 for images and
// 1006 for storage volumes.
const Error ErrorDownloadDataset = NewError(1001001, "下载数据集失败");
const Error ZoneAlreadyExist = NewError(1002001, "分区名称已存在");
// Not equal to NotFound, since errors compare by code alone: 1003001 against 1000002. Code that
// tests for NotFound does not catch this one.
const Error ImageNotFound = NewError(1003001, "镜像资源不存在");
const Error ImageInvalidFile = NewError(1003002, "镜像文件无效");
const Error ImageInvalidFileName = NewError(1003003, "镜像文件名不合法");
const Error ImageInvalidFileSize = NewError(1003004, "镜像超出大小限制");
const Error ImageInvalidParams = NewError(1003005, "镜像上传参数错误");
const Error ImageTimeout = NewError(1003006, "镜像上传超时");
const Error ImageError = NewError(1003007, "镜像上传错误");
const Error ImageCancel = NewError(1003008, "镜像上传取消");
const Error ImageExistsError = NewError(1003009, "镜像已存在");
const Error ImageAuditError = NewError(1003010, "镜像审批错误");
const Error SettingNotFound = NewError(1004001, "配置不存在");
const Error InvalidPathError = NewError(1005001, "绝对路径不存在");
const Error SecurityInterfaceError = NewError(1005002, "安全接口返回错误");
const Error VolumeNotFound = NewError(1006001, "存储资源不存在");
const Error VolumeExistsError = NewError(1006002, "存储卷已存在");
const Error VolumeEndpointExistsError = NewError(1006003, "存储卷挂载点已存在");
const Error VolumeOperationError = NewError(1006004, "存储卷非法操作");
const Error VolumeResizeError = NewError(1006005, "存储卷扩容错误");
const Error NetworkWhitelistCheckError = NewError(1007001, "检查网络白名单失败");
const Error GetGrpcClientError = NewError(1007002, "grpc客户端获取失败");
const Error NetworkWhitelistSaveError = NewError(1007003, "保存网络白名单失败");
const Error GrpcInvokeError = NewError(1007004, "grpc调用失败");
const Error NetworkWhitelistNotFound = NewError(1007005, "网络白名单不存在");
const Error NetworkWhitelistUpdateError = NewError(1007006, "网络白名单更新失败");
const Error NetworkWhitelistDeleteError = NewError(1007007, "网络白名单删除失败");
const Error NetworkWhitelistDBUpdateError = NewError(1007008, "网络白名单数据库更新失败");
const Error NetworkProcessWhitelistAddDBError = NewError(1007009, "网络进程白名单数据库添加失败");
const Error NetworkProcessWhitelistDBCheckError = NewError(1007010, "网络进程白名单数据库查询失败");
const Error NetworkProcessWhitelistExisted = NewError(1007011, "网络进程白名单已存在");
const Error NetworkProcessWhitelistAddError = NewError(1007012, "网络进程白名单创建失败");
const Error NetworkProcessWhitelistListError = NewError(1007013, "网络进程白名单列表获取失败");
const Error NetworkProcessWhitelistStatusNotFound = NewError(1007014, "网络进程白名单状态未找到");
const Error NetworkProcessWhitelistDBEnableError = NewError(1007015, "网络进程白名单开关设置数据库写入失败");
// Distinct from NetworkProcessWhitelistAddDBError (1007009), whose name differs only in word
// order; the two compare unequal.
const Error NetworkProcessWhitelistDBAddError = NewError(1007016, "网络进程白名单添加数据库写入失败");
const Error NetworkProcessWhitelistEnableError = NewError(1007017, "网络进程白名单开关失败");
const Error NetworkProcessWhitelistDBUpdateError = NewError(1007018, "网络进程白名单数据库更新失败");
const Error NetworkProcessWhitelistUpdateError = NewError(1007019, "网络进程白名单更新失败");
const Error NetworkProcessWhitelistDBRemoveError = NewError(1007020, "网络进程白名单数据库删除失败");
const Error NetworkProcessWhitelistRemoveError = NewError(1007021, "网络进程白名单删除失败");
const Error NetworkProcessWhitelistNotEnable = NewError(1007022, "网络进程白名单未启用");
const Error NilNodeIPError = NewError(1007023, "节点IP为空");
const Error ContainerNetworkConfigCheckError = NewError(1007024, "容器网络配置获取失败");
const Error ContainerNetworkConfigAddError = NewError(1007025, "容器网络配置添加失败");
const Error ContainerNetworkConfigUpdateError = NewError(1007026, "容器网络配置更新失败");
const Error ContainerNetworkConfigListError = NewError(1007027, "容器网络配置列表获取失败");
const Error ContainerNetworkConfigDeleteError = NewError(1007028, "容器网络配置删除失败");
const Error ContainerAccessControlConfigUpdateError = NewError(1007029, "容器访问控制配置更新失败");
const Error ContainerNetworkConfigNotFound = NewError(1007030, "容器网络配置未找到");
const Error ContainerNetworkConfigInitError = NewError(1007031, "容器网络配置初始化失败");
const Error ContainerNameAndIPAndPlatformNetworkRequiredError = NewError(1007032, "需要容器名、容器IP和平台网卡");
const Error ContainerNameRequiredError = NewError(1007033, "容器名称为空");
const Error IpAndPlatformNetworkRequiredError = NewError(1007034, "IP和平台网络为空");
const Error ContainerNameAndNetworkIDRequiredError = NewError(1007035, "容器名称和网络ID为空");
const Error InvalidContainerNetworkIDError = NewError(1007036, "容器网络ID无效");
const Error InvalidNodeIDError = NewError(1007037, "非法节点ID");
const Error ContainerNameAndNodeIDAndNetworkIDRequiredError = NewError(1007038, "容器名称、节点ID和网络ID为空");
const Error ContainerNameAndNodeIDRequiredError = NewError(1007039, "容器名称和节点ID为空");
const Error ContainerNetworkCreateError = NewError(1007040, "容器网络创建失败");
const Error ContainerNetworkIPAndPlatformRequiredError = NewError(1007041, "容器网络IP和平台网络为空");
const Error ContainerNetworkAccessControlSetError = NewError(1007042, "容器网络访问控制设置失败");
const Error NodeNetworkInfoGetError = NewError(1007043, "节点物理网络和平台网络信息获取失败");
const Error PlatformNetworkInfoGetError = NewError(1007044, "平台网络信息获取失败");
const Error NetworkWhitelistAddError = NewError(1007045, "网络白名单添加失败");
const Error NetworkWhitelistGetError = NewError(1007046, "网络白名单获取失败");
const Error NotSupportedProtolError = NewError(1007047, "不支持的协议,目前仅支持tcp、udp和icmp");
const Error NilGrpcClientError = NewError(1007048, "grpc客户端为空,没有建立有效的grpc连接");
const Error NetworkWhitelistDBDeleteError = NewError(1007049, "网络白名单数据库删除失败");
// A new entry needs an unused code and an extern declaration on a line of its own in errcode.h:
// the test counts those lines and compares the number with TableSize.
const Error ContainerNetworkConfigAlreadyExisted = NewError(1007050, "容器已配置相同名称的网卡，请直接编辑网卡配置");

// Equals the number of NewError calls that returned, because a duplicate never returns. Success is
// counted too.
size_t TableSize() { return Codes().size(); }

}  // namespace errcode
