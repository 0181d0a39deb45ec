// The RPC framework's log kept in memory, for tests that look at what the
// framework wrote.
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "pkg/rpcserver/log.h"

namespace testsupport {

class CapturedLog {
 public:
  std::shared_ptr<rpcserver::Log> MakeLog(const rpcserver::LogConf& conf = {}) {
    return std::make_shared<rpcserver::Log>(conf, [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  std::string All() {
    std::lock_guard lock(mu_);
    std::string out;
    for (auto& l : lines_) out += l;
    return out;
  }
  // The call log's lines (those with a duration): {content, level} of each.
  std::vector<std::pair<std::string, std::string>> Calls() {
    std::lock_guard lock(mu_);
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& l : lines_) {
      auto j = nlohmann::json::parse(l);
      if (j.contains("duration")) out.emplace_back(j["content"], j["level"]);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

}  // namespace testsupport
