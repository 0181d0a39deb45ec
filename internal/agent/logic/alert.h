// The alerts the agent sends to the central server: a JSON POST of one
// container's message to a path of the server's web API.
#pragma once

#include <chrono>
#include <string>

#include "internal/agent/config/config.h"
#include "pkg/errcode/status.h"

namespace agent::logic {

// The body of every alert.
struct MessageQuery {
  std::string IP;              // the node's own address; empty when unknown
  std::string ContainerName;   // without its leading "/"
  std::string ContainerIDStr;  // the Docker id
  std::string Message;

  template <class V>
  void Visit(V& v) {
    v("ip", IP);
    v("container_name", ContainerName);
    v("container_id_str", ContainerIDStr);
    v("message", Message);
  }
};

// A container of high availability died (restart alerts).
inline constexpr const char* kRestartAlertPath = "/api/v1/nodes/messages/listen";
inline constexpr const char* kRestartAlertMessage = "容器启动失败";
// A container the node may not run was stopped.
inline constexpr const char* kSafeAlertPath = "/api/v1/nodes/messages/safe";
inline constexpr const char* kSafeAlertMessage = "非法安装容器告警";

// How long one alert may take: a server that does not answer must not hold
// up what sends alerts.
inline constexpr std::chrono::seconds kAlertLimit{10};

// Posts the message to https://<IP>:<Port><path> of the server. The
// server's certificate must verify against the host's trusted roots
// ($SSL_CERT_FILE when set); no client certificate is presented. Only
// status 200 is success ("verify alert err code: <status>" otherwise;
// "request send err: <reason>" when no answer came).
errcode::Status PostAlert(const config::ServerSection& server, const char* path, const MessageQuery& body,
                          std::chrono::milliseconds limit = kAlertLimit);

}  // namespace agent::logic
