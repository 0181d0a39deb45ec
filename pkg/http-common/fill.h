// Every member of a record filled, for the tests that hold a record's JSON
// against its key list or against its REST description: texts "x", numbers
// 1, flags true, times one fixed instant, lists and maps of one filled
// element, optionals present, a member held as JSON a value of its
// JSONType. Members left out when empty are therefore written too. Metric
// samples are filled through their member lists (metrics.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/http-common/json_record.h"
#include "pkg/http-common/metrics.h"
#include "pkg/utils/utils.h"

namespace http_common {

template <class T>
void FillEveryMember(T& v);

namespace fill_detail {

inline nlohmann::json ValueOf(JSONType type) {
  switch (type) {
    case JSONType::kBoolean:
      return true;
    case JSONType::kInteger:
      return 1;
    case JSONType::kNumber:
      return 1.5;
    case JSONType::kString:
      break;
  }
  return "x";
}

struct Filler {
  template <class T, class... Extra>
  void operator()(std::string_view, T& field, const Extra&... extra) {
    if constexpr (std::is_same_v<T, nlohmann::json>) {
      field = "x";
      (
          [&] {
            if constexpr (std::is_same_v<Extra, JSONType>) field = ValueOf(extra);
          }(),
          ...);
    } else {
      FillEveryMember(field);
    }
  }
};

// The visitor of the metric samples' member lists.
struct MetricFiller {
  void Num(const char*, double& v, bool = false) { v = 1.5; }
  void Int(const char*, int64_t& v, bool = false) { v = 1; }
  void Id(const char*, uint64_t& v) { v = 1; }
  void Str(const char*, std::string& v) { v = "x"; }
  void Volumes(const char*, std::vector<DockerVolume>& v) { FillEveryMember(v); }
  void Temps(const char*, std::map<std::string, double>& v) { FillEveryMember(v); }
};

}  // namespace fill_detail

template <class T>
void FillEveryMember(T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    v = "x";
  } else if constexpr (std::is_same_v<T, bool>) {
    v = true;
  } else if constexpr (std::is_floating_point_v<T>) {
    v = 1.5;
  } else if constexpr (std::is_arithmetic_v<T>) {
    v = 1;
  } else if constexpr (std::is_same_v<T, utils::TimePoint>) {
    v = utils::TimePoint(std::chrono::seconds(1700000000));
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    v = "x";
  } else if constexpr (detail::IsVector<T>::value) {
    v.resize(1);
    FillEveryMember(v.front());
  } else if constexpr (detail::IsOptional<T>::value) {
    v.emplace();
    FillEveryMember(*v);
  } else if constexpr (detail::IsStringMap<T>::value) {
    v.clear();
    FillEveryMember(v["x"]);
  } else if constexpr (std::is_same_v<T, VySysStats>) {
    fill_detail::MetricFiller f;
    VisitSysStats(v, f);
  } else if constexpr (std::is_same_v<T, ContainerStat>) {
    fill_detail::MetricFiller f;
    VisitContainerStat(v, f);
  } else if constexpr (std::is_same_v<T, DockerVolume>) {
    fill_detail::MetricFiller f;
    VisitDockerVolume(v, f);
  } else if constexpr (std::is_same_v<T, QueryRange>) {
    v.Start = v.End = 1;
    FillEveryMember(v.SysStats);
    FillEveryMember(v.ContainerStats);
  } else if constexpr (std::is_same_v<T, DockerVolumes>) {
    FillEveryMember(v.Volumes);
  } else {
    fill_detail::Filler f;
    v.Visit(f);
  }
}

}  // namespace http_common
