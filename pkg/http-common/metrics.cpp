/*
 * Turns host and container samples into JSON and back. Each record's keys are listed once in a
 * Visit template, and an Encoder or a Decoder walks that list, so writing and reading agree. The
 * Marshal functions return a failure for a value that has no JSON form; the ToJSON overloads do
 * not report one. UnmarshalContainerStatsOf picks one container's samples: it first tries
 * DirectContainerReader, which scans the text without building a JSON tree, and otherwise falls
 * back to the general decoder. That reader has its own key table, which must follow
 * VisitContainer.
 */
#include "pkg/http-common/metrics.h"

#include <charconv>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "pkg/http-common/json_record.h"
#include "pkg/utils/json.h"

namespace http_common {

namespace {

// Gives the bare bool argument a name at the calls. Only Encoder acts on it; Decoder accepts and
// ignores it, since an absent key leaves a member alone anyway.
constexpr bool kOmitZero = true;

// Every member of a host sample, in key order: one list for writing and
// reading alike.
template <class S, class V>
void VisitSys(S& s, V& v) {
  // The keys are the stored format: a changed key makes older samples lose that value on reading,
  // without a failure. S is const when writing and mutable when reading.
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

// A key added, moved or retyped here needs the same change in kKeys, Member and kNumbers of
// DirectContainerReader. Otherwise its texts no longer fit the direct path, and each read falls
// back to the slower one.
template <class S, class V>
void VisitContainer(S& s, V& v) {
  // Id keeps the full unsigned 64-bit range, which a double from Num could not hold exactly above
  // 2^53.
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

// Collects one record's members in the order of the calls. A value without a JSON form does not
// stop it; the first one is noted in bad, which the caller must look at before using out.
class Encoder {
 public:
  void Num(const char* key, double x, bool omit_zero = false) {
    // NaN does not equal 0, so it is not skipped here and still reaches the check below.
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
      // Each volume gets its own Encoder, whose bad is passed up unless an earlier one is already
      // noted, so the first problem in writing order is the one reported.
      Encoder e;
      VisitVolume(vol, e);
      if (bad.empty()) bad = e.bad;
      a.push_back(std::move(e.out));
    }
    out[key] = std::move(a);
  }
  void Temps(const char* key, const std::map<std::string, double>& temps) {
    // No sensors means no key at all; the keys inside come out sorted by name, as std::map holds
    // them.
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

// Has the same method names as Encoder, so the Visit templates work with either. The first failure
// stays in status and turns the later calls into no-ops; the caller checks status once at the end.
// It keeps a reference to the object, which must outlive it.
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
      // A number written with a fraction or an exponent is refused, even 5.0.
      if (m->is_number_integer())
        x = m->get<int64_t>();
      else
        Fail(key, *m, "integer");
    }
  }
  void Id(const char* key, uint64_t& x) {
    if (const auto* m = Member(key)) {
      // The parser marks integers without a minus sign as unsigned, so -1 fails here.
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
    // A null entry still adds a volume, with its members at their defaults, so positions are kept.
    // After a failure in an entry the loop ends.
    for (size_t i = 0; i < m->size() && status.Ok(); ++i) {
      const auto& e = (*m)[i];
      DockerVolume vol;
      if (!e.is_null()) {
        if (!e.is_object()) return Fail(key, e, "object");
        // The prefix builds the path shown in a failure: a text under "dt" in the first volume of
        // a host sample is reported as dv[0].dt.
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
      // A null temperature is skipped and not stored as 0, so the sensor is missing from the map.
      if (t.is_null()) continue;
      if (!t.is_number()) return Fail(key, t, "number");
      temps[name] = t.get<double>();
    }
  }

  errcode::Status status;

 private:
  // Gate for each read: after a failure it finds nothing, and an absent key and a null give the
  // same answer.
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

// A template cannot be passed as a function pointer without fixing its types, hence the small
// writer functions below as arguments.
template <class T, void (*Visit)(const T&, Encoder&)>
nlohmann::ordered_json Encode(const T& rec) {
  Encoder e;
  Visit(rec, e);
  // Returning a member is not an implicit move, so std::move spares a copy of the whole object.
  return std::move(e.out);
}

void SysWriter(const VySysStats& s, Encoder& e) { VisitSys(s, e); }
void ContainerWriter(const ContainerStat& s, Encoder& e) { VisitContainer(s, e); }
void VolumeWriter(const DockerVolume& s, Encoder& e) { VisitVolume(s, e); }

errcode::Expected<nlohmann::json> Parse(const std::string& text) {
  // The last argument turns off exceptions: malformed text gives a discarded value, which becomes
  // a failed Status.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return errcode::Status::Fail("invalid character in the stored metrics text");
  return j;
}

// The direct path for stored container samples. It reads the part of
// JSON that the server writes: an array of objects whose keys are exactly
// the known ones, each at most once, with values of their own type, and
// texts without escapes. Anything else (null, escapes, a key in another
// case, an unknown or repeated key, a number out of range, malformed text)
// is left to the general decoder, which then gives the answer or the
// failure; so whatever this reader accepts, it reads as that decoder does.
// Entries of other containers are checked but not built.
class DirectContainerReader {
 public:
  // Keeps views of the text and the name, without copies; both must outlive the reader.
  DirectContainerReader(std::string_view text, uint64_t id, std::string_view name)
      : p_(text.data()), end_(text.data() + text.size()), id_(id), name_(name) {}

  // False: the text is not in the direct path's form; `out` may then hold
  // some of its entries.
  bool Read(std::vector<ContainerStat>& out) {
    Skip();
    if (!Eat('[')) return false;
    Skip();
    if (!Eat(']')) {
      for (;;) {
        Skip();
        // A fresh Entry each time, so a key missing in one object does not take the value of the
        // object before.
        Entry e;
        if (!Eat('{') || !Object(e)) return false;
        // Both id and name must match. Only then are the number tokens converted, which saves that
        // work for the other containers.
        if (e.id == id_ && e.name == name_ && !Build(e, out)) return false;
        Skip();
        if (Eat(',')) continue;
        if (Eat(']')) break;
        return false;
      }
    }
    Skip();
    // Only white space may follow the array; anything else sends the text to the general decoder.
    return p_ == end_;
  }

 private:
  // The members in the order the server writes them (VisitContainer).
  enum Member { kId, kUuid, kIdSort, kName, kFirstNumber, kTime = kFirstNumber + 12, kMembers };
  // Indexed by Member: four leading members, twelve numbers from kFirstNumber = 4, and time at 16,
  // seventeen in all.
  static constexpr std::string_view kKeys[kMembers] = {"id", "uuid", "id_sort", "n",  "c",  "mu",  "mtot", "mp",  "ns",
                                                       "nr", "du",   "dt",      "dr", "dw", "ior", "iow",  "time"};
  // In the order of the number keys, offset by kFirstNumber: "du" is key 10, so entry 6,
  // VyDiskUsed. A swap here would silently exchange two measurements.
  static constexpr double ContainerStat::*kNumbers[kTime - kFirstNumber] = {
      &ContainerStat::Cpu,         &ContainerStat::Mem,           &ContainerStat::MemTotal,
      &ContainerStat::MemPct,      &ContainerStat::VyNetworkSent, &ContainerStat::VyNetworkRecv,
      &ContainerStat::VyDiskUsed,  &ContainerStat::VyDiskTotal,   &ContainerStat::VyDiskRead,
      &ContainerStat::VyDiskWired, &ContainerStat::VyDiskIoRead,  &ContainerStat::VyDiskIoWrite};

  // One entry as read: its texts and the tokens of its numbers point into
  // the stored text.
  struct Entry {
    uint64_t id = 0;
    std::string_view uuid, id_sort, name;
    int64_t time = 0;
    // An empty view means that the key was absent, as a token read from the text has at least one
    // digit.
    std::string_view numbers[kTime - kFirstNumber];
  };

  // The member a key names; kMembers for none. Keys usually come in the
  // server's order, so the one after the last is tried first.
  int MemberOf(std::string_view k) {
    if (next_ < kMembers && kKeys[next_] == k) return next_++;
    // A key out of turn is searched for, and the expectation moves behind it: if "du" follows "n",
    // this returns 10 and sets next_ to 11, so "dt" is again found at the first try.
    for (int i = 0; i < kMembers; ++i)
      if (kKeys[i] == k) return (next_ = i + 1) - 1;
    return kMembers;
  }

  // One object after its "{".
  bool Object(Entry& e) {
    next_ = 0;
    Skip();
    if (Eat('}')) return true;
    // One bit for each member; the seventeen fit into 32 bits. A second occurrence of a key finds
    // its bit set and leaves the text to the general decoder.
    uint32_t seen = 0;
    for (;;) {
      Skip();
      std::string_view k;
      if (!Text(k)) return false;
      const int m = MemberOf(k);
      if (m == kMembers || (seen & (1u << m))) return false;
      seen |= 1u << m;
      Skip();
      if (!Eat(':')) return false;
      Skip();
      bool ok = false;
      bool integer = false;
      switch (m) {
        case kId:
          ok = Unsigned(e.id);
          break;
        case kUuid:
          ok = Text(e.uuid);
          break;
        case kIdSort:
          ok = Text(e.id_sort);
          break;
        case kName:
          ok = Text(e.name);
          break;
        case kTime:
          ok = Signed(e.time);
          break;
        default:
          // Checks the number's form and range for each container but keeps just the token; Build
          // converts it later if the entry is the asked one.
          ok = Token(e.numbers[m - kFirstNumber], integer) && Finite(e.numbers[m - kFirstNumber]);
          break;
      }
      if (!ok) return false;
      Skip();
      // After a comma the loop demands another key, so a trailing comma before "}" is refused.
      if (Eat(',')) continue;
      return Eat('}');
    }
  }

  // The asked container's entry, its numbers read now.
  static bool Build(const Entry& e, std::vector<ContainerStat>& out) {
    // A number without a token keeps the default of ContainerStat, as it does in the general
    // decoder. The texts are copied here, so the result does not depend on the stored text.
    ContainerStat s;
    s.ContainerID = e.id;
    s.UUID = e.uuid;
    s.IDSort = e.id_sort;
    s.Name = e.name;
    s.VyCreated = e.time;
    for (int i = 0; i < kTime - kFirstNumber; ++i)
      if (!e.numbers[i].empty() && !Number(e.numbers[i], s.*kNumbers[i])) return false;
    out.push_back(std::move(s));
    return true;
  }

  void Skip() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  // Moves on only when the character matches, so callers can try one alternative after another.
  bool Eat(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  static bool Digit(char c) { return c >= '0' && c <= '9'; }
  void Digits() {
    while (p_ < end_ && Digit(*p_)) ++p_;
  }

  // A text without escapes and in valid UTF-8 (the general decoder refuses
  // any other bytes).
  bool Text(std::string_view& out) {
    if (!Eat('"')) return false;
    const char* begin = p_;
    while (p_ < end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out = std::string_view(begin, static_cast<size_t>(p_ - begin));
        ++p_;
        return true;
      }
      // A view cannot hold an unescaped copy, so a backslash ends the direct path; raw control
      // characters are not allowed in JSON texts.
      if (c < 0x20 || c == '\\') return false;
      if (c < 0x80) {
        ++p_;
        continue;
      }
      const size_t n = Utf8Length();
      if (n == 0) return false;
      p_ += n;
    }
    return false;
  }
  // The length of the UTF-8 sequence at p_; 0 when it is not one.
  size_t Utf8Length() const {
    // Tests the byte i places after p_ against a range, and first that it lies within the text, so
    // a sequence cut off at the end counts as invalid.
    auto in = [this](size_t i, unsigned lo, unsigned hi) {
      if (static_cast<size_t>(end_ - p_) <= i) return false;
      const auto c = static_cast<unsigned char>(p_[i]);
      return c >= lo && c <= hi;
    };
    const auto c = static_cast<unsigned char>(*p_);
    const bool tail2 = in(2, 0x80, 0xBF), tail3 = tail2 && in(3, 0x80, 0xBF);
    // Lead bytes C0 and C1 could only begin overlong forms and fall through to 0. The narrower
    // second-byte ranges below exclude overlong forms after E0 and F0, surrogates after ED, and
    // code points above U+10FFFF after F4.
    if (c >= 0xC2 && c <= 0xDF) return in(1, 0x80, 0xBF) ? 2 : 0;
    if (c == 0xE0) return in(1, 0xA0, 0xBF) && tail2 ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return in(1, 0x80, 0xBF) && tail2 ? 3 : 0;
    if (c == 0xED) return in(1, 0x80, 0x9F) && tail2 ? 3 : 0;
    if (c == 0xF0) return in(1, 0x90, 0xBF) && tail3 ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return in(1, 0x80, 0xBF) && tail3 ? 4 : 0;
    if (c == 0xF4) return in(1, 0x80, 0x8F) && tail3 ? 4 : 0;
    return 0;
  }

  // One number in JSON's grammar; `integer` when it has neither a fraction
  // nor an exponent.
  bool Token(std::string_view& out, bool& integer) {
    const char* begin = p_;
    Eat('-');
    // Nothing may follow a leading zero but a fraction or an exponent: "012" yields the token "0",
    // and the caller then stumbles over the "1" and refuses.
    if (Eat('0')) {
    } else if (p_ < end_ && *p_ >= '1' && *p_ <= '9') {
      Digits();
    } else {
      return false;
    }
    integer = true;
    if (Eat('.')) {
      integer = false;
      if (p_ == end_ || !Digit(*p_)) return false;
      Digits();
    }
    if (Eat('e') || Eat('E')) {
      integer = false;
      if (!Eat('+')) Eat('-');
      if (p_ == end_ || !Digit(*p_)) return false;
      Digits();
    }
    out = std::string_view(begin, static_cast<size_t>(p_ - begin));
    return true;
  }
  template <class T>
  static bool Whole(std::string_view t, T& x) {
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), x);
    // Both conditions count: the value fits the type, and the whole token was used.
    return ec == std::errc() && ptr == t.data() + t.size();
  }
  // A token as a number. The general decoder keeps an integer as an
  // integer (unsigned unless it has a sign) and converts it when a number
  // is asked for, so "-0" is 0.
  static bool Number(std::string_view t, double& x) {
    if (t.find_first_of(".eE") != std::string_view::npos) return Whole(t, x);
    if (t[0] == '-') {
      int64_t v = 0;
      if (!Whole(t, v)) return false;
      x = static_cast<double>(v);
    } else {
      // An integer above 64 bits, such as 18446744073709551616, fails here, and the general
      // decoder then reads the text.
      uint64_t v = 0;
      if (!Whole(t, v)) return false;
      x = static_cast<double>(v);
    }
    return true;
  }
  // The general decoder refuses a number too large for a double. Without
  // an exponent, up to 308 digits always fit.
  static bool Finite(std::string_view t) {
    double x = 0;
    // Shorter tokens without an exponent pass without a conversion; "1e400" is converted and
    // refused.
    return (t.size() <= 308 && t.find_first_of("eE") == std::string_view::npos) || Number(t, x);
  }
  bool Unsigned(uint64_t& x) {
    std::string_view t;
    bool integer = false;
    return Token(t, integer) && integer && t[0] != '-' && Whole(t, x);
  }
  bool Signed(int64_t& x) {
    std::string_view t;
    bool integer = false;
    if (!Token(t, integer) || !integer) return false;
    if (t[0] == '-') return Whole(t, x);
    // Without a sign the value is read as unsigned and then cast, the same conversion the general
    // decoder makes when asked for an int64_t, so both paths agree above the signed range too.
    uint64_t v = 0;
    if (!Whole(t, v)) return false;
    x = static_cast<int64_t>(v);
    return true;
  }

  const char* p_;
  const char* end_;
  const uint64_t id_;
  const std::string_view name_;
  int next_ = 0;  // the member whose key is expected next
};

}  // namespace

nlohmann::ordered_json ToJSON(const DockerVolume& v) { return Encode<DockerVolume, VolumeWriter>(v); }
nlohmann::ordered_json ToJSON(const VySysStats& s) { return Encode<VySysStats, SysWriter>(s); }
nlohmann::ordered_json ToJSON(const ContainerStat& s) { return Encode<ContainerStat, ContainerWriter>(s); }

nlohmann::ordered_json ToJSON(const QueryRange& q) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["start"] = q.Start;
  out["end"] = q.End;
  // Always an array, even without samples, whereas container_stats separates null for not set from
  // [] for set but empty.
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
  // Not set gives null; a set but empty list gives [].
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
  // The check comes before the text is made, so a NaN or an infinity is refused with its key and
  // never stored.
  if (!e.bad.empty()) return errcode::Status::Fail(e.bad);
  return utils::DumpJSON(e.out);
}

errcode::Expected<std::string> MarshalContainerStats(const std::vector<ContainerStat>& list) {
  auto a = nlohmann::ordered_json::array();
  for (const auto& s : list) {
    Encoder e;
    VisitContainer(s, e);
    // One such value fails the whole list; no shortened list is returned.
    if (!e.bad.empty()) return errcode::Status::Fail(e.bad);
    a.push_back(std::move(e.out));
  }
  return utils::DumpJSON(a);
}

errcode::Expected<VySysStats> UnmarshalSysStats(const std::string& text) {
  auto j = Parse(text);
  if (!j) return j.Err();
  // A stored null is refused here, unlike in UnmarshalContainerStats.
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
    // A null entry becomes a default sample, so the list is as long as the stored array.
    ContainerStat s;
    if (!e.is_null()) {
      if (!e.is_object()) return detail::Mismatch("[" + std::to_string(i) + "]", e, "object");
      // Failures name the entry, for example [2].mu.
      Decoder d(e, "[" + std::to_string(i) + "].");
      VisitContainer(s, d);
      if (!d.status.Ok()) return d.status;
    }
    list.push_back(std::move(s));
  }
  return list;
}

// Appends the samples that match both id and name to out and leaves its earlier entries alone.
// When it fails, out is as it was before the call. In the fallback, a bad entry of another
// container also fails the call.
errcode::Status UnmarshalContainerStatsOf(const std::string& text, uint64_t id, std::string_view name,
                                          std::vector<ContainerStat>& out) {
  const size_t before = out.size();
  if (DirectContainerReader(text, id, name).Read(out)) return errcode::Status::OK();
  // Removes what the direct reader added before it gave up. With 3 entries before and 2 added, out
  // shrinks to 3 again; otherwise the fallback would add those 2 a second time.
  out.erase(out.begin() + static_cast<std::ptrdiff_t>(before), out.end());
  auto list = UnmarshalContainerStats(text);
  if (!list) return list.Err();
  for (auto& e : *list)
    if (e.ContainerID == id && e.Name == name) out.push_back(std::move(e));
  return errcode::Status::OK();
}

}  // namespace http_common
