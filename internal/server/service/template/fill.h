// How the template service turns requests and document entries into rows
// and rows into the web API's items. The routes and the document share these,
// so a child imported from a document is stored exactly as one created by
// its route.
#pragma once

#include <string>
#include <vector>

#include "internal/server/service/template/template.h"
#include "pkg/errcode/errcode.h"
#include "pkg/http-common/template.h"
#include "pkg/storage/db/models/template.h"

namespace server::service::template_ {

namespace m = storage::db::models;
namespace hc = http_common;

inline void Fill(m::TemplateEnvironment& r, const hc::Env& q) {
  r.Key = q.Key;
  r.Value = q.Value;
}

inline void Fill(m::TemplateSharedDirectory& r, const hc::ShareDirectoryItem& q) {
  r.Source = q.Source;
  r.Target = q.Target;
  r.Readonly = q.Readonly;
}

inline void Fill(m::TemplateNetwork& r, const hc::NetworkItem& q) {
  r.Name = q.Name;
  r.IP = q.IP;
  r.Netmask = q.Netmask;
  r.Gateway = q.Gateway;
  r.Mac = q.Mac;
  r.PlatformNetwork = q.PlatformNetwork;
}

// From the route's request or the document's entry, which share the names.
template <class Q>
void Fill(m::TemplateFile& r, const Q& q) {
  r.AbsolutePath = q.AbsolutePath;
  r.DeleteProtection = q.DeleteProtection;
  r.ModifyProtection = q.ModifyProtection;
}

template <class Q>
void Fill(m::TemplateProc& r, const Q& q) {
  r.AbsolutePath = q.AbsolutePath;
}

template <class Q>
void Fill(m::TemplateNetworkWhitelist& r, const Q& q) {
  r.CIDR = q.CIDR;
  r.Port = q.Port;
  r.Protocol = NormalizeProtocols(q.Protocol);
}

template <class Q>
void Fill(m::TemplateNetworkProcessWhitelist& r, const Q& q) {
  r.ProcessPath = q.ProcessPath;
}

inline void Fill(m::TemplateVolume& r, const hc::CreateOrUpdateVolumeRequest& q) {
  r.Name = q.VolumeName;
  r.Desc = q.Desc;
  r.Size = q.Size;
  r.Endpoint = q.Endpoint;
}

// The value rules of each child row, as a container would take the row over.
inline errcode::Status CheckRow(const m::TemplateEnvironment& r) { return container::CheckEnvKey(r.Key); }
inline errcode::Status CheckRow(const m::TemplateSharedDirectory& r) {
  return container::CheckSharedDirectory(r.Source, r.Target);
}
inline errcode::Status CheckRow(const m::TemplateNetwork& r) { return container::CheckInterface(r); }
inline errcode::Status CheckRow(const m::TemplateFile& r) {
  return container::CheckPathInContainer("absolute_path", r.AbsolutePath);
}
inline errcode::Status CheckRow(const m::TemplateProc& r) {
  return container::CheckPathInContainer("absolute_path", r.AbsolutePath);
}
inline errcode::Status CheckRow(const m::TemplateNetworkWhitelist& r) {
  return container::CheckStoredWhitelistRule(r.CIDR, r.Port, r.Protocol);
}
inline errcode::Status CheckRow(const m::TemplateNetworkProcessWhitelist& r) {
  return container::CheckPathInContainer("process_path", r.ProcessPath);
}
inline errcode::Status CheckRow(const m::TemplateVolume& r) {
  if (IsRootVolume(r.Name, r.Endpoint)) return errcode::Status::OK();
  return container::CheckVolume(r.Name, r.Endpoint, r.Size);
}

// The root volume every new template starts with.
inline m::TemplateVolume RootVolume(uint64_t template_id) {
  m::TemplateVolume v;
  v.TemplateID = template_id;
  v.Name = "-";
  v.Desc = "root";
  v.Endpoint = "/";
  v.Size = 10;
  return v;
}

inline errcode::Error ReservedVolumeName() {
  return errcode::InvalidParams.WithDetails("System volume name and endpoint cannot be used");
}
inline errcode::Error RootVolumeRefusal() {
  return errcode::InvalidParams.WithDetails("System volume cannot be changed or deleted");
}

inline void FillQuota(hc::ContainerQuota& q, const m::Template& t) {
  q.CPUPriority = t.CPUPriority;
  q.DiskPriority = t.DiskPriority;
  q.Cpus = t.Cpus;
  q.MemoryReservation = t.MemoryReservation;
  q.MemoryLimit = t.MemoryLimit;
  q.DownloadBandwidth = t.DownloadBandwidth;
  q.UploadBandwidth = t.UploadBandwidth;
  q.DeviceReadBps = t.DeviceReadBps;
  q.DeviceWriteBps = t.DeviceWriteBps;
  q.DeviceReadIOps = t.DeviceReadIOps;
  q.DeviceWriteIOps = t.DeviceWriteIOps;
}

// The settings of the list item and the document; the list leaves the
// high-availability details out (they are read through their own route).
inline void FillOther(hc::TemplateOther& o, const m::Template& t, bool with_ha) {
  o.Memory = t.MemoryLimit;
  o.RootDisk = t.StorageOption;
  o.IPC = t.IPC;
  o.GraphicalLaunch = t.GraphicalLaunch;
  o.NetworkProcessMode = t.NetworkProcessMode;
  o.ProcessMode = t.ProcessMode;
  o.KeyFile = t.KeyFile;
  o.HighAvailability = t.IsHighAvailability;
  if (with_ha) {
    o.HaAlertType = t.HaAlertType;
    o.HaRestartNumber = t.HaRestartNumber;
    o.HaRestartTimeInterval = t.HaRestartTimeInterval;
  }
  o.Level = t.Level;
  o.AccessControl = t.AccessControl;
  o.Softstop = t.Softstop;
  o.Debug = t.Debug;
}

inline std::vector<hc::NetworkWhiteListItem> WhitelistItems(const std::vector<m::TemplateNetworkWhitelist>& rows,
                                                            bool with_id) {
  std::vector<hc::NetworkWhiteListItem> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back({with_id ? r.ID : 0, r.CIDR, r.Port, SplitProtocols(r.Protocol)});
  return out;
}

inline std::vector<hc::TemplateVolumeItem> VolumeItems(const std::vector<m::TemplateVolume>& rows, bool with_id) {
  std::vector<hc::TemplateVolumeItem> out;
  out.reserve(rows.size());
  for (const auto& r : rows)
    out.push_back({with_id ? r.ID : 0, r.Name, r.Desc, static_cast<double>(r.Size), r.Endpoint});
  return out;
}

}  // namespace server::service::template_
