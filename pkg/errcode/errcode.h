// Coded errors: the vocabulary of every failure the web API reports. The
// agent carries the same table, so an agent failure that is one of these
// keeps its text form when it travels back over gRPC.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <fmt/printf.h>

namespace errcode {

class Error {
 public:
  Error(int code, std::string msg, std::vector<std::string> details = {})
      : code_(code), msg_(std::move(msg)), details_(std::move(details)) {}

  int Code() const { return code_; }
  const std::string& Msg() const { return msg_; }
  const std::vector<std::string>& Details() const { return details_; }

  // The message used as a printf-style format with the arguments.
  template <class... Args>
  std::string Msgf(const Args&... args) const {
    return fmt::sprintf(msg_, args...);
  }

  // A new error with this code and message and exactly the given details;
  // the receiver (usually a predefined value) is left unchanged.
  Error WithDetails(std::vector<std::string> details) const { return Error(code_, msg_, std::move(details)); }
  template <class... S>
  Error WithDetails(S&&... details) const {
    return Error(code_, msg_, std::vector<std::string>{std::string(std::forward<S>(details))...});
  }

  // "错误码: %d. 错误信息: %s"; details are not part of the text.
  std::string Text() const;

  // HTTP status of the code; 500 for codes outside the table.
  int StatusCode() const;

  bool operator==(const Error& o) const { return code_ == o.code_; }

 private:
  int code_;
  std::string msg_;
  std::vector<std::string> details_;
};

// Records the code in the process-wide code set. A code that is already
// there ends the process with "错误码%d已存在": the table is built only at
// initialisation, so a duplicate stops the program before it runs.
Error NewError(int code, std::string msg);

// Number of codes in the code set.
size_t TableSize();

// The table, one predefined value per code.
extern const Error Success;
extern const Error ServerError;
extern const Error InvalidParams;
extern const Error NotFound;
extern const Error UnauthorizedTokenError;
extern const Error UnauthorizedTokenTimeout;
extern const Error TooManyRequests;
extern const Error IsExistsError;
extern const Error LoginError;
extern const Error ConcatenateError;
extern const Error ForbiddenError;
extern const Error LoginErrorTooManyTimes;
extern const Error UnauthorizedCliError;
extern const Error CliLevelForbiddenError;
extern const Error CliSystemForbiddenError;
extern const Error ContainerNotFound;
extern const Error InstallContainerForbidden;
extern const Error NodeHasContainerError;
extern const Error InsufficientResources;
extern const Error LoginForbiddenError;
extern const Error CaptchaTimeoutError;
extern const Error CaptchaUnmatchError;
extern const Error IsBeingUsedError;
extern const Error OldPasswdNotMatchError;
extern const Error NodePingError;
extern const Error InvalidImageError;
extern const Error InvalidEntityError;
extern const Error NodeNotFound;
extern const Error MaxContainerExceedError;
extern const Error ErrorDownloadDataset;
extern const Error ZoneAlreadyExist;
extern const Error ImageNotFound;
extern const Error ImageInvalidFile;
extern const Error ImageInvalidFileName;
extern const Error ImageInvalidFileSize;
extern const Error ImageInvalidParams;
extern const Error ImageTimeout;
extern const Error ImageError;
extern const Error ImageCancel;
extern const Error ImageExistsError;
extern const Error ImageAuditError;
extern const Error SettingNotFound;
extern const Error InvalidPathError;
extern const Error SecurityInterfaceError;
extern const Error VolumeNotFound;
extern const Error VolumeExistsError;
extern const Error VolumeEndpointExistsError;
extern const Error VolumeOperationError;
extern const Error VolumeResizeError;
extern const Error NetworkWhitelistCheckError;
extern const Error GetGrpcClientError;
extern const Error NetworkWhitelistSaveError;
extern const Error GrpcInvokeError;
extern const Error NetworkWhitelistNotFound;
extern const Error NetworkWhitelistUpdateError;
extern const Error NetworkWhitelistDeleteError;
extern const Error NetworkWhitelistDBUpdateError;
extern const Error NetworkProcessWhitelistAddDBError;
extern const Error NetworkProcessWhitelistDBCheckError;
extern const Error NetworkProcessWhitelistExisted;
extern const Error NetworkProcessWhitelistAddError;
extern const Error NetworkProcessWhitelistListError;
extern const Error NetworkProcessWhitelistStatusNotFound;
extern const Error NetworkProcessWhitelistDBEnableError;
extern const Error NetworkProcessWhitelistDBAddError;
extern const Error NetworkProcessWhitelistEnableError;
extern const Error NetworkProcessWhitelistDBUpdateError;
extern const Error NetworkProcessWhitelistUpdateError;
extern const Error NetworkProcessWhitelistDBRemoveError;
extern const Error NetworkProcessWhitelistRemoveError;
extern const Error NetworkProcessWhitelistNotEnable;
extern const Error NilNodeIPError;
extern const Error ContainerNetworkConfigCheckError;
extern const Error ContainerNetworkConfigAddError;
extern const Error ContainerNetworkConfigUpdateError;
extern const Error ContainerNetworkConfigListError;
extern const Error ContainerNetworkConfigDeleteError;
extern const Error ContainerAccessControlConfigUpdateError;
extern const Error ContainerNetworkConfigNotFound;
extern const Error ContainerNetworkConfigInitError;
extern const Error ContainerNameAndIPAndPlatformNetworkRequiredError;
extern const Error ContainerNameRequiredError;
extern const Error IpAndPlatformNetworkRequiredError;
extern const Error ContainerNameAndNetworkIDRequiredError;
extern const Error InvalidContainerNetworkIDError;
extern const Error InvalidNodeIDError;
extern const Error ContainerNameAndNodeIDAndNetworkIDRequiredError;
extern const Error ContainerNameAndNodeIDRequiredError;
extern const Error ContainerNetworkCreateError;
extern const Error ContainerNetworkIPAndPlatformRequiredError;
extern const Error ContainerNetworkAccessControlSetError;
extern const Error NodeNetworkInfoGetError;
extern const Error PlatformNetworkInfoGetError;
extern const Error NetworkWhitelistAddError;
extern const Error NetworkWhitelistGetError;
extern const Error NotSupportedProtolError;
extern const Error NilGrpcClientError;
extern const Error NetworkWhitelistDBDeleteError;
extern const Error ContainerNetworkConfigAlreadyExisted;

}  // namespace errcode
