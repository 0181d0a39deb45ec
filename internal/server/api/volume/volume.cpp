/*
 * Serves the volume routes of one container on one node. Each handler first has Read check the
 * path, then calls a service built for this request from the shared database and clients, and
 * answers with the data or through Failed. Create and update parse their body between these steps,
 * so a bad path is reported before a bad body. Read sends its own error reply, and its caller must
 * simply return.
 */
#include "internal/server/api/volume/volume.h"

#include <charconv>

#include "internal/server/api/handler.h"
#include "internal/server/service/volume/volume.h"
#include "pkg/logger/logger.h"

namespace server::api::volume {

namespace svc = service::volume;

namespace {

// Shared by all six handlers, so that their replies keep one form.
constexpr Call::Style kStyle{true, false};

// A positive decimal number, or nullopt.
std::optional<uint64_t> Positive(const std::string& text) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Three refusals in one: ec catches text without leading digits and values beyond 64 bits, the
  // end check catches a tail, and zero is no id. So "12" gives 12, while "", "-1", "12a" and "0"
  // give nullopt.
  if (ec != std::errc() || end != text.data() + text.size() || v == 0) return std::nullopt;
  return v;
}

// The path of one volume route: the node, the container's name and, where
// the route has one, the volume. Each check answers in its own words.
struct Target {
  uint64_t node_id = 0;
  std::string name;
  // Stays 0 on routes without a volume; Positive never yields 0, so it cannot be mistaken for an
  // id that was read.
  uint64_t volume_id = 0;
};

// Checks in a fixed order: the node id, then the presence of the name and volume, then the
// volume's number. On nullopt the error has already been answered through call, and a second reply
// must not follow. The text in missing goes both to the log and to the client.
std::optional<Target> Read(Call& call, bool with_volume, const char* missing) {
  web::Context& c = call.Ctx();
  Target t;
  std::string node = c.Param("node_id");
  auto id = Positive(node);
  if (!id) {
    // The longer text, with the value as received, goes to the log only; the client gets the short
    // one.
    logger::Errorf("invalid node ID: %s", "strconv.ParseUint: parsing \"" + node + "\": invalid syntax");
    call.Fail(errcode::InvalidParams.WithDetails("invalid node ID"));
    return std::nullopt;
  }
  t.node_id = *id;
  t.name = c.Param("name");
  std::string volume = with_volume ? c.Param("volume_id") : "";
  // Tested before the volume is parsed, so an absent volume is answered with missing and a
  // malformed one, such as "x", with its own message.
  if (t.name.empty() || (with_volume && volume.empty())) {
    logger::Errorf("%s", missing);
    call.Fail(errcode::InvalidParams.WithDetails(missing));
    return std::nullopt;
  }
  if (with_volume) {
    auto vid = Positive(volume);
    if (!vid) {
      logger::Errorf("volume ID is invalid");
      call.Fail(errcode::InvalidParams.WithDetails("volume ID is invalid"));
      return std::nullopt;
    }
    t.volume_id = *vid;
  }
  return t;
}

// A service failure: logged with the handler's line, a coded one answered
// as it is, any other as ServerError with its text.
void Failed(Call& call, const errcode::Status& st, const char* line) {
  // Only a coded status is logged here. For any other, Fail is left with the format given to the
  // Call, which is why each handler passes the same text in both places. The line needs exactly
  // one %s.
  if (st.Coded()) logger::Errorf(line, st.Message());
  call.Fail(st);
}

}  // namespace

void Volume::CreateContainerVolume(web::Context& c) const {
  Call call(c, "create volume failed: %s", kStyle);
  auto t = Read(call, false, "container name is required");
  if (!t) return;
  http_common::CreateContainerVolumeRequest req;
  // Parsed with BindJSON directly, so that the reason for the failure can be put into the details
  // of InvalidParams.
  if (errcode::Status st = web::BindJSON(c, req); !st.Ok()) {
    logger::Errorf("invalid request body: %s", BindFailureText(st));
    return call.Fail(errcode::InvalidParams.WithDetails(BindFailureText(st)));
  }
  if (req.Size == 0 || req.Endpoint.empty()) {
    logger::Errorf("size and endpoint are required");
    return call.Fail(errcode::InvalidParams.WithDetails("volume size and endpoint are required"));
  }
  // These two values are kept for the system volume and are refused before the service sees them.
  // The test is for the exact text: "/data" passes, "/" does not.
  if (req.Name == "-" || req.Endpoint == "/") {
    logger::Errorf("container name and endpoint cannot be used");
    return call.Fail(errcode::InvalidParams.WithDetails("System volume name and endpoint cannot be used"));
  }
  errcode::Status st = svc::Service(db_, clients_).CreateContainerVolume(t->node_id, t->name, req);
  if (!st.Ok()) return Failed(call, st, "create volume failed: %s");
  // The data carries a code and message of its own; ordered_json keeps the keys in the order
  // written.
  call.Data(nlohmann::ordered_json{
      {"code", 200}, {"msg", "Container volume create successfully"}, {"create_container_volume", true}});
}

void Volume::ListContainerVolume(web::Context& c) const {
  Call call(c, "list volume failed, %s", kStyle);
  auto t = Read(call, false, "container name is required");
  if (!t) return;
  auto items = svc::Service(db_, clients_).ListContainerVolume(t->node_id, t->name);
  if (!items) return Failed(call, items.Err(), "list volume failed, %s");
  call.Data(http_common::VolumeList{*items});
}

void Volume::GetContainerVolume(web::Context& c) const {
  Call call(c, "list volume failed, %s", kStyle);
  auto t = Read(call, true, "container name and volume ID is required");
  if (!t) return;
  auto item = svc::Service(db_, clients_).GetContainerVolume(t->node_id, t->name, t->volume_id);
  if (!item) return Failed(call, item.Err(), "list volume failed, %s");
  call.Data(*item);
}

void Volume::UpdateContainerVolume(web::Context& c) const {
  Call call(c, "update volume failed, %s", kStyle);
  auto t = Read(call, true, "container name and volume ID are required");
  if (!t) return;
  http_common::UpdateContainerVolumeRequest req;
  if (errcode::Status st = web::BindJSON(c, req); !st.Ok()) {
    logger::Errorf("invalid request body: %s", BindFailureText(st));
    return call.Fail(errcode::InvalidParams.WithDetails(BindFailureText(st)));
  }
  // The volume to change is named by the path alone; the body is passed beside it as the new
  // values.
  errcode::Status st = svc::Service(db_, clients_).UpdateContainerVolume(t->node_id, t->name, t->volume_id, req);
  if (!st.Ok()) return Failed(call, st, "update volume failed, %s");
  call.Data(nlohmann::ordered_json{{"code", 200}, {"msg", "Container volume updated successfully"}});
}

void Volume::DeleteContainerVolume(web::Context& c) const {
  Call call(c, "delete volume failed: %s", kStyle);
  auto t = Read(call, true, "container name and volume ID are required");
  if (!t) return;
  errcode::Status st = svc::Service(db_, clients_).DeleteContainerVolume(t->node_id, t->name, t->volume_id);
  if (!st.Ok()) return Failed(call, st, "delete volume failed: %s");
  call.Data(nlohmann::ordered_json{{"code", 200}, {"msg", "Container volume delete successfully"}});
}

void Volume::GetContainerVolumeOperateLogs(web::Context& c) const {
  Call call(c, "get container operateLogs operateLogs failed, %s", kStyle);
  auto t = Read(call, false, "nodeID and containerName are required");
  if (!t) return;
  auto lines = svc::Service(db_, clients_).GetContainerVolumeOperateLogs(t->node_id, t->name);
  if (!lines) return Failed(call, lines.Err(), "get container operateLogs operateLogs failed, %s");
  call.Data(http_common::VolumeAuditLogs{*lines});
}

}  // namespace server::api::volume
