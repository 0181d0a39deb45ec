// The HTTPS server: the acceptor, the I/O threads, the sweeper of overdue
// connections and the stop. Each connection is a Session (session.h), whose
// parts read, write, keep deadlines and hand over to WebSockets.
#include "pkg/web/server.h"

#include <malloc.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "pkg/logger/logger.h"
#include "pkg/utils/task_pool.h"
#include "pkg/web/escape.h"
#include "pkg/web/session.h"

namespace web {

using namespace detail;  // NOLINT: the Beast aliases

namespace {

// For failures that can repeat thousands of times a second (accept without
// a free file): one line a second at most, with the count left out.
class EverySecond {
 public:
  // True when a line may go out now; `skipped` is how many were held back
  // since the last one.
  bool Due(uint64_t& skipped) {
    int64_t now = SteadyNow();
    if (last_ != 0 && now - last_ < 1'000'000'000) {
      ++held_;
      return false;
    }
    last_ = now;
    skipped = held_;
    held_ = 0;
    return true;
  }

 private:
  int64_t last_ = 0;
  uint64_t held_ = 0;
};

// Decides when the free memory of ended connections goes back to the
// system: after `after` connections have ended since the last time, once the
// open ones are down to half of their peak since then.
class MemoryReturn {
 public:
  explicit MemoryReturn(size_t after) : after_(after) {}

  void Opened(size_t open) {
    std::lock_guard lock(mu_);
    peak_ = std::max(peak_, open);
  }
  // True when the memory should go back now; never once stopped.
  bool Ended(size_t open) {
    if (after_ == 0) return false;
    std::lock_guard lock(mu_);
    if (stopped_ || ++ended_ < after_ || open * 2 > peak_) return false;
    ended_ = 0;
    peak_ = open;
    return true;
  }

  // Set when the server stops: sessions that end with their io_context
  // must not reach the worker pool, which goes first.
  void Stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }

 private:
  const size_t after_;
  std::mutex mu_;
  size_t ended_ = 0;      // guarded by mu_
  size_t peak_ = 0;       // guarded by mu_
  bool stopped_ = false;  // guarded by mu_
};

// A failing handler is a bug, but it must not take the I/O thread and every
// connection on it along: the loop logs it and goes on.
void RunIo(net::io_context& ioc) {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      logger::Errorf("web: I/O handler failed: %s", e.what());
    } catch (...) {
      logger::Errorf("web: I/O handler failed");
    }
  }
}

// A full server gives a new connection the place of one that waits for a
// request (see Waiting); that one's I/O thread closes it a moment later,
// and until then the server holds one connection more than its cap. Never
// more than this many more: beyond, the acceptor waits (kPlacesWait at a
// time) and new connections wait in the backlog. Turned away instead, a
// client would lose to a flood whenever a loaded machine's I/O threads lag.
constexpr size_t kChangingHands = 64;
constexpr std::chrono::milliseconds kPlacesWait{5};

// The links of an intrusive list, and the list: O(1) to add at the back and
// to unlink, without an allocation.
template <class T>
struct Links {
  T* prev = nullptr;
  T* next = nullptr;
};

template <class T, Links<T> T::*L>
class List {
 public:
  bool Empty() const { return head_ == nullptr; }
  T* Front() const { return head_; }
  void PushBack(T* t) {
    (t->*L).prev = tail_;
    (t->*L).next = nullptr;
    (tail_ ? (tail_->*L).next : head_) = t;
    tail_ = t;
  }
  void Erase(T* t) {
    auto& l = t->*L;
    (l.prev ? (l.prev->*L).next : head_) = l.next;
    (l.next ? (l.next->*L).prev : tail_) = l.prev;
    l = {};
  }

 private:
  T* head_ = nullptr;
  T* tail_ = nullptr;
};

// The sessions that wait for a request's head, their first (TLS handshake
// included) or their next on a kept-alive connection, by address, for a
// full server's choice of the one that gives its place up: the longest
// waiting of the address holding the most of them (between addresses
// holding as many, the one that came to that number first). A flood
// that reconnects at once from a few addresses then pushes out its own
// connections only, whether it sends nothing or a request now and then,
// and a client's lone connection keeps its place unless no address holds
// more. Longest waiting first alone, a client's connection would last only
// until the cap's worth of newer ones had come, a few tens of
// milliseconds. A session in the middle of a request is never listed.
// Every request starts and stops a wait, so both are a few pointer moves:
// an address's waits are a list in the order they began, and the addresses
// are listed by how many waits they hold. Each I/O thread keeps one for its
// own connections (Impl::Shard).
class Waiting {
 public:
  struct Address;
  // A session's place in its address's list, kept where the server keeps
  // the session.
  struct Entry {
    Session* session = nullptr;
    Address* address = nullptr;
    uint64_t ticket = 0;  // of the wait under way, a later one larger; 0: none
    Links<Entry> links;
  };
  struct Address {
    std::string ip;
    size_t sessions = 0;  // started and not ended
    size_t waits = 0;     // the length of `entries`
    List<Entry, &Entry::links> entries;
    Links<Address> links;  // in by_count_[waits]
  };

  // A session started: `e` joins its address.
  void Join(Entry& e, Session* s, const std::string& ip) {
    auto [it, added] = addresses_.try_emplace(ip);
    if (added) it->second.ip = ip;
    ++it->second.sessions;
    e.session = s;
    e.address = &it->second;
  }
  // A session ended.
  void Leave(Entry& e) {
    Stop(e);
    if (--e.address->sessions == 0) addresses_.erase(addresses_.find(e.address->ip));
    e.address = nullptr;
  }
  // A wait begins; a wait still under way ends first.
  uint64_t Start(Entry& e) {
    Stop(e);
    e.ticket = next_ticket_++;
    e.address->entries.PushBack(&e);
    Recount(*e.address, e.address->waits + 1);
    return e.ticket;
  }
  void Stop(Entry& e) {
    if (e.ticket == 0) return;
    e.ticket = 0;
    e.address->entries.Erase(&e);
    Recount(*e.address, e.address->waits - 1);
  }
  // The wait to end for a new connection; null when no session waits.
  const Entry* Victim() const { return max_ == 0 ? nullptr : by_count_[max_].Front()->entries.Front(); }
  // How many waits the address of Victim() holds.
  size_t MostWaits() const { return max_; }

 private:
  void Recount(Address& a, size_t waits) {
    if (a.waits > 0) by_count_[a.waits].Erase(&a);
    a.waits = waits;
    if (waits > 0) {
      if (by_count_.size() <= waits) by_count_.resize(waits + 1);
      by_count_[waits].PushBack(&a);
      max_ = std::max(max_, waits);
    }
    while (max_ > 0 && by_count_[max_].Empty()) --max_;
  }

  std::unordered_map<std::string, Address> addresses_;  // of the started sessions; entries never move
  // [n]: the addresses holding n waits, in the order they came to n
  std::vector<List<Address, &Address::links>> by_count_;
  size_t max_ = 0;  // the most waits an address holds
  uint64_t next_ticket_ = 1;
};

}  // namespace

std::string detail::PeerAddress(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    return net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6()).to_string();
  return addr.to_string();
}

struct Server::Impl final : SessionHost {
  Impl(EnginePtr e, ServerOptions o) : engine_(std::move(e)), opts(std::move(o)) {
    size_t n = std::max<size_t>(1, opts.io_threads);
    for (size_t i = 0; i < n; ++i) {
      shards.push_back(std::make_unique<Shard>());
      iocs.push_back(std::make_unique<net::io_context>(1));
      // Asio makes a context's epoll and wake-up descriptors on its first
      // socket; made now, a server out of files later cannot lose them.
      tcp::socket warm_up(*iocs.back());
    }
    acceptor.emplace(iocs[0]->get_executor());
    accept_pause.emplace(iocs[0]->get_executor());
    sweeper.emplace(iocs[0]->get_executor());
  }

  // ---- SessionHost ----
  const Engine& engine() const override { return *engine_; }
  const ServerOptions& options() const override { return opts; }
  ssl::context& tls() override { return tls_; }
  bool stopping() const override { return stopping_; }
  bool Submit(std::function<void()> task) override { return pool->TrySubmit(std::move(task)); }
  void RequestBegan() override {
    std::lock_guard lock(mu);
    ++active;
  }
  void RequestEnded() override {
    std::lock_guard lock(mu);
    if (--active == 0) cv.notify_all();
  }
  void SessionOpened() override { memory_return.Opened(connections.fetch_add(1, std::memory_order_relaxed) + 1); }
  void SessionStarted(Session* s, std::weak_ptr<Session> w, const std::string& ip) override {
    auto& shard = ShardOf(s);
    std::lock_guard lock(shard.mu);
    auto& live = shard.sessions.try_emplace(s, LiveSession{std::move(w)}).first->second;
    shard.waiting.Join(live.wait, s, ip);
  }
  void AwaitsHead(Session* s, std::atomic<uint64_t>& ticket) override {
    auto& shard = ShardOf(s);
    std::lock_guard lock(shard.mu);
    if (auto it = shard.sessions.find(s); it != shard.sessions.end()) ticket = shard.waiting.Start(it->second.wait);
  }
  void HeadCame(Session* s) override {
    auto& shard = ShardOf(s);
    std::lock_guard lock(shard.mu);
    if (auto it = shard.sessions.find(s); it != shard.sessions.end()) shard.waiting.Stop(it->second.wait);
  }
  void SessionEnded(Session* s) override {
    {
      auto& shard = ShardOf(s);
      std::lock_guard lock(shard.mu);
      if (auto it = shard.sessions.find(s); it != shard.sessions.end()) {
        shard.waiting.Leave(it->second.wait);
        shard.sessions.erase(it);
      }
    }
    size_t open = connections.fetch_sub(1, std::memory_order_relaxed) - 1;
    if (memory_return.Ended(open)) ReturnMemory();
  }
  void GiveBack(const std::string& ip) override {
    std::lock_guard lock(address_mu);
    auto it = per_address.find(ip);
    if (it != per_address.end() && --it->second == 0) per_address.erase(it);
  }

  std::vector<std::shared_ptr<Session>> LiveSessions() {
    std::vector<std::shared_ptr<Session>> out;
    for (auto& shard : shards) {
      std::lock_guard lock(shard->mu);
      out.reserve(out.size() + shard->sessions.size());
      for (auto& [p, live] : shard->sessions)
        if (auto s = live.session.lock()) out.push_back(std::move(s));
    }
    return out;
  }

  // Takes the place of a session that waits for a request for a new
  // connection: the one Waiting chooses on the I/O thread whose heaviest
  // address holds the most waits (connections are dealt to the threads in
  // turn, so that is the address holding the most on the server); false
  // when no session waits. A session already ending gives its place back by
  // itself, and one whose request's head comes before it closes is served
  // on.
  bool EvictOneWaiting() {
    std::shared_ptr<Session> victim;
    uint64_t ticket = 0;
    {
      std::vector<std::unique_lock<std::mutex>> locks;  // every shard's, in order: no other path holds two
      Shard* best = nullptr;
      for (auto& shard : shards) {
        locks.emplace_back(shard->mu);
        if (shard->waiting.MostWaits() > (best ? best->waiting.MostWaits() : 0)) best = shard.get();
      }
      if (!best) return false;
      const Waiting::Entry* chosen = best->waiting.Victim();
      auto& live = best->sessions.at(chosen->session);
      ticket = chosen->ticket;
      best->waiting.Stop(live.wait);
      victim = live.session.lock();
    }
    if (victim) victim->Evict(ticket);
    return true;
  }

  // A place for one more connection from `ip`; nullopt when the address
  // holds as many as it may.
  std::optional<AddressPlace> TakePlace(const std::string& ip, size_t& open_from_ip) {
    std::lock_guard lock(address_mu);
    size_t& n = per_address[ip];
    open_from_ip = n;
    if (opts.max_connections_per_address > 0 && n >= opts.max_connections_per_address) {
      if (n == 0) per_address.erase(ip);
      return std::nullopt;
    }
    ++n;
    return AddressPlace(this, ip);
  }

  void DoAccept();
  void Accepted(tcp::socket socket, size_t io_index);
  // On a worker, since a trim of a large heap takes a while; skipped when
  // the workers are all busy (a later ending connection tries again).
  void ReturnMemory() {
    (void)pool->TrySubmit([trim = opts.trim_memory] { trim ? trim() : (void)::malloc_trim(0); });
  }
  void AcceptFailed(const beast::error_code& ec);
  void WaitForPlaces();
  void Sweep();
  void StopAccepting();
  void StopIo();

  const EnginePtr engine_;
  const ServerOptions opts;

  struct LiveSession {
    std::weak_ptr<Session> session;
    Waiting::Entry wait;  // in `waiting`
  };

  // Declared before the io_context so that sessions destroyed with it can
  // still deregister.
  std::atomic<size_t> connections{0};  // sessions alive
  std::mutex address_mu;
  std::unordered_map<std::string, size_t> per_address;  // guarded by address_mu: sessions alive per peer address
  MemoryReturn memory_return{opts.trim_after_connections};
  std::mutex mu;
  std::condition_variable cv;  // signalled when active drops to 0
  size_t active = 0;           // guarded by mu: requests between head and reply
  // The started sessions of one I/O thread, with their waits. Every request
  // starts and ends a wait, so each thread keeps its own: requests on
  // different threads share no lock and no line of memory here.
  struct alignas(64) Shard {
    std::mutex mu;
    // guarded by mu: the sessions (entries never move, the waiting lists
    // link them), and their addresses and waits
    std::unordered_map<Session*, LiveSession> sessions;
    Waiting waiting;
  };
  std::vector<std::unique_ptr<Shard>> shards;  // one per I/O thread, made with them
  Shard& ShardOf(Session* s) { return *shards[s->io_index()]; }

  ssl::context tls_{ssl::context::tls_server};
  // One io_context per I/O thread, each with its own epoll: a connection
  // stays on one thread, which needs no strand and wakes no other I/O thread.
  std::vector<std::unique_ptr<net::io_context>> iocs;
  std::optional<tcp::acceptor> acceptor;                    // on the first I/O thread
  std::optional<net::steady_timer> sweeper;                 // closes connections past their deadline
  size_t next_ioc = 0;                                      // the acceptor's thread only
  std::optional<net::steady_timer> accept_pause;            // accepting again after running out of files, or places
  std::chrono::milliseconds accept_backoff{0};              // the acceptor's thread only
  EverySecond accept_log, cap_log, evict_log, address_log;  // the acceptor's thread only
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  std::unique_ptr<utils::TaskPool> pool;  // made by Start, before the first connection
  std::atomic<bool> stopping_{false};
  bool started = false;  // owner thread only
  bool stopped = false;  // owner thread only
  uint16_t port = 0;
};

void Server::Impl::DoAccept() {
  if (opts.max_connections > 0 && connections.load(std::memory_order_relaxed) >= opts.max_connections + kChangingHands)
    return WaitForPlaces();
  size_t io_index = next_ioc++ % iocs.size();
  acceptor->async_accept(iocs[io_index]->get_executor(), [this, io_index](beast::error_code ec, tcp::socket socket) {
    if (stopping_ || !acceptor->is_open()) return;
    if (ec) return AcceptFailed(ec);
    accept_backoff = {};
    try {
      Accepted(std::move(socket), io_index);
    } catch (const std::exception& e) {  // no memory or files for the session: this connection goes
      if (uint64_t skipped = 0; accept_log.Due(skipped))
        logger::Warnf("web: accept: %s (%d more since the last report)", e.what(), skipped);
    }
    DoAccept();
  });
}

void Server::Impl::Accepted(tcp::socket socket, size_t io_index) {
  beast::error_code ignored;
  auto ep = socket.remote_endpoint(ignored);
  if (ignored) return socket.close(ignored);  // gone already
  size_t from_ip = 0;
  std::optional<AddressPlace> place = TakePlace(PeerAddress(ep), from_ip);
  if (!place) {
    // One address may not hold every place: its newest connection goes at
    // once, and other clients are served on.
    socket.close(ignored);
    if (uint64_t skipped = 0; address_log.Due(skipped))
      logger::Warnf(
          "web: %d connections open from %s, the most allowed from one address; closing new ones (%d more since the "
          "last report)",
          from_ip, PeerAddress(ep), skipped);
    return;
  }
  size_t open = connections.load(std::memory_order_relaxed);
  if (opts.max_connections > 0 && open >= opts.max_connections) {
    // A full server would otherwise belong to whoever opens connections
    // and leaves them idle, sent nothing or between requests: a new
    // connection takes the place of one that waits for a request, the
    // longest waiting of the address holding the most of those, as a web
    // server closes idle keep-alive connections first when it runs out.
    // Connections in the middle of a request are served on, and when only
    // they are left the newest goes at once, before it costs a TLS session.
    if (EvictOneWaiting()) {
      if (uint64_t skipped = 0; evict_log.Due(skipped))
        logger::Warnf(
            "web: %d connections open, the most allowed; closing for each new one the longest idle of those waiting "
            "for a request, from the address holding the most of them (%d more since the last report)",
            open, skipped);
    } else {
      socket.close(ignored);
      if (uint64_t skipped = 0; cap_log.Due(skipped))
        logger::Warnf("web: %d connections open, the most allowed; closing new ones (%d more since the last report)",
                      open, skipped);
      return;
    }
  }
  // Replies and stream chunks go out at once, as every HTTP server sends them.
  socket.set_option(tcp::no_delay(true), ignored);
  std::make_shared<Session>(*this, std::move(socket), std::move(*place), ep.port(), io_index)->Start();
}

// Without a free file the pending connection stays in the backlog and the
// next accept fails at once: accepting again straight away would spin, so
// the acceptor pauses, from 5 ms doubling up to a second, until an accept
// succeeds. Other failures concern one connection only.
void Server::Impl::AcceptFailed(const beast::error_code& ec) {
  if (uint64_t skipped = 0; accept_log.Due(skipped))
    logger::Warnf("web: accept: %s (%d more since the last report)", ec.message(), skipped);
  bool out_of_files = ec == boost::system::errc::too_many_files_open ||
                      ec == boost::system::errc::too_many_files_open_in_system ||
                      ec == boost::system::errc::no_buffer_space || ec == boost::system::errc::not_enough_memory;
  if (!out_of_files) return DoAccept();
  accept_backoff = std::clamp(accept_backoff * 2, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
  accept_pause->expires_after(accept_backoff);
  accept_pause->async_wait([this](beast::error_code wait_ec) {
    if (wait_ec || stopping_ || !acceptor->is_open()) return;
    DoAccept();
  });
}

// Only the acceptor adds connections, so none comes between this wait and
// the next accept's check.
void Server::Impl::WaitForPlaces() {
  accept_pause->expires_after(kPlacesWait);
  accept_pause->async_wait([this](beast::error_code ec) {
    if (ec || stopping_ || !acceptor->is_open()) return;
    DoAccept();
  });
}

// One timer for every connection's deadline: cheaper than a timer per
// operation, which would be armed and cancelled a few times per request.
void Server::Impl::Sweep() {
  sweeper->expires_after(std::chrono::seconds(1));
  sweeper->async_wait([this](beast::error_code ec) {
    if (ec || stopping_) return;
    int64_t now = SteadyNow();
    for (auto& session : LiveSessions())
      if (session->Overdue(now)) session->CloseIfOverdue();
    Sweep();
  });
}

void Server::Impl::StopAccepting() {
  stopping_ = true;
  memory_return.Stop();
  net::post(acceptor->get_executor(), [this] {
    beast::error_code ec;
    acceptor->close(ec);
    accept_pause->cancel();
    sweeper->cancel();
  });
}

void Server::Impl::StopIo() {
  guards.clear();
  for (auto& ioc : iocs) ioc->stop();
  for (auto& t : threads)
    if (t.joinable()) t.join();
  threads.clear();
}

Server::Server(EnginePtr engine, ServerOptions opts)
    : impl_(std::make_unique<Impl>(std::move(engine), std::move(opts))) {}

Server::~Server() {
  auto& s = *impl_;
  if (!s.started || s.stopped) return;
  s.StopAccepting();
  for (auto& session : s.LiveSessions()) session->ForceCloseNow();
  s.pool->Shutdown();
  s.StopIo();
  s.stopped = true;
}

uint16_t Server::Port() const { return impl_->port; }

errcode::Status Server::Start() {
  auto& s = *impl_;
  if (s.started) return errcode::Status::Fail("server already started");
  beast::error_code ec;
  s.tls_.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
  s.tls_.use_certificate_chain_file(s.opts.cert_file, ec);
  if (ec) return errcode::Status::Failf("open {}: {}", s.opts.cert_file, ec.message());
  s.tls_.use_private_key_file(s.opts.key_file, ssl::context::pem, ec);
  if (ec) return errcode::Status::Failf("open {}: {}", s.opts.key_file, ec.message());

  std::string shown = s.opts.host + ":" + s.opts.port;
  unsigned long port_number = 0;
  try {
    size_t used = 0;
    port_number = std::stoul(s.opts.port, &used);
    if (used != s.opts.port.size() || port_number > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    return errcode::Status::Failf("listen tcp {}: invalid port {}", shown, Quote(s.opts.port));
  }
  auto listen = [&](const tcp::endpoint& ep, bool dual) -> beast::error_code {
    beast::error_code e;
    s.acceptor->open(ep.protocol(), e);
    if (e) return e;
    if (dual) s.acceptor->set_option(net::ip::v6_only(false), e);
    s.acceptor->set_option(net::socket_base::reuse_address(true), e);
    s.acceptor->bind(ep, e);
    if (e) {
      beast::error_code ignored;
      s.acceptor->close(ignored);
      return e;
    }
    s.acceptor->listen(net::socket_base::max_listen_connections, e);
    return e;
  };
  if (s.opts.host.empty()) {
    // Every address, IPv6 and IPv4 alike; IPv4 alone where IPv6 is off.
    ec = listen(tcp::endpoint(net::ip::address_v6::any(), static_cast<uint16_t>(port_number)), true);
    if (ec == net::error::address_family_not_supported || ec == boost::system::errc::address_not_available)
      ec = listen(tcp::endpoint(net::ip::address_v4::any(), static_cast<uint16_t>(port_number)), false);
  } else {
    auto addr = net::ip::make_address(s.opts.host, ec);
    if (!ec) ec = listen(tcp::endpoint(addr, static_cast<uint16_t>(port_number)), false);
  }
  if (ec) return errcode::Status::Failf("listen tcp {}: {}", shown, ec.message());
  s.port = s.acceptor->local_endpoint(ec).port();

  s.pool = std::make_unique<utils::TaskPool>("web", s.opts.workers, s.opts.queue_limit, s.opts.worker_spin);
  for (auto& ioc : s.iocs) {
    s.guards.emplace_back(ioc->get_executor());
    s.threads.emplace_back([&ioc] { RunIo(*ioc); });
  }
  s.started = true;
  net::dispatch(s.acceptor->get_executor(), [&s] {
    s.DoAccept();
    s.Sweep();
  });
  return {};
}

errcode::Status Server::Shutdown(std::chrono::milliseconds deadline) {
  auto& s = *impl_;
  if (!s.started || s.stopped) return {};
  auto until = std::chrono::steady_clock::now() + deadline;
  s.StopAccepting();
  for (auto& session : s.LiveSessions()) session->CloseIfIdle();
  bool drained;
  {
    std::unique_lock lock(s.mu);
    drained = s.cv.wait_until(lock, until, [&] { return s.active == 0; });
  }
  if (!drained) {
    for (auto& session : s.LiveSessions()) session->ForceCloseNow();
    return errcode::Status::Fail("context deadline exceeded");
  }
  // Only WebSocket handlers can still run; their connections are cut, so
  // they end soon.
  s.pool->Shutdown();
  s.StopIo();
  s.stopped = true;
  logger::Flush();  // the request lines of the last requests
  return {};
}

}  // namespace web
