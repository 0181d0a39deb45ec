#include "internal/server/api/image/image.h"

#include <charconv>
#include <optional>

#include "internal/server/service/image/image.h"
#include "internal/server/service/image/names.h"
#include "internal/server/service/service-common/service_common.h"
#include "pkg/config/config.h"
#include "pkg/http-common/image.h"
#include "pkg/logger/logger.h"
#include "pkg/query/query.h"
#include "pkg/registry/registry.h"
#include "pkg/response/response.h"
#include "pkg/web/bind.h"

namespace server::api::image {

namespace svc = service::image;
namespace hc = http_common;
using errcode::Status;

namespace {

// The request as the upload pipeline reads it; the progress task writes
// the stream from its own thread while this request's thread reads.
class ContextExchange : public svc::UploadExchange {
 public:
  explicit ContextExchange(web::Context& c) : c_(c) {}
  std::optional<uint64_t> ContentLength() const override { return c_.ContentLength(); }
  std::string Header(std::string_view name) const override { return c_.Header(name); }
  errcode::Expected<size_t> ReadBody(char* buf, size_t n) override { return c_.ReadBody(buf, n); }
  Status BeginStream(const std::vector<std::pair<std::string, std::string>>& headers) override {
    for (const auto& [k, v] : headers) c_.SetHeader(k, v);
    return c_.BeginStream(200);
  }
  Status WriteStream(std::string_view text) override { return c_.WriteStream(text); }

 private:
  web::Context& c_;
};

// A coded failure is answered as it is, anything else as ServerError with
// its text as the one detail.
void Fail(web::Context& c, const Status& st) {
  if (const errcode::Error* coded = st.Coded()) return response::HttpErrorResponse(c, *coded);
  response::HttpErrorResponse(c, errcode::ServerError.WithDetails(st.Message()));
}

// The service failure of a route: logged at info level with the route's
// line, then answered.
void ServiceFail(web::Context& c, const Status& st, const char* log_format) {
  logger::Infof(log_format, st.Message());
  Fail(c, st);
}

// The path's id as a decimal number; a missing or malformed one is answered
// ServerError with the parse failure, without a log line.
std::optional<uint64_t> PathID(web::Context& c) {
  std::string text = c.Param("id");
  uint64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) return id;
  std::string why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
  response::HttpErrorResponse(
      c, errcode::ServerError.WithDetails("strconv.ParseInt: parsing \"" + text + "\": " + why));
  return std::nullopt;
}

template <class Req>
bool Bind(web::Context& c, Req& req, const errcode::Error& answer) {
  Status st = web::BindJSON(c, req);
  if (st.Ok()) return true;
  response::HttpErrorResponse(c, answer.WithDetails(st.Message()));
  return false;
}

// Names and versions become registry and file paths: every route that sets
// them applies the registry's rules. Answered with `answer` and the reason.
bool ValidNameAndVersion(web::Context& c, const std::string& name, const std::string& version,
                         const errcode::Error& answer) {
  for (Status st : {svc::CheckImageName(name), svc::CheckImageVersion(version)}) {
    if (!st.Ok()) {
      response::HttpErrorResponse(c, answer.WithDetails(st.Message()));
      return false;
    }
  }
  return true;
}

svc::UploadSettings Settings() { return svc::UploadSettings::FromConfig(config::Config.Registry); }

std::optional<svc::Image> Service(web::Context& c) {
  storage::db::DB* db = service::service_common::SharedDB();
  auto registry = registry::RegistryClient();
  auto harbor = registry::HarborClient();
  if (!db || !registry || !harbor) {
    response::HttpErrorResponse(c, errcode::ServerError.WithDetails("the image catalogue is not initialised"));
    return std::nullopt;
  }
  return svc::Image(*db, registry, harbor, Settings());
}

template <class T>
void Reply(web::Context& c, const errcode::Expected<T>& r, const char* log_format) {
  if (!r.Ok()) return ServiceFail(c, r.Err(), log_format);
  response::HttpResponseWithData(c, hc::ToJSON(*r));
}

// {"<key>": [...], "total": n}, with an empty list for no rows.
template <class Item>
nlohmann::ordered_json ListJSON(const char* key, const std::vector<Item>& items, int64_t total) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& i : items) list.push_back(hc::ToJSON(i));
  return {{key, list}, {"total", total}};
}

}  // namespace

void Image::CreateImage(web::Context& c) const {
  std::string name = c.Header("X-Image-Metadata-Name");
  std::string version = c.Header("X-Image-Metadata-Version");
  std::string desc = c.Header("X-Image-Metadata-Desc");
  int64_t limit = Settings().max_bytes;
  auto declared = c.ContentLength();
  if (limit < 0 || (declared && *declared > static_cast<uint64_t>(limit))) {
    logger::Infof("push image large than maxSize, current size: %d", declared ? static_cast<int64_t>(*declared) : -1);
    return response::HttpErrorResponse(c, errcode::ImageInvalidFileSize);
  }
  if (name.empty() || version.empty()) {
    logger::Infof("push image invalid params, name: %s or version: %s is empty", name, version);
    return response::HttpErrorResponse(c, errcode::ImageInvalidParams);
  }
  if (!svc::SinglePathComponent(name) || !svc::SinglePathComponent(version))
    return response::HttpErrorResponse(c, errcode::ImageInvalidParams);
  if (!ValidNameAndVersion(c, name, version, errcode::ImageInvalidParams)) return;
  auto s = Service(c);
  if (!s) return;
  auto exists = s->CheckImageExist(name, version, 0);
  if (!exists.Ok()) {
    logger::Infof("push image check failed, error: %s", exists.Message());
    return response::HttpErrorResponse(c, errcode::ServerError.WithDetails(exists.Message()));
  }
  if (*exists) {
    logger::Infof("push image failed, %s:%s have been exist", name, version);
    return response::HttpErrorResponse(c, errcode::ImageExistsError);
  }
  ContextExchange ex(c);
  auto r = s->PostImage(ex, {name, version, desc});
  if (r.Ok()) return;
  logger::Infof("push image failed, err: %s", r.Message());
  errcode::Error answer = errcode::ServerError.WithDetails(r.Message());
  // Once the events have begun, the error object follows them in the same
  // body; before, it is the whole answer.
  if (c.ReplyState().streamed) {
    (void)c.WriteStream(response::EnvelopeBody(answer, true));
    return;
  }
  response::HttpErrorResponse(c, answer);
}

void Image::GetImageList(web::Context& c) const {
  auto s = Service(c);
  if (!s) return;
  auto r = s->ListImage(query::GetQuery(c.QueryPairs()));
  if (!r.Ok()) {
    logger::Infof("list image failed, %s", r.Message());
    return response::HttpErrorResponse(c, errcode::ServerError.WithDetails(r.Message()));
  }
  response::HttpResponseWithData(c, ListJSON("images", r->first, r->second));
}

void Image::GetImageDetail(web::Context& c) const {
  auto id = PathID(c);
  if (!id) return;
  auto s = Service(c);
  if (!s) return;
  Reply(c, s->GetImageDetail(*id), "get image failed, %s");
}

void Image::UpdateImage(web::Context& c) const {
  auto id = PathID(c);
  if (!id) return;
  hc::UpdateImageRequest req;
  if (!Bind(c, req, errcode::ServerError)) return;
  if (!ValidNameAndVersion(c, req.Name, req.Version, errcode::ImageInvalidParams)) return;
  auto s = Service(c);
  if (!s) return;
  auto exists = s->CheckImageExist(req.Name, req.Version, *id);
  if (!exists.Ok()) {
    logger::Infof("update image failed, error: %s", exists.Message());
    return response::HttpErrorResponse(c, errcode::ServerError.WithDetails(exists.Message()));
  }
  if (*exists) {
    logger::Infof("update image failed, %s:%s have been exist", req.Name, req.Version);
    return response::HttpErrorResponse(c, errcode::ImageExistsError);
  }
  Reply(c, s->UpdateImage(*id, req.Name, req.Version, req.Description), "update image failed, %s");
}

void Image::DeleteImage(web::Context& c) const {
  auto id = PathID(c);
  if (!id) return;
  auto s = Service(c);
  if (!s) return;
  if (Status st = s->DeleteImage(*id); !st.Ok()) return ServiceFail(c, st, "delete image failed, %s");
  response::HttpResponseWithData(c, nlohmann::ordered_json::object());
}

void Image::DownloadImage(web::Context& c) const {
  auto id = PathID(c);
  if (!id) return;
  auto s = Service(c);
  if (!s) return;
  auto f = s->DownloadImage(*id);
  if (!f.Ok()) return ServiceFail(c, f.Err(), "download image failed, %s");
  // Made for this download alone: it goes once it is open for sending.
  c.TemporaryFileAttachment(f->path, f->name);
}

void Image::GetApproveImageList(web::Context& c) const {
  auto s = Service(c);
  if (!s) return;
  auto r = s->ListApproveImage(query::ConvertQuery(c.QueryPairs(), svc::ApproveConvertQuery()));
  if (!r.Ok()) return ServiceFail(c, r.Err(), "list approve failed, %s");
  response::HttpResponseWithData(c, ListJSON("approves", r->first, r->second));
}

void Image::GetApproveImageDetail(web::Context& c) const {
  auto id = PathID(c);
  if (!id) return;
  auto s = Service(c);
  if (!s) return;
  Reply(c, s->GetApproveImageDetail(*id), "get approve failed, %s");
}

void Image::UpdateApproveImage(web::Context& c) const {
  auto id = PathID(c);
  if (!id) return;
  hc::UpdateApproveImageRequest req;
  if (!Bind(c, req, errcode::ServerError)) return;
  if (!ValidNameAndVersion(c, req.Name, req.Version, errcode::ImageInvalidParams)) return;
  auto s = Service(c);
  if (!s) return;
  auto exists = s->CheckImageOrApproveImageExist(req.Name, req.Version, *id);
  if (!exists.Ok()) return response::HttpErrorResponse(c, errcode::ServerError.WithDetails(exists.Message()));
  if (*exists) return response::HttpErrorResponse(c, errcode::IsExistsError);
  Reply(c, s->UpdateApproveImage(*id, req.Name, req.Version, req.Description), "update approve failed, %s");
}

void Image::DeleteApproveImage(web::Context& c) const {
  auto id = PathID(c);
  if (!id) return;
  auto s = Service(c);
  if (!s) return;
  if (Status st = s->DeleteApproveImage(*id); !st.Ok()) return ServiceFail(c, st, "delete approve failed, %s");
  response::HttpResponseWithData(c, nlohmann::ordered_json::object());
}

void Image::DownloadApproveImage(web::Context& c) const {
  auto id = PathID(c);
  if (!id) return;
  auto s = Service(c);
  if (!s) return;
  auto f = s->DownloadApproveImage(*id);
  if (!f.Ok()) return ServiceFail(c, f.Err(), "download approve failed, %s");
  c.FileAttachment(f->path, f->name);
}

void Image::AuditApproveImage(web::Context& c) const {
  auto id = PathID(c);
  if (!id) return;
  hc::UpdateApproveImageAuditRequest req;
  if (!Bind(c, req, errcode::InvalidParams)) return;
  if (req.Name.empty() || req.Version.empty())
    return response::HttpErrorResponse(c, errcode::InvalidParams.WithDetails("image name and version cannot be empty"));
  if (!ValidNameAndVersion(c, req.Name, req.Version, errcode::InvalidParams)) return;
  auto s = Service(c);
  if (!s) return;
  Reply(c, s->AuditApproveImage(*id, req.Name, req.Version, req.Status, req.Reason), "audit approve failed, %s");
}

}  // namespace server::api::image
