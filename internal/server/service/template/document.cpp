// The export and import document of a template.
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "internal/server/service/ha/ha.h"
#include "internal/server/service/template/fill.h"
#include "internal/server/service/template/template.h"
#include "pkg/utils/json.h"
#include "pkg/utils/json_parse.h"

namespace server::service::template_ {

namespace {

// The `digits` hex digits at `at`, or -1.
int64_t Hex(std::string_view s, size_t at, size_t digits) {
  // An escape cut off by the end of the text is refused here, before a pointer past the end is
  // formed.
  if (at + digits > s.size()) return -1;
  uint32_t v = 0;
  const char* end = s.data() + at + digits;
  auto [stop, ec] = std::from_chars(s.data() + at, end, v, 16);
  // Requiring stop == end refuses a partly valid run such as "4g", where from_chars would stop
  // after the 4. The result is widened to 64 bits so that FFFFFFFF stays distinct from the -1 of a
  // failure.
  return ec == std::errc() && stop == end ? int64_t{v} : -1;
}

// Picks one to four bytes by the size of the code point. U+20AC takes the three-byte branch: 0xE0
// | 2, 0x80 | 2 and 0x80 | 0x2C give E2 82 AC. The caller must have passed the value through
// ValidRune, since the last branch does not check the upper limit.
void AppendUTF8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Surrogates have no UTF-8 form of their own and are refused. The -1 that Hex returns on failure
// is refused too, so callers need no separate test for it.
bool ValidRune(int64_t r) { return r >= 0 && r <= 0x10FFFF && !(r >= 0xD800 && r <= 0xDFFF); }

// A list read for the export; a list that cannot be read fails the export
// rather than leaving the document without it.
template <class T>
Status Read(Expected<T> r, T& out, const char* what) {
  // The wrap names the list, so the failed export tells which of its reads went wrong.
  if (!r) return r.Err().Wrap(std::string("read ") + what);
  out = std::move(*r);
  return Status::OK();
}

// A child list of the import that the database refused: a clash inside the
// document or a value a column cannot hold is the document's fault.
Status ListFailure(const char* list, const Status& st) {
  // These two kinds become InvalidParams with the list's name; any other failure keeps its own
  // error and only gains the context.
  if (st.Is(errcode::ErrorKind::kDuplicate) || st.Is(errcode::ErrorKind::kInvalid))
    return errcode::InvalidParams.WithDetails(std::string("template: ") + list + ": " + st.Message());
  return st.Wrap(std::string("import ") + list);
}

// Turns the items of one document list into rows in the same order, which lets CheckRows report a
// row's index as the item's. The parent id is set after Fill, so nothing Fill writes can replace
// it.
template <class R, class Item>
std::vector<R> Rows(const std::vector<Item>& items, uint64_t template_id) {
  std::vector<R> rows(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    Fill(rows[i], items[i]);
    rows[i].TemplateID = template_id;
  }
  return rows;
}

// The document's volumes as rows; sizes are cut to whole GB.
Expected<std::vector<m::TemplateVolume>> VolumeRows(const std::vector<hc::TemplateVolumeItem>& items,
                                                    uint64_t template_id) {
  std::vector<m::TemplateVolume> rows;
  bool has_root = false;
  for (size_t i = 0; i < items.size(); ++i) {
    // The range test is written as a negation so that NaN, for which both comparisons are false,
    // is refused as well.
    const auto& v = items[i];
    // Beyond these the cast to a whole number is undefined.
    if (!(v.Size > -9.2e18 && v.Size < 9.2e18))
      return Status(
          errcode::InvalidParams.WithDetails("template: volumes[" + std::to_string(i) + "].size is out of range"));
    m::TemplateVolume r;
    r.TemplateID = template_id;
    r.Name = v.Name;
    r.Desc = v.Desc;
    // Cuts towards zero: 10.9 becomes 10 and 0.5 becomes 0. Whether the cut size is acceptable is
    // left to CheckRows, which runs on the finished rows.
    r.Size = static_cast<int64_t>(std::trunc(v.Size));
    r.Endpoint = v.Endpoint;
    has_root = has_root || IsRootVolume(r.Name, r.Endpoint);
    rows.push_back(std::move(r));
  }
  // Containers made from a template take its volumes as theirs, the root
  // one included, and no route can add a root volume later.
  if (!has_root) rows.insert(rows.begin(), RootVolume(template_id));
  return rows;
}

// The columns with a default other than zero where 0 means something ("no
// limit" on the node), by their document key: a key the document gives
// with 0 keeps 0, a missing key takes the default. A level or priority of
// 0 means nothing and takes the default as a missing one does.
struct Defaulted {
  // The key is looked up in the parsed JSON, the column is what the update writes, and the field
  // is where the decoded number stands. Key and column can differ, as root_disk and storage_option
  // do.
  const char* key;
  const char* column;
  int64_t hc::FullTemplate::*field;
};
constexpr Defaulted kDefaulted[] = {
    {"root_disk", "storage_option", &hc::FullTemplate::RootDisk},
    {"cpus", "cpus", &hc::FullTemplate::Cpus},
    {"memory_reservation", "memory_reservation", &hc::FullTemplate::MemoryReservation},
    {"memory_limit", "memory_limit", &hc::FullTemplate::MemoryLimit},
};

// A value the rules refuse, named as the document names it.
Status InDocument(const std::string& where, const Status& st) {
  // Success passes through unchanged, so callers may hand over any status.
  if (st.Ok()) return st;
  std::string detail = errcode::DetailOf(st);
  return errcode::InvalidParams.WithDetails("template: " + where + ": " + detail);
}

// Stops at the first row refused and names it by list and zero-based index, so a bad third
// variable is reported under envs[2]. CheckRow is chosen by the row type.
template <class R>
Status CheckRows(const char* list, const std::vector<R>& rows) {
  for (size_t i = 0; i < rows.size(); ++i)
    if (Status st = CheckRow(rows[i]); !st.Ok())
      return InDocument(std::string(list) + "[" + std::to_string(i) + "]", st);
  return Status::OK();
}

// The document's settings as the rules of a container's settings take
// them, defaults in place of what the document leaves out.
Status CheckSettings(const hc::FullTemplate& d) {
  if (Status st = container::CheckTemplateName(d.Name); !st.Ok()) return InDocument("name", st);
  // A level of 0 stands for a missing one, so 4 is checked in its place; the document itself is
  // not changed.
  if (Status st = container::CheckLevel(d.Level == 0 ? 4 : d.Level); !st.Ok()) return InDocument("level", st);
  // A copy, so that the substitutes for zero priorities serve the check only and TemplateRow still
  // sees the zeros of the document.
  hc::ContainerQuota q = d;
  if (q.CPUPriority == 0) q.CPUPriority = 1;
  if (q.DiskPriority == 0) q.DiskPriority = 1;
  if (Status st = container::CheckQuota(q); !st.Ok()) return InDocument("quota", st);
  if (Status st = container::CheckRootDisk(d.RootDisk); !st.Ok()) return InDocument("root_disk", st);
  if (Status st = container::CheckSoftstop(d.Softstop); !st.Ok()) return InDocument("softstop", st);
  if (Status st = container::CheckIpcName(d.IPC); !st.Ok()) return InDocument("ipc", st);
  // The high availability settings lie flat in the document; they are gathered here because their
  // rules are checked as a group.
  hc::HaConfig ha;
  ha.HaStatus = d.HighAvailability;
  ha.HaAlertType = d.HaAlertType;
  ha.HaRestartNumber = d.HaRestartNumber;
  ha.HaRestartTimeInterval = d.HaRestartTimeInterval;
  if (Status st = ha::CheckHaConfig(ha); !st.Ok()) return InDocument("high_availability", st);
  return Status::OK();
}

// Copies the scalar settings only; the child lists need the new template's id and are stored
// separately. Zeros are copied as they stand, and ImportTemplate decides which of them must be
// written explicitly. The document's RootDisk goes into StorageOption.
m::Template TemplateRow(const hc::FullTemplate& d) {
  m::Template t;
  t.Name = d.Name;
  t.Description = d.Description;
  t.StorageOption = d.RootDisk;
  t.IPC = d.IPC;
  t.GraphicalLaunch = d.GraphicalLaunch;
  t.NetworkProcessMode = d.NetworkProcessMode;
  t.ProcessMode = d.ProcessMode;
  t.KeyFile = d.KeyFile;
  t.IsHighAvailability = d.HighAvailability;
  t.HaAlertType = d.HaAlertType;
  t.HaRestartNumber = d.HaRestartNumber;
  t.HaRestartTimeInterval = d.HaRestartTimeInterval;
  t.Level = d.Level;
  t.AccessControl = d.AccessControl;
  t.Softstop = d.Softstop;
  t.Debug = d.Debug;
  t.CPUPriority = d.CPUPriority;
  t.DiskPriority = d.DiskPriority;
  t.Cpus = d.Cpus;
  t.MemoryReservation = d.MemoryReservation;
  t.MemoryLimit = d.MemoryLimit;
  t.DownloadBandwidth = d.DownloadBandwidth;
  t.UploadBandwidth = d.UploadBandwidth;
  t.DeviceReadBps = d.DeviceReadBps;
  t.DeviceWriteBps = d.DeviceWriteBps;
  t.DeviceReadIOps = d.DeviceReadIOps;
  t.DeviceWriteIOps = d.DeviceWriteIOps;
  return t;
}

}  // namespace

// Undoes the backslash escapes in one pass. A single character or escape that does not fit the
// form rejects the whole text with nullopt, and ReadImportDocument then keeps the description as
// it was given. Printable text without quotes or backslashes comes back unchanged.
std::optional<std::string> UnescapeOldDescription(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Such a body is printable ASCII with every quote escaped.
    if (c < 0x20 || c >= 0x7F || c == '"') return std::nullopt;
    if (c != '\\') {
      out += static_cast<char>(c);
      continue;
    }
    // Steps onto the character after the backslash; a backslash that ends the text escapes nothing
    // and is refused.
    if (++i == s.size()) return std::nullopt;
    switch (char e = s[i]) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case 'x': {
        int64_t v = Hex(s, i + 1, 2);
        if (v < 0) return std::nullopt;
        out += static_cast<char>(v);
        // Moves to the last digit; the loop's own increment then steps past it. The other numeric
        // escapes advance in the same way.
        i += 2;
        break;
      }
      case 'u':
      case 'U': {
        size_t digits = e == 'u' ? 4 : 8;
        int64_t r = Hex(s, i + 1, digits);
        if (!ValidRune(r)) return std::nullopt;
        AppendUTF8(out, static_cast<uint32_t>(r));
        i += digits;
        break;
      }
      default: {
        // Three octal digits, a byte.
        if (e < '0' || e > '7' || i + 2 >= s.size()) return std::nullopt;
        // The first digit is at i itself, unlike the hex forms, where a letter comes first. \101
        // gives 1*64 + 0*8 + 1 = 65, the letter A.
        int v = 0;
        for (size_t k = i; k < i + 3; ++k) {
          if (s[k] < '0' || s[k] > '7') return std::nullopt;
          v = v * 8 + (s[k] - '0');
        }
        // Three octal digits reach 511, but a byte ends at \377; \400 would be 256 and is refused.
        if (v > 255) return std::nullopt;
        out += static_cast<char>(v);
        i += 2;
      }
    }
  }
  return out;
}

// Loads the template's row, then its child lists, and writes them as one JSON document, returned
// together with the template's name. An unknown id fails at the first read.
Expected<ExportedTemplate> Template::ExportTemplate(uint64_t id) {
  m::Template t;
  t.ID = id;
  if (Status st = t.Get(db_); !st.Ok()) return st;
  hc::FullTemplate d;
  d.Name = t.Name;
  d.Description = t.Description;
  // Tells the import to take the description literally. Without the mark, a description that
  // really contains a backslash followed by n would come back with a line break.
  d.PlainDescription = true;
  FillOther(d, t, true);
  FillQuota(d, t);
  std::vector<m::TemplateNetworkWhitelist> rules;
  std::vector<m::TemplateVolume> volumes;
  // The braced list is built before the loop starts, so all the reads run, in the order written,
  // even when an early one fails. The first failure in that order is returned.
  for (Status st :
       {Read(t.ListEnvsWithoutID(db_, id), d.Envs, "envs"),
        Read(t.ListSharedDirectoriesWithoutID(db_, id), d.ShareDirectories, "shared directories"),
        Read(t.ListNetworksWithoutID(db_, id), d.Networks, "networks"),
        Read(t.ListKeyFilesWithoutID(db_, id), d.KeyFiles, "key files"),
        Read(t.ListProcessesWithoutID(db_, id), d.Procs, "processes"),
        Read(t.ListNetworkWhiteList(db_, id), rules, "network whitelist"),
        Read(t.ListNetworkProcessWhiteListWithoutId(db_, id), d.NetworkProcesses, "network process whitelist"),
        Read(t.GetTemplateVolumes(db_), volumes, "volumes")})
    if (!st.Ok()) return st;
  // These two lists were read as full rows and are converted to document items here; the others
  // were read straight into the document.
  d.NetworkWhitelist = WhitelistItems(rules, false);
  d.Volumes = VolumeItems(volumes, false);
  // Both counts are taken from the lists just filled, so they cannot disagree with the document's
  // contents.
  d.DiskCount = static_cast<int64_t>(d.Volumes.size());
  d.NetworkCount = static_cast<int64_t>(d.Networks.size());
  return ExportedTemplate{utils::DumpJSON(hc::ToJSON(d)), t.Name};
}

// Parses, decodes and checks a document without touching the database. The JSON is returned beside
// the decoded form because only there can a key given as 0 be told from a missing one.
Expected<ImportDocument> ReadImportDocument(std::string_view text) {
  ImportDocument out;
  nlohmann::json& j = out.json;
  if (Status st = utils::ParseJSON(text, j); !st.Ok())
    return Status(errcode::InvalidParams.WithDetails("template: " + st.Message()));
  if (!j.is_object()) return Status(errcode::InvalidParams.WithDetails("template: not a JSON object"));
  hc::FullTemplate& d = out.doc;
  if (Status st = hc::FromJSON(j, d); !st.Ok())
    return Status(errcode::InvalidParams.WithDetails("template: " + st.Message()));
  // A document without the mark may carry an escaped description. It is decoded before the
  // settings are checked, and text that does not fit the escaped form stays as it is.
  if (!d.PlainDescription)
    if (auto plain = UnescapeOldDescription(d.Description)) d.Description = std::move(*plain);
  if (Status st = CheckSettings(d); !st.Ok()) return st;
  return out;
}

// Reads and checks the document first, so a malformed one is refused before a transaction is
// opened. The template's row and its lists are then stored together, and the new id is returned.
Expected<uint64_t> Template::ImportTemplate(const hc::ImportTemplateRequest& req) {
  auto read = ReadImportDocument(req.Template);
  if (!read) return read.Err();
  const nlohmann::json& j = read->json;
  hc::FullTemplate& d = read->doc;

  m::Template t = TemplateRow(d);
  std::vector<std::pair<std::string, storage::db::Value>> zeros;
  for (const auto& c : kDefaulted) {
    // A null counts as a missing key. With "cpus": 0 the column is added to the zeros to be
    // written; without the key the field is also 0, but nothing is added and the default stands.
    const nlohmann::json* given = hc::detail::FindMember(j, c.key);
    if (given && !given->is_null() && d.*c.field == 0) zeros.emplace_back(c.column, int64_t{0});
  }
  // One transaction covers the row and its lists, so a list refused late does not leave a
  // half-imported template behind.
  Status st = db_.Transaction([&](storage::db::Tx& tx) -> Status {
    // Must come first: it gives the template the id that the child rows below refer to.
    if (Status created = t.Create(tx); !created.Ok()) return created;
    if (!zeros.empty())
      if (Status kept = t.UpdateFields(tx, zeros); !kept.Ok()) return kept.Wrap("import the settings");
    const uint64_t id = t.ID;
    // Each list goes through the same steps: build the rows, check them by the rules, then insert
    // them. Checking first lets a bad value be reported with its index, while a refusal by the
    // database can name only the list.
    auto envs = Rows<m::TemplateEnvironment>(d.Envs, id);
    if (Status s = CheckRows("envs", envs); !s.Ok()) return s;
    if (Status s = t.CreateEnvs(tx, envs); !s.Ok()) return ListFailure("envs", s);
    auto dirs = Rows<m::TemplateSharedDirectory>(d.ShareDirectories, id);
    if (Status s = CheckRows("share_directories", dirs); !s.Ok()) return s;
    if (Status s = t.CreateSharedDirectories(tx, dirs); !s.Ok()) return ListFailure("share_directories", s);
    auto nets = Rows<m::TemplateNetwork>(d.Networks, id);
    if (Status s = CheckRows("networks", nets); !s.Ok()) return s;
    if (Status s = t.CreateNetworks(tx, nets); !s.Ok()) return ListFailure("networks", s);
    auto files = Rows<m::TemplateFile>(d.KeyFiles, id);
    if (Status s = CheckRows("keyfiles", files); !s.Ok()) return s;
    if (Status s = t.CreateKeyFiles(tx, files); !s.Ok()) return ListFailure("keyfiles", s);
    auto procs = Rows<m::TemplateProc>(d.Procs, id);
    if (Status s = CheckRows("procs", procs); !s.Ok()) return s;
    if (Status s = t.CreateProcesses(tx, procs); !s.Ok()) return ListFailure("procs", s);
    auto rules = Rows<m::TemplateNetworkWhitelist>(d.NetworkWhitelist, id);
    if (Status s = CheckRows("network_whitelist", rules); !s.Ok()) return s;
    if (Status s = t.CreateNetworkWhiteList(tx, rules); !s.Ok()) return ListFailure("network_whitelist", s);
    auto paths = Rows<m::TemplateNetworkProcessWhitelist>(d.NetworkProcesses, id);
    if (Status s = CheckRows("network_processes", paths); !s.Ok()) return s;
    if (Status s = t.CreateNetworkProcessWhiteList(tx, paths); !s.Ok()) return ListFailure("network_processes", s);
    // Volumes have a builder of their own, which can itself fail on a size and adds the root
    // volume when the document has none. An empty list therefore still stores one row.
    auto volumes = VolumeRows(d.Volumes, id);
    if (!volumes) return volumes.Err();
    if (Status s = CheckRows("volumes", *volumes); !s.Ok()) return s;
    if (Status s = t.CreateVolumes(tx, *volumes); !s.Ok()) return ListFailure("volumes", s);
    return Status::OK();
  });
  if (!st.Ok()) return st;
  // The lambda worked on t by reference, so the id set inside the transaction is available here.
  return t.ID;
}

}  // namespace server::service::template_
