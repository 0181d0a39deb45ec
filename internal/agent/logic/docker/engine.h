// What the Docker calls share: the time limits of their work and the forms
// of their failures.
#pragma once

#include <grpcpp/support/status.h>

#include <chrono>
#include <memory>

#include "pkg/docker/docker.h"
#include "pkg/errcode/status.h"
#include "pkg/proto/rpcstatus/rpcstatus.h"
#include "pkg/rpcserver/log.h"

namespace agent::logic::docker {

// Limits of the engine work, measured from the start of each call and
// independent of the call's own deadline.
inline constexpr std::chrono::hours kImageWorkLimit{1};          // Install, Uninstall, GetImageRepoDigest
inline constexpr std::chrono::seconds kContainerWorkLimit{300};  // RunContainer, StopContainer, ListContainer

// A failed call: the failure's text as the status message (a coded error in
// its text form).
inline grpc::Status Fail(const errcode::Status& failure) { return proto::rpcstatus::FromStatus(failure); }

// A request the call cannot serve: `line` names what is wrong in the log,
// and the caller is answered InvalidParams.
inline grpc::Status InvalidParams(const rpcserver::CallLogger& log, const char* line) {
  log.Errorf(line);
  return Fail(errcode::InvalidParams);
}

// The reference filter of the engine's image list, which matches nothing
// for an empty reference.
inline dockerapi::Filters ByReference(const std::string& ref) { return {{"reference", {ref}}}; }

}  // namespace agent::logic::docker
