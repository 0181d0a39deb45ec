#include "pkg/http-common/metrics.h"

#include <cmath>

#include <fmt/format.h>

#include "pkg/http-common/json_record.h"

namespace http_common {

namespace {

constexpr bool kOmitZero = true;

// Every member of a host sample, in key order: one list for writing and
// reading alike.
template <class S, class V>
void VisitSys(S& s, V& v) {
  v.Num("d", s.VyDiskTotal);
  v.Num("du", s.VyDiskUsed);
  v.Num("dp", s.VyDiskPct);
  v.Num("dr", s.VyDiskReadPs);
  v.Num("dw", s.VyDiskWritePs);
  v.Num("ior", s.VyDiskIoReadPs);
  v.Num("iow", s.VyDiskIoWritePs);
  v.Num("drm", s.VyMaxDiskReadPs, kOmitZero);
  v.Num("dwm", s.VyMaxDiskWritePs, kOmitZero);
  v.Num("m", s.VyMem);
  v.Num("mu", s.VyMemUsed);
  v.Num("mp", s.VyMemPct);
  v.Num("mb", s.VyMemBuffCache);
  v.Num("mz", s.VyMemZfsArc, kOmitZero);
  v.Num("c", s.VyCpu);
  v.Num("cpuu", s.VyCpuUsed);
  v.Num("ctotal", s.VyCputotal);
  v.Num("cpum", s.VyMaxCpu, kOmitZero);
  v.Num("s", s.VySwap, kOmitZero);
  v.Num("su", s.VySwapUsed, kOmitZero);
  v.Volumes("dv", s.VyDockerVolumes);
  v.Num("ns", s.NetworkSent);
  v.Num("nr", s.NetworkRecv);
  v.Num("nsm", s.MaxNetworkSent, kOmitZero);
  v.Num("nrm", s.MaxNetworkRecv, kOmitZero);
  v.Temps("t", s.Temperatures);
  v.Num("b", s.Bandwidth, kOmitZero);
  v.Int("time", s.Created, kOmitZero);
}

template <class S, class V>
void VisitContainer(S& s, V& v) {
  v.Id("id", s.ContainerID);
  v.Str("uuid", s.UUID);
  v.Str("id_sort", s.IDSort);
  v.Str("n", s.Name);
  v.Num("c", s.Cpu);
  v.Num("mu", s.Mem);
  v.Num("mtot", s.MemTotal);
  v.Num("mp", s.MemPct);
  v.Num("ns", s.VyNetworkSent);
  v.Num("nr", s.VyNetworkRecv);
  v.Num("du", s.VyDiskUsed);
  v.Num("dt", s.VyDiskTotal);
  v.Num("dr", s.VyDiskRead);
  v.Num("dw", s.VyDiskWired);
  v.Num("ior", s.VyDiskIoRead);
  v.Num("iow", s.VyDiskIoWrite);
  v.Int("time", s.VyCreated, kOmitZero);
}

template <class S, class V>
void VisitVolume(S& s, V& v) {
  v.Str("path", s.Path);
  v.Num("dt", s.DiskTotal);
  v.Num("du", s.DiskUsed);
}

class Encoder {
 public:
  void Num(const char* key, double x, bool omit_zero = false) {
    if (omit_zero && x == 0) return;
    if (!std::isfinite(x) && bad.empty()) bad = fmt::format("json: unsupported value: {} in \"{}\"", x, key);
    out[key] = x;
  }
  void Int(const char* key, int64_t x, bool omit_zero = false) {
    if (omit_zero && x == 0) return;
    out[key] = x;
  }
  void Id(const char* key, uint64_t x) { out[key] = x; }
  void Str(const char* key, const std::string& x) { out[key] = x; }
  void Volumes(const char* key, const std::vector<DockerVolume>& list) {
    if (list.empty()) return;
    auto a = nlohmann::ordered_json::array();
    for (const auto& vol : list) {
      Encoder e;
      VisitVolume(vol, e);
      if (bad.empty()) bad = e.bad;
      a.push_back(std::move(e.out));
    }
    out[key] = std::move(a);
  }
  void Temps(const char* key, const std::map<std::string, double>& temps) {
    if (temps.empty()) return;
    auto o = nlohmann::ordered_json::object();
    for (const auto& [name, t] : temps) {
      if (!std::isfinite(t) && bad.empty()) bad = fmt::format("json: unsupported value: {} in \"{}\"", t, key);
      o[name] = t;
    }
    out[key] = std::move(o);
  }

  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  std::string bad;  // the first value without a JSON form
};

class Decoder {
 public:
  Decoder(const nlohmann::json& obj, std::string where) : obj_(obj), where_(std::move(where)) {}

  void Num(const char* key, double& x, bool = false) {
    if (const auto* m = Member(key)) {
      if (m->is_number())
        x = m->get<double>();
      else
        Fail(key, *m, "number");
    }
  }
  void Int(const char* key, int64_t& x, bool = false) {
    if (const auto* m = Member(key)) {
      if (m->is_number_integer())
        x = m->get<int64_t>();
      else
        Fail(key, *m, "integer");
    }
  }
  void Id(const char* key, uint64_t& x) {
    if (const auto* m = Member(key)) {
      if (m->is_number_unsigned())
        x = m->get<uint64_t>();
      else
        Fail(key, *m, "unsigned integer");
    }
  }
  void Str(const char* key, std::string& x) {
    if (const auto* m = Member(key)) {
      if (m->is_string())
        x = m->get<std::string>();
      else
        Fail(key, *m, "string");
    }
  }
  void Volumes(const char* key, std::vector<DockerVolume>& list) {
    const auto* m = Member(key);
    if (!m) return;
    if (!m->is_array()) return Fail(key, *m, "array");
    for (size_t i = 0; i < m->size() && status.Ok(); ++i) {
      const auto& e = (*m)[i];
      DockerVolume vol;
      if (!e.is_null()) {
        if (!e.is_object()) return Fail(key, e, "object");
        Decoder d(e, where_ + key + "[" + std::to_string(i) + "].");
        VisitVolume(vol, d);
        status = d.status;
      }
      list.push_back(std::move(vol));
    }
  }
  void Temps(const char* key, std::map<std::string, double>& temps) {
    const auto* m = Member(key);
    if (!m) return;
    if (!m->is_object()) return Fail(key, *m, "object");
    for (const auto& [name, t] : m->items()) {
      if (t.is_null()) continue;
      if (!t.is_number()) return Fail(key, t, "number");
      temps[name] = t.get<double>();
    }
  }

  errcode::Status status;

 private:
  const nlohmann::json* Member(const char* key) {
    if (!status.Ok()) return nullptr;
    const nlohmann::json* m = detail::FindMember(obj_, key);
    return m && !m->is_null() ? m : nullptr;
  }
  void Fail(const char* key, const nlohmann::json& j, const char* want) {
    if (status.Ok()) status = detail::Mismatch(where_ + key, j, want);
  }

  const nlohmann::json& obj_;
  std::string where_;
};

template <class T, void (*Visit)(const T&, Encoder&)>
nlohmann::ordered_json Encode(const T& rec) {
  Encoder e;
  Visit(rec, e);
  return std::move(e.out);
}

void SysWriter(const VySysStats& s, Encoder& e) { VisitSys(s, e); }
void ContainerWriter(const ContainerStat& s, Encoder& e) { VisitContainer(s, e); }
void VolumeWriter(const DockerVolume& s, Encoder& e) { VisitVolume(s, e); }

errcode::Expected<nlohmann::json> Parse(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return errcode::Status::Fail("invalid character in the stored metrics text");
  return j;
}

}  // namespace

nlohmann::ordered_json ToJSON(const DockerVolume& v) { return Encode<DockerVolume, VolumeWriter>(v); }
nlohmann::ordered_json ToJSON(const VySysStats& s) { return Encode<VySysStats, SysWriter>(s); }
nlohmann::ordered_json ToJSON(const ContainerStat& s) { return Encode<ContainerStat, ContainerWriter>(s); }

nlohmann::ordered_json ToJSON(const QueryRange& q) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["start"] = q.Start;
  out["end"] = q.End;
  out["stats"] = nlohmann::ordered_json::array();
  for (const auto& s : q.SysStats) out["stats"].push_back(ToJSON(s));
  if (!q.ContainerStats) {
    out["container_stats"] = nullptr;
  } else {
    out["container_stats"] = nlohmann::ordered_json::array();
    for (const auto& s : *q.ContainerStats) out["container_stats"].push_back(ToJSON(s));
  }
  return out;
}

nlohmann::ordered_json ToJSON(const DockerVolumes& v) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (!v.Volumes) {
    out["volumes"] = nullptr;
    return out;
  }
  out["volumes"] = nlohmann::ordered_json::array();
  for (const auto& vol : *v.Volumes) out["volumes"].push_back(ToJSON(vol));
  return out;
}

errcode::Expected<std::string> MarshalSysStats(const VySysStats& s) {
  Encoder e;
  VisitSys(s, e);
  if (!e.bad.empty()) return errcode::Status::Fail(e.bad);
  return e.out.dump();
}

errcode::Expected<std::string> MarshalContainerStats(const std::vector<ContainerStat>& list) {
  auto a = nlohmann::ordered_json::array();
  for (const auto& s : list) {
    Encoder e;
    VisitContainer(s, e);
    if (!e.bad.empty()) return errcode::Status::Fail(e.bad);
    a.push_back(std::move(e.out));
  }
  return a.dump();
}

errcode::Expected<VySysStats> UnmarshalSysStats(const std::string& text) {
  auto j = Parse(text);
  if (!j) return j.Err();
  if (!j->is_object()) return detail::Mismatch("", *j, "object");
  VySysStats s;
  Decoder d(*j, "");
  VisitSys(s, d);
  if (!d.status.Ok()) return d.status;
  return s;
}

errcode::Expected<std::vector<ContainerStat>> UnmarshalContainerStats(const std::string& text) {
  auto j = Parse(text);
  if (!j) return j.Err();
  // A stored null is an empty sample.
  if (j->is_null()) return std::vector<ContainerStat>{};
  if (!j->is_array()) return detail::Mismatch("", *j, "array");
  std::vector<ContainerStat> list;
  for (size_t i = 0; i < j->size(); ++i) {
    const auto& e = (*j)[i];
    ContainerStat s;
    if (!e.is_null()) {
      if (!e.is_object()) return detail::Mismatch("[" + std::to_string(i) + "]", e, "object");
      Decoder d(e, "[" + std::to_string(i) + "].");
      VisitContainer(s, d);
      if (!d.status.Ok()) return d.status;
    }
    list.push_back(std::move(s));
  }
  return list;
}

}  // namespace http_common
