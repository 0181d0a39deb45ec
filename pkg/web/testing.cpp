/*
 * Stands in for a connection with an exchange that serves the body from a string and gathers
 * streamed pieces in a reply. ServeForTest runs the engine over it, a second time if the first
 * pass defers, then takes the result from the exchange for a streamed reply, otherwise from the
 * context.
 */
#include "pkg/web/testing.h"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "pkg/web/escape.h"

namespace web {

namespace {

class MemoryExchange : public Exchange {
 public:
  explicit MemoryExchange(const std::string& body) : body_(body) {}

  Expected<size_t> ReadBody(char* buf, size_t n) override {
    // offset_ never passes the body's size, so the subtraction cannot wrap. A 5-byte body read
    // with n = 4 yields 4, 1, then 0 for the end.
    size_t k = std::min(n, body_.size() - offset_);
    std::memcpy(buf, body_.data() + offset_, k);
    offset_ += k;
    return k;
  }
  errcode::Status StartStream(int status, const HeaderList& headers, std::optional<uint64_t>) override {
    reply.status = status;
    reply.headers = headers;
    return {};
  }
  errcode::Status WriteStream(std::string_view data) override {
    reply.body.append(data);
    return {};
  }
  Expected<WebSocketPtr> Upgrade() override {
    return errcode::Status::Fail("websocket: upgrades need a real connection");
  }

  TestReply reply;

 private:
  // Borrowed from the TestRequest, which must outlive this exchange.
  const std::string& body_;
  size_t offset_ = 0;
};

}  // namespace

std::string TestReply::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return v;
  return {};
}

bool TestReply::HasHeader(std::string_view name) const {
  for (const auto& h : headers)
    if (EqualFold(h.first, name)) return true;
  return false;
}

TestReply ServeForTest(const Engine& engine, const TestRequest& request) {
  MemoryExchange ex(request.body);
  // Builds a fresh Request per call, since each Context takes its own.
  auto request_of = [&] {
    return Request{request.method,
                   request.target,
                   request.headers,
                   request.remote_ip,
                   request.remote_port,
                   request.body.size(),
                   true};
  };
  auto c = std::make_unique<Context>(engine, request_of(), ex, !request.io_thread);
  engine.Serve(*c);
  // Kept now, because the context may be resumed or replaced below.
  bool deferred = c->Deferred();
  if (deferred) {
    if (!c->ResumeOnWorker()) c = std::make_unique<Context>(engine, request_of(), ex);
    engine.Serve(*c);
  }
  const Reply& r = c->ReplyState();
  if (r.streamed) return ex.reply;
  TestReply out{r.status, r.headers, r.body, deferred};
  if (!r.file.empty()) {
    std::ifstream in(r.file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    out.body = ss.str();
    // Removed only after its bytes were read into the body.
    if (r.remove_file) ::unlink(r.file.c_str());
  }
  return out;
}

}  // namespace web
