/*
 * Serves the image catalogue and the approval list: a handler checks the id, query or body, calls
 * the service and answers with its data or its failure. ImageCall puts this area's error answers
 * on top of Call, and its checks write the reply themselves, so a handler returns as soon as one
 * fails. Routes that set a name and version check them against the naming rules before they ask
 * the service whether the pair is taken or store it. The upload differs: the service reads the
 * body and writes progress through ContextExchange, so a late failure has to join a reply already
 * under way.
 */
#include "internal/server/api/image/image.h"

#include <charconv>
#include <optional>

#include "internal/server/api/handler.h"
#include "internal/server/service/image/image.h"
#include "internal/server/service/image/names.h"
#include "pkg/http-common/image.h"
#include "pkg/logger/logger.h"
#include "pkg/registry/registry.h"
#include "pkg/response/response.h"
#include "pkg/storage/db/models/image.h"
#include "pkg/utils/utils.h"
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
  // Only a reference is kept, so the context must outlive the exchange; CreateImage keeps both
  // within one request.
  explicit ContextExchange(web::Context& c) : c_(c) {}
  std::optional<uint64_t> ContentLength() const override { return c_.ContentLength(); }
  std::string Header(std::string_view name) const override { return c_.Header(name); }
  errcode::Expected<size_t> ReadBody(char* buf, size_t n) override { return c_.ReadBody(buf, n); }
  Status BeginStream(const std::vector<std::pair<std::string, std::string>>& headers) override {
    // Headers go out ahead of the body, so they must be set before the stream begins. The status
    // is fixed at 200 from then on, and a later failure can only be told in the body.
    for (const auto& [k, v] : headers) c_.SetHeader(k, v);
    return c_.BeginStream(200);
  }
  Status WriteStream(std::string_view text) override { return c_.WriteStream(text); }

 private:
  web::Context& c_;
};

// The image routes answer a malformed id or body with ServerError and the
// failure's text, and log nothing for it; service failures go through the
// handler helper, which logs them at info level with the route's line (a
// coded one is logged here, as the helper answers those unlogged).
class ImageCall : public Call {
 public:
  // The format is kept here as well because Call's own copy is private and ServiceFail needs it.
  ImageCall(web::Context& c, const char* log_format) : Call(c, log_format, kDetailed), log_format_(log_format) {}

  std::optional<uint64_t> ID() {
    // Reads the parameter directly instead of through PathID, which would answer InvalidParams and
    // log the failure. The value is unsigned, so "-1" is "invalid syntax", as are "7x" and an
    // empty id.
    std::string text = Ctx().Param("id");
    uint64_t id = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) return id;
    std::string why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    // This picks the Fail overload for a ready error, which sends it without a log line.
    Fail(errcode::ServerError.WithDetails("strconv.ParseInt: parsing \"" + text + "\": " + why));
    return std::nullopt;
  }

  template <class Req>
  bool BindAs(Req& req, const errcode::Error& answer) {
    // Binds without Call::Bind so that the caller chooses the error: the two update routes pass
    // ServerError, the audit route InvalidParams. The text still goes through BindFailureText,
    // which cuts off the quoted input.
    Status st = web::BindJSON(Ctx(), req);
    if (st.Ok()) return true;
    Fail(answer.WithDetails(BindFailureText(st)));
    return false;
  }

  // Names and versions become registry and file paths: every route that
  // sets them applies the registry's rules.
  bool ValidNameAndVersion(const std::string& name, const std::string& version, const errcode::Error& answer) {
    // Both checks run while the list is built, before the loop starts. If both fail, the name's
    // failure is the one answered, so the client gets a single reply.
    for (Status st : {svc::CheckImageName(name), svc::CheckImageVersion(version)}) {
      if (!st.Ok()) {
        Fail(answer.WithDetails(st.Message()));
        return false;
      }
    }
    return true;
  }

  void ServiceFail(const Status& st) {
    // Fail sends a coded failure silently and logs the others itself, so logging only the coded
    // ones here avoids a second line for the same failure.
    if (st.Coded()) logger::Infof(log_format_, st.Message());
    Fail(st);
  }
  template <class T>
  void Answer(const errcode::Expected<T>& r) {
    if (!r.Ok()) return ServiceFail(r.Err());
    Data(*r);
  }

 private:
  const char* log_format_;
};

// The description's column width, in characters.
constexpr size_t kMaxDescriptionChars = 256;

// The upload's name, version and description from its headers. Each ends
// up in the image's row, which the pipeline stores at every step without
// looking back: a text the row cannot hold is refused here, naming its
// header, before the upload begins.
std::optional<svc::UploadMeta> UploadMetaOf(ImageCall& call) {
  // The initializers follow the order of UploadMeta's fields: name, version, description.
  svc::UploadMeta meta{call.Ctx().Header("X-Image-Metadata-Name"), call.Ctx().Header("X-Image-Metadata-Version"),
                       call.Ctx().Header("X-Image-Metadata-Desc")};
  // The table points into meta, pairing each value with its header's name for the error text. The
  // pointers hold only while meta stays in place, so it is returned after the loop is done.
  const std::pair<const char*, const std::string*> headers[] = {
      {"X-Image-Metadata-Name", &meta.name},
      {"X-Image-Metadata-Version", &meta.version},
      {"X-Image-Metadata-Desc", &meta.description},
  };
  for (const auto& [header, value] : headers) {
    const char* why = utils::UnstorableText(*value);
    if (!why) continue;
    std::string detail = fmt::format("header {} {}", header, why);
    logger::Infof("push image invalid params, %s", detail);
    call.Fail(errcode::InvalidParams.WithDetails(detail));
    return std::nullopt;
  }
  // The limit counts characters, not bytes: 256 characters of three bytes each take 768 bytes and
  // pass, while 257 ASCII letters are refused.
  if (web::bind_detail::CountRunes(meta.description) > kMaxDescriptionChars) {
    std::string detail = fmt::format("header X-Image-Metadata-Desc is longer than {} characters", kMaxDescriptionChars);
    logger::Infof("push image invalid params, %s", detail);
    call.Fail(errcode::InvalidParams.WithDetails(detail));
    return std::nullopt;
  }
  return meta;
}

// {"<key>": [...], "total": n}, with an empty list for no rows.
template <class Item>
nlohmann::ordered_json ListJSON(const char* key, const std::vector<Item>& items, int64_t total) {
  // Starting from an explicit array makes an empty result print as []; a default JSON value would
  // print as null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& i : items) list.push_back(hc::ToJSON(i));
  // A braced list whose elements are all pairs starting with a string becomes a JSON object, and
  // ordered_json keeps the key ahead of "total". The total is the caller's figure, not the length
  // of items.
  return {{key, list}, {"total", total}};
}

}  // namespace

// The upload settings are worked out from the configuration at each call, while the database and
// registry clients are shared between requests.
svc::Image Image::Service() const {
  return svc::Image(db_, registry_, harbor_, svc::UploadSettings::FromConfig(cfg_.Registry));
}

// Refuses what it can before the body is read: headers first, then declared size, naming rules and
// an existing image. Until PostImage begins the stream, each refusal can still be a complete error
// reply.
void Image::CreateImage(web::Context& c) const {
  ImageCall call(c, "push image failed, err: %s");
  auto meta = UploadMetaOf(call);
  if (!meta) return;
  const std::string& name = meta->name;
  const std::string& version = meta->version;
  int64_t limit = svc::UploadSettings::FromConfig(cfg_.Registry).max_bytes;
  auto declared = c.ContentLength();
  // A negative limit refuses every upload, and testing it first keeps the cast from turning -1
  // into a huge unsigned limit. With a limit of 100, a declared length of 100 passes and 101 is
  // refused. A request that declares no length passes this test; the service receives the same
  // limit in its settings.
  if (limit < 0 || (declared && *declared > static_cast<uint64_t>(limit))) {
    logger::Infof("push image large than maxSize, current size: %d", declared ? static_cast<int64_t>(*declared) : -1);
    return call.Fail(errcode::ImageInvalidFileSize);
  }
  if (name.empty() || version.empty()) {
    logger::Infof("push image invalid params, name: %s or version: %s is empty", name, version);
    return call.Fail(errcode::ImageInvalidParams);
  }
  if (!svc::SinglePathComponent(name) || !svc::SinglePathComponent(version))
    return call.Fail(errcode::ImageInvalidParams);
  if (!call.ValidNameAndVersion(name, version, errcode::ImageInvalidParams)) return;
  svc::Image s = Service();
  // There is no row yet, so the id is 0; UpdateImage passes the id of the row it changes.
  auto exists = s.CheckImageExist(name, version, 0);
  if (!exists.Ok()) {
    // The failure is logged by hand because it is answered as a ready error, which Fail does not
    // log.
    logger::Infof("push image check failed, error: %s", exists.Message());
    return call.Fail(errcode::ServerError.WithDetails(exists.Message()));
  }
  if (*exists) {
    logger::Infof("push image failed, %s:%s have been exist", name, version);
    return call.Fail(errcode::ImageExistsError);
  }
  ContextExchange ex(c);
  auto r = s.PostImage(ex, *meta);
  // On success the service has already answered through the exchange, so writing a reply here
  // would add to a finished one.
  if (r.Ok()) return;
  logger::Infof("push image failed, err: %s", r.Message());
  errcode::Error answer = errcode::ServerError.WithDetails(r.Message());
  // Once the events have begun, the error object follows them in the same
  // body; before, it is the whole answer.
  if (c.ReplyState().streamed) {
    (void)c.WriteStream(response::EnvelopeBody(answer, true));
    // The reply has already begun, so falling through to Fail would answer a second time.
    return;
  }
  call.Fail(answer);
}

const QuerySpec& Image::GetImageListQuery() {
  // The static local is built once, on the first call, even with several threads, and the returned
  // reference stays valid for later requests.
  static const QuerySpec query_params = ListSpec(storage::db::models::Image::Schema().def());
  return query_params;
}

const QuerySpec& Image::GetApproveImageListQuery() {
  // The approval list also passes its table of renamed filters, the same one GetApproveImageList
  // uses to translate them.
  static const QuerySpec query_params =
      ListSpec(storage::db::models::Image::Schema().def(), false, svc::ApproveConvertQuery());
  return query_params;
}

void Image::GetImageList(web::Context& c) const {
  ImageCall call(c, "list image failed, %s");
  auto q = call.ListQuery(cfg_.Page, GetImageListQuery());
  if (!q) return;
  auto r = Service().ListImage(*q);
  // Every failure of this route, coded or not, is a server error.
  if (!r.Ok()) return call.Fail(Status::Fail(r.Message()));
  // The result is a pair: the rows of the page first, then the total.
  call.Data(ListJSON("images", r->first, r->second));
}

void Image::GetImageDetail(web::Context& c) const {
  ImageCall call(c, "get image failed, %s");
  auto id = call.ID();
  if (!id) return;
  call.Answer(Service().GetImageDetail(*id));
}

void Image::UpdateImage(web::Context& c) const {
  ImageCall call(c, "update image failed, %s");
  auto id = call.ID();
  if (!id) return;
  hc::UpdateImageRequest req;
  if (!call.BindAs(req, errcode::ServerError)) return;
  // The name and version are checked before the service is asked about them, so a malformed pair
  // gets ImageInvalidParams rather than an answer about existence.
  if (!call.ValidNameAndVersion(req.Name, req.Version, errcode::ImageInvalidParams)) return;
  svc::Image s = Service();
  auto exists = s.CheckImageExist(req.Name, req.Version, *id);
  if (!exists.Ok()) {
    logger::Infof("update image failed, error: %s", exists.Message());
    return call.Fail(errcode::ServerError.WithDetails(exists.Message()));
  }
  if (*exists) {
    logger::Infof("update image failed, %s:%s have been exist", req.Name, req.Version);
    return call.Fail(errcode::ImageExistsError);
  }
  call.Answer(s.UpdateImage(*id, req.Name, req.Version, req.Description));
}

void Image::DeleteImage(web::Context& c) const {
  ImageCall call(c, "delete image failed, %s");
  auto id = call.ID();
  if (!id) return;
  if (Status st = Service().DeleteImage(*id); !st.Ok()) return call.ServiceFail(st);
  // A successful delete answers with an empty object as its data, not with a bare success.
  call.Data(nlohmann::ordered_json::object());
}

void Image::DownloadImage(web::Context& c) const {
  ImageCall call(c, "download image failed, %s");
  auto id = call.ID();
  if (!id) return;
  auto f = Service().DownloadImage(*id);
  if (!f.Ok()) return call.ServiceFail(f.Err());
  // Made for this download alone: it goes once it is open for sending.
  c.TemporaryFileAttachment(f->path, f->name);
}

void Image::GetApproveImageList(web::Context& c) const {
  ImageCall call(c, "list approve failed, %s");
  auto q = call.ListQuery(cfg_.Page, GetApproveImageListQuery());
  if (!q) return;
  // "status" and "reason" of the approval list are its approval state and
  // reason.
  http_common::Query filters;
  // Keys cannot be renamed in place, so the filters are rebuilt in a new map. A key found in the
  // table takes its mapped name and any other keeps its own. The values are moved out, which
  // leaves the old map unusable until it is replaced below.
  for (auto& [k, v] : q->query) {
    auto it = svc::ApproveConvertQuery().find(k);
    filters[it == svc::ApproveConvertQuery().end() ? k : it->second] = std::move(v);
  }
  q->query = std::move(filters);
  auto r = Service().ListApproveImage(*q);
  if (!r.Ok()) return call.ServiceFail(r.Err());
  call.Data(ListJSON("approves", r->first, r->second));
}

void Image::GetApproveImageDetail(web::Context& c) const {
  ImageCall call(c, "get approve failed, %s");
  auto id = call.ID();
  if (!id) return;
  call.Answer(Service().GetApproveImageDetail(*id));
}

void Image::UpdateApproveImage(web::Context& c) const {
  ImageCall call(c, "update approve failed, %s");
  auto id = call.ID();
  if (!id) return;
  hc::UpdateApproveImageRequest req;
  if (!call.BindAs(req, errcode::ServerError)) return;
  if (!call.ValidNameAndVersion(req.Name, req.Version, errcode::ImageInvalidParams)) return;
  svc::Image s = Service();
  // This asks about both images and approvals, unlike UpdateImage, which uses CheckImageExist. A
  // taken pair is answered with IsExistsError instead of ImageExistsError.
  auto exists = s.CheckImageOrApproveImageExist(req.Name, req.Version, *id);
  if (!exists.Ok()) return call.Fail(errcode::ServerError.WithDetails(exists.Message()));
  if (*exists) return call.Fail(errcode::IsExistsError);
  call.Answer(s.UpdateApproveImage(*id, req.Name, req.Version, req.Description));
}

void Image::DeleteApproveImage(web::Context& c) const {
  ImageCall call(c, "delete approve failed, %s");
  auto id = call.ID();
  if (!id) return;
  if (Status st = Service().DeleteApproveImage(*id); !st.Ok()) return call.ServiceFail(st);
  call.Data(nlohmann::ordered_json::object());
}

void Image::DownloadApproveImage(web::Context& c) const {
  ImageCall call(c, "download approve failed, %s");
  auto id = call.ID();
  if (!id) return;
  auto f = Service().DownloadApproveImage(*id);
  if (!f.Ok()) return call.ServiceFail(f.Err());
  // Sent as an ordinary file, unlike in DownloadImage, whose file is made for one download and
  // then removed. Using the temporary variant here would take the file away after the first
  // download.
  c.FileAttachment(f->path, f->name);
}

void Image::AuditApproveImage(web::Context& c) const {
  ImageCall call(c, "audit approve failed, %s");
  auto id = call.ID();
  if (!id) return;
  hc::UpdateApproveImageAuditRequest req;
  if (!call.BindAs(req, errcode::InvalidParams)) return;
  // The empty check comes first to give its own message. It does not look at the requested status,
  // so a name and version are needed whatever the decision.
  if (req.Name.empty() || req.Version.empty())
    return call.Fail(errcode::InvalidParams.WithDetails("image name and version cannot be empty"));
  if (!call.ValidNameAndVersion(req.Name, req.Version, errcode::InvalidParams)) return;
  call.Answer(Service().AuditApproveImage(*id, req.Name, req.Version, req.Status, req.Reason));
}

}  // namespace server::api::image
