/*
 * Recognizes a shed call by its failure text, and lengthens the pauses of Invoke's retry loop at
 * random.
 */
#include "internal/server/service/service-common/client/call.h"

#include <random>

namespace server::service::service_common::client {

bool IsShed(const errcode::Status& failure) {
  // The trailing space ends the code name, so a longer name with the same beginning does not
  // match.
  static const std::string kShed =
      "rpc error: code = " + proto::rpcstatus::CodeName(grpc::StatusCode::RESOURCE_EXHAUSTED) + " ";
  return !failure.Ok() && failure.Message().find(kShed) != std::string::npos;
}

std::chrono::milliseconds Jitter(std::chrono::milliseconds pause) {
  thread_local std::minstd_rand gen{std::random_device{}()};
  std::uniform_int_distribution<std::chrono::milliseconds::rep> extra(0, pause.count() / 4);
  return pause + std::chrono::milliseconds(extra(gen));
}

}  // namespace server::service::service_common::client
