/*
 * Keeps one path tree per method and picks what answers a request. Groups join their base path and
 * copied steps to a route and pass it to AddRoute, which stores the finished chain and keeps the
 * first fault for Err. Serve looks a request up with Find, points the context at a chain and
 * starts it with Next, or defers it when the thread may not block and the chain might. The context
 * gets the address of a chain inside the engine, so registration must be finished before requests
 * are served.
 */
#include <chrono>
#include <exception>

#include "pkg/logger/logger.h"
#include "pkg/web/escape.h"
#include "pkg/web/request_log.h"
#include "pkg/web/web.h"

namespace web {

struct Engine::Route {
  std::string full_path;
  // Complete when stored: the group's steps first, then the route's own handlers.
  HandlersChain chain;
  Blocking blocking = Blocking::kMay;
};

// One place in the path tree. A request segment tries the literal child
// first, then the parameter child, then the catch-all; a branch that leads
// to no route falls back to the next kind (backtracking).
struct Engine::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> param;
  std::string param_name;
  std::unique_ptr<Route> catch_all;
  std::string catch_all_name;
  std::unique_ptr<Route> route;  // the route that ends here
};

namespace {

// Drops one slash where both sides have it, so "/" and "/api" give "/api". It adds none: "/api"
// and "x" give "/apix".
std::string JoinPaths(std::string_view base, std::string_view relative) {
  if (relative.empty()) return std::string(base);
  std::string out(base);
  if (!out.empty() && out.back() == '/' && relative.front() == '/') out.pop_back();
  out += relative;
  return out;
}

HandlersChain Concat(const HandlersChain& a, const HandlersChain& b) {
  HandlersChain out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace

// Building the fallback chains here lets an engine without any Use still answer 404 and 400.
Engine::Engine() : root_(this, "/", {}) { RebuildFallbacks(); }
// Defined here because Node and Route are complete only in this file, and destroying the trees
// needs the full types.
Engine::~Engine() = default;

Engine& Engine::Use(Handler step) {
  root_.Use(std::move(step));
  // The fallback chains hold copies of the root steps and would otherwise miss the new one. Routes
  // and groups made earlier keep the chain they copied.
  RebuildFallbacks();
  return *this;
}

Group Engine::NewGroup(std::string_view path) { return root_.NewGroup(path); }

void Engine::Handle(std::string_view method, std::string_view path, HandlersChain handlers, Blocking blocking) {
  root_.Handle(method, path, std::move(handlers), blocking);
}

errcode::Status Engine::Err() const { return err_; }

void Engine::RebuildFallbacks() {
  not_found_chain_ = root_.chain_;
  not_found_chain_.push_back([](Context& c) {
    // A global step may have replied without aborting; its reply is then left alone.
    if (!c.Written()) c.String(404, "404 page not found");
  });
  bad_target_chain_ = root_.chain_;
  bad_target_chain_.push_back([](Context& c) {
    if (!c.Written()) c.String(400, "400 bad request");
  });
}

void Engine::AddRoute(std::string_view method, std::string path, HandlersChain chain, Blocking blocking) {
  auto fail = [&](std::string why) {
    // Later faults do not replace the first, so one look at Err after registering is enough.
    if (err_.Ok()) err_ = errcode::Status::Failf("route {} {}: {}", method, path, why);
  };
  if (method.empty()) return fail("empty method");
  if (path.empty() || path[0] != '/') return fail("path must begin with \"/\"");
  auto& tree = trees_[std::string(method)];
  if (!tree) tree = std::make_unique<Node>();
  Node* node = tree.get();
  std::string_view rest = std::string_view(path).substr(1);
  for (;;) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    bool last = slash == std::string_view::npos;
    // Only "/" may have an empty segment, stored as the literal "". A path such as "/a/" is
    // refused, as its last segment is empty.
    if (seg.empty() && !(path == "/")) return fail("empty path segment");
    if (!seg.empty() && seg[0] == '*') {
      if (!last) return fail("catch-all must end the path");
      std::string name(seg.substr(1));
      if (name.empty()) return fail("catch-all needs a name");
      if (node->catch_all) return fail("handlers are already registered for this path");
      node->catch_all_name = std::move(name);
      node->catch_all = std::make_unique<Route>(Route{path, std::move(chain), blocking});
      return;
    }
    if (!seg.empty() && seg[0] == ':') {
      std::string name(seg.substr(1));
      if (name.empty()) return fail("parameter needs a name");
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->param_name = name;
      } else if (node->param_name != name) {
        return fail("parameter ':" + name + "' conflicts with ':" + node->param_name + "' at the same place");
      }
      node = node->param.get();
    } else {
      auto& child = node->literals[std::string(seg)];
      if (!child) child = std::make_unique<Node>();
      node = child.get();
    }
    if (last) break;
    rest.remove_prefix(slash + 1);
  }
  if (node->route) return fail("handlers are already registered for this path");
  node->route = std::make_unique<Route>(Route{path, std::move(chain), blocking});
}

namespace {

// Depth-first search, with `i` the segment to match below this node. On failure `params` is as it
// was on entry, so the caller can try its next kind. With "/a/lit" and "/a/:id/b" registered,
// "/a/lit/b" enters the literal, finds no "b" there and comes back to match id=lit.
const Engine::Route* MatchNode(const auto& node, const std::vector<std::string>& segs, size_t i, ParamList& params) {
  if (i == segs.size()) return node.route.get();
  if (auto it = node.literals.find(segs[i]); it != node.literals.end()) {
    if (auto* r = MatchNode(*it->second, segs, i + 1, params)) return r;
  }
  if (node.param && !segs[i].empty()) {
    params.emplace_back(node.param_name, segs[i]);
    if (auto* r = MatchNode(*node.param, segs, i + 1, params)) return r;
    params.pop_back();
  }
  if (node.catch_all) {
    std::string rest;
    for (size_t j = i; j < segs.size(); ++j) rest.append("/").append(segs[j]);
    params.emplace_back(node.catch_all_name, std::move(rest));
    return node.catch_all.get();
  }
  return nullptr;
}

}  // namespace

const Engine::Route* Engine::Find(std::string_view method, const std::vector<std::string>& segments,
                                  ParamList& params) const {
  // Other methods' trees are not looked at, so a GET for a path that has only a PUT route counts
  // as not found.
  auto it = trees_.find(method);
  if (it == trees_.end()) return nullptr;
  params.clear();
  const Route* r = MatchNode(*it->second, segments, 0, params);
  if (!r) params.clear();
  return r;
}

void Engine::Serve(Context& c) const {
  if (!c.target_error_.empty()) {
    // Nothing marks the global steps as non-blocking, so an I/O thread hands the request on before
    // running one.
    if (!c.MayBlock()) return c.Defer();
    c.chain_ = &bad_target_chain_;
    c.Next();
    return;
  }
  if (const Route* r = Find(c.Method(), c.segments_, c.params_)) {
    if (!c.MayBlock() && r->blocking != Blocking::kNever) return c.Defer();
    c.full_path_ = r->full_path;
    c.chain_ = &r->chain;
    c.Next();
    return;
  }
  // A path that differs from a route only by its trailing slash is sent
  // there, before any step runs.
  std::vector<std::string> other = c.segments_;
  bool had_slash = c.raw_path_.size() > 1 && c.raw_path_.back() == '/';
  if (had_slash) {
    other.pop_back();
  } else {
    other.emplace_back();
  }
  ParamList ignored;
  if (!other.empty() && Find(c.Method(), other, ignored)) {
    std::string location = had_slash ? c.raw_path_.substr(0, c.raw_path_.size() - 1) : c.raw_path_ + "/";
    if (c.HasQuery()) location += "?" + c.RawQuery();
    // A 307 makes the client repeat the method and body; after a 301 many clients turn a POST into
    // a GET.
    c.reply_.status = c.Method() == "GET" ? 301 : 307;
    c.SetHeader("Location", std::move(location));
    c.reply_.written = true;
    return;
  }
  if (!c.MayBlock()) return c.Defer();
  c.chain_ = &not_found_chain_;
  c.Next();
}

// ---- groups ----

Group& Group::Use(Handler step) {
  chain_.push_back(std::move(step));
  return *this;
}

Group Group::NewGroup(std::string_view relative_path) const {
  // The chain is copied, so steps added to the parent later do not reach the new group. The engine
  // is shared by pointer and must outlive its groups.
  return Group(engine_, JoinPaths(base_, relative_path), chain_);
}

void Group::Handle(std::string_view method, std::string_view relative_path, HandlersChain handlers, Blocking blocking) {
  engine_->AddRoute(method, JoinPaths(base_, relative_path), Concat(chain_, handlers), blocking);
}

// ---- the default steps ----

namespace {

// Each unit is used until the next one reaches 1: 999 gives "999ns", 1234567 gives "1.235ms".
std::string FormatLatency(std::chrono::nanoseconds d) {
  auto ns = d.count();
  if (ns < 1000) return fmt::format("{}ns", ns);
  if (ns < 1000000) return fmt::format("{:.3f}µs", ns / 1e3);
  if (ns < 1000000000) return fmt::format("{:.3f}ms", ns / 1e6);
  return fmt::format("{:.3f}s", ns / 1e9);
}

}  // namespace

Handler Logger() {
  return [](Context& c) {
    auto start = std::chrono::steady_clock::now();
    c.Next();
    // A deferred request is logged when the worker runs the chain again. The skip mark works by
    // being present as a bool, even if it holds false.
    if (c.Deferred() || c.Get<bool>(kSkipRequestLog)) return;
    auto latency = std::chrono::steady_clock::now() - start;
    std::string shown = c.Path().empty() ? c.Target() : c.Path();
    if (!c.Path().empty() && c.HasQuery()) shown += "?" + c.RawQuery();
    logger::BufferedInfof("[WEB] %3d | %12s | %15s | %-7s %s", c.ReplyStatus(), FormatLatency(latency), c.ClientIP(),
                          c.Method(), Quote(shown));
  };
}

Handler Recovery() {
  return [](Context& c) {
    // Filled inside the catch, because the text behind what() may not outlive the exception.
    std::string what;
    try {
      c.Next();
      return;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
    logger::Errorf("[Recovery] panic recovered: %s %s: %s", c.Method(), Quote(c.Target()), what);
    c.RecoverReply();
  };
}

EnginePtr New() { return std::make_shared<Engine>(); }

EnginePtr Default() {
  auto e = New();
  // Logger comes first and so wraps Recovery: a throw becomes a reply inside, Next returns
  // normally and the log line shows the 500.
  e->Use(Logger());
  e->Use(Recovery());
  return e;
}

}  // namespace web
