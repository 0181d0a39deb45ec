// The engine client against a private dockerd: configuration from the
// environment, version negotiation, the failure texts callers match on,
// one client per process, and the streamed calls.
#include "pkg/docker/docker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "tests/support/services.h"

namespace dockerapi {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Each test gets a fresh fixture with its own client and its own pull of the image. The pull is
// repeated because EventsExportSaveAndLoad removes the image and puts it back only in its last
// step; a test that follows a failure there still finds the image in place.
class DockerClientTest : public ::testing::Test {
 protected:
  // A failed ASSERT here is fatal for the fixture, so the test body is skipped and never runs with
  // a null client_.
  void SetUp() override {
    auto d = testsupport::ServiceEnv("dockerd");
    auto r = testsupport::ServiceEnv("registry");
    ASSERT_TRUE(d && r) << "the dockerd and registry test services are not running";
    host_ = (*d)["DOCKER_HOST"];
    // An image of its own: the agent's tests on the same engine remove
    // theirs while these run.
    image_ = (*r)["REGISTRY_ADDR"] + "/pelarix/busybox-client:1";
    auto c = Client::New(ClientOptions{host_});
    ASSERT_TRUE(c.Ok()) << c.Message();
    client_ = *c;
    auto pulled = client_->ImagePull(Ctx::WithTimeout(120s), image_, "", {});
    ASSERT_TRUE(pulled.Ok()) << pulled.Message();
  }

  std::string host_, image_;
  std::shared_ptr<Client> client_;
};

// Needs no engine: the variables come from each case's map through the lookup function, so the
// environment of the process is neither read nor changed. Only the host is compared, so the TLS
// case shows that a client is created, not that a TLS connection works.
TEST(ClientOptions, FromTheEnvironment) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string want_error;  // empty: created
    std::string want_host;
  } cases[] = {
      {"nothing set", {}, "", "unix:///var/run/docker.sock"},
      {"unix socket", {{"DOCKER_HOST", "unix:///run/x.sock"}}, "", "unix:///run/x.sock"},
      {"tcp with TLS", {{"DOCKER_HOST", "tcp://10.0.0.1:2376"}, {"DOCKER_TLS_VERIFY", "1"}}, "", "tcp://10.0.0.1:2376"},
      {"no scheme", {{"DOCKER_HOST", "/run/x.sock"}}, "unable to parse docker host `/run/x.sock`", ""},
      {"unknown scheme", {{"DOCKER_HOST", "ssh://h"}}, "protocol not available: ssh", ""},
      {"relative socket", {{"DOCKER_HOST", "unix://x.sock"}}, "unable to parse docker host", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Returns nullptr for an unset variable, as getenv does. The pointer goes into the case's own
    // map, which outlives the client built in this iteration.
    auto opts = Client::OptionsFromEnv([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    // Reading the environment succeeds in every case, the malformed hosts included; those are
    // refused by Client::New below.
    ASSERT_TRUE(opts.Ok());
    auto client = Client::New(*opts);
    if (c.want_error.empty()) {
      ASSERT_TRUE(client.Ok()) << client.Message();
      EXPECT_EQ((*client)->Host(), c.want_host);
    } else {
      EXPECT_THAT(client.Message(), HasSubstr(c.want_error));
    }
  }
}

TEST_F(DockerClientTest, VersionNegotiatedOrFixed) {
  EXPECT_EQ(client_->ApiVersion(Ctx::Background()), kMaxApiVersion) << "the engine speaks 1.41 or newer";

  // A version given in the options is not negotiated: ApiVersion gives 1.11 although the engine
  // refuses to serve it, as the list call shows.
  auto fixed = Client::New(ClientOptions{host_, "1.11"});
  ASSERT_TRUE(fixed.Ok());
  EXPECT_EQ((*fixed)->ApiVersion(Ctx::Background()), "1.11");
  auto list = (*fixed)->ContainerList(Ctx::WithTimeout(30s), true);
  EXPECT_THAT(list.Message(), HasSubstr("client version 1.11 is too old")) << "the fixed version is what is sent";
}

// The texts that callers match on are compared whole, so a changed prefix or full stop fails here.
// For the missing image only the IsNotFound classification is checked.
TEST_F(DockerClientTest, FailureTexts) {
  auto missing = client_->ContainerInspectWithId(Ctx::WithTimeout(30s), "px-no-such");
  EXPECT_EQ(missing.Message(), "Error response from daemon: No such container: px-no-such");
  EXPECT_TRUE(IsNotFound(missing.Err()));
  EXPECT_TRUE(IsNotFound(client_->ImageInspectWithId(Ctx::WithTimeout(30s), "px-no-such:1").Err()));

  // Client::New succeeds for a socket that does not exist. The failure appears with the first
  // request, and its text names the host.
  auto gone = Client::New(ClientOptions{"unix:///nonexistent/docker.sock"});
  ASSERT_TRUE(gone.Ok());
  EXPECT_EQ((*gone)->ContainerList(Ctx::WithTimeout(30s), true).Message(),
            "Cannot connect to the Docker daemon at unix:///nonexistent/docker.sock. Is the docker daemon running?");

  // A deadline one second in the past with an empty cancel function: the call must report the
  // deadline, not a connection or engine error.
  Ctx past{std::chrono::steady_clock::now() - 1s, {}};
  EXPECT_EQ(client_->ContainerList(past, true).Message(), "context deadline exceeded");
}

TEST_F(DockerClientTest, NewDockerClientFollowsTheEnvironment) {
  setenv("DOCKER_HOST", host_.c_str(), 1);
  auto c = NewDockerClient();
  ASSERT_TRUE(c.Ok()) << c.Message();
  EXPECT_EQ((*c)->Host(), host_);
  EXPECT_TRUE((*c)->ContainerList(Ctx::WithTimeout(30s), true).Ok());
  // The second call sees the changed variable and fails, so a client made earlier for another host
  // is not simply handed out again.
  setenv("DOCKER_HOST", "ssh://h", 1);
  EXPECT_EQ(NewDockerClient().Message(), "protocol not available: ssh");
  unsetenv("DOCKER_HOST");
}

TEST_F(DockerClientTest, EventsExportSaveAndLoad) {
  // Shared with the watcher thread, whose context polls it as its cancel function. Setting it is
  // how the test ends a stream that would otherwise have no deadline.
  std::atomic<bool> stop{false};
  std::vector<Event> events;
  // Guards events while the watcher runs. After the join below the vector is read without it,
  // since no other thread is left.
  std::mutex mu;
  auto labelled = [&](const std::string& label) {
    std::lock_guard<std::mutex> lock(mu);
    return std::any_of(events.begin(), events.end(), [&](const Event& e) {
      auto it = e.Attributes.find("px");
      return it != e.Attributes.end() && it->second == label;
    });
  };
  std::thread watcher([&] {
    Ctx ctx{Ctx::TimePoint::max(), [&] { return stop.load(); }};
    (void)client_->Events(ctx, {{"type", {"container"}}}, [&](const Event& e) {
      std::lock_guard<std::mutex> lock(mu);
      events.push_back(e);
      // Returning false ends the stream at the create event labelled "events". That event is
      // therefore the last one stored, which the checks on events.back() rely on.
      auto it = e.Attributes.find("px");
      return !(e.Action == "create" && it != e.Attributes.end() && it->second == "events");
    });
  });
  // Joined on every way out, a failed assertion included.
  struct Joiner {
    std::atomic<bool>& stop;
    std::thread& t;
    // Declared after the thread and all it refers to, so it is destroyed first. Destroying a
    // thread that is still joinable would call std::terminate; after the explicit join below,
    // joinable() is false and nothing is left to do.
    ~Joiner() {
      stop = true;
      if (t.joinable()) t.join();
    }
  } joiner{stop, watcher};

  // The containers are created but never started, so Cmd does not run. The engine accepts a size
  // in StorageOpt only where its storage driver supports quotas.
  ContainerSettings settings;
  settings.Image = image_;
  settings.Cmd = {"true"};
  settings.NetworkMode = "none";
  settings.StorageOpt["size"] = "1G";
  auto ctx = Ctx::WithTimeout(60s);
  // The engine reports only what happens after the subscription is in
  // place, which the caller cannot see: throwaway containers until one of
  // them is reported.
  settings.Labels["px"] = "probe";
  for (auto until = std::chrono::steady_clock::now() + 30s;
       !labelled("probe") && std::chrono::steady_clock::now() < until;) {
    auto probe = client_->ContainerCreate(ctx, "", settings);
    ASSERT_TRUE(probe.Ok()) << probe.Message();
    ASSERT_TRUE(client_->ContainerRemove(ctx, probe->Id, true).Ok());
    // Gives each probe up to 10 x 20 ms = 200 ms to be reported before another one is created.
    for (int i = 0; i < 10 && !labelled("probe"); ++i) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(labelled("probe")) << "no event reached the subscriber";

  // Changed only after the probes are done: late events of a probe still carry "probe" and cannot
  // end the stream.
  settings.Labels["px"] = "events";
  auto created = client_->ContainerCreate(ctx, "px-events", settings);
  ASSERT_TRUE(created.Ok()) << created.Message();
  for (auto until = std::chrono::steady_clock::now() + 10s;
       !labelled("events") && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  // Set before the join, so that the join returns even if the awaited event never came; the
  // assertion after it then reports the failure.
  stop = true;
  watcher.join();
  ASSERT_TRUE(labelled("events"));
  EXPECT_EQ(events.back().Action, "create");
  EXPECT_EQ(events.back().ID, created->Id);
  EXPECT_EQ(events.back().Attributes.at("px"), "events");
  EXPECT_THAT(events.back().Raw, HasSubstr("\"Action\":\"create\""));

  std::string tar;
  ASSERT_TRUE(client_
                  ->ContainerExport(ctx, created->Id,
                                    [&](std::string_view c) {
                                      tar.append(c);
                                      return true;
                                    })
                  .Ok());
  EXPECT_THAT(tar, HasSubstr("bin/busybox"));
  // Removed before the image, so that this container no longer uses it when ImageRemove runs.
  ASSERT_TRUE(client_->ContainerRemove(ctx, created->Id, true).Ok());

  std::string saved;
  ASSERT_TRUE(client_
                  ->ImageSave(ctx, {image_},
                              [&](std::string_view c) {
                                saved.append(c);
                                return true;
                              })
                  .Ok());
  EXPECT_THAT(saved, HasSubstr("manifest.json"));
  ASSERT_TRUE(client_->ImageRemove(ctx, image_, true, true).Ok());
  // Shows that the image is really gone, so the last inspect can succeed only through what
  // ImageLoad brought back.
  EXPECT_TRUE(IsNotFound(client_->ImageInspectWithId(ctx, image_).Err()));
  size_t at = 0;
  ASSERT_TRUE(client_
                  ->ImageLoad(ctx,
                              [&](char* buf, size_t size) {
                                // Copies at most what is left: with 10 bytes left and a buffer of
                                // 32, n is 10, and the next call returns 0 because nothing
                                // remains.
                                size_t n = std::min(size, saved.size() - at);
                                std::memcpy(buf, saved.data() + at, n);
                                at += n;
                                return static_cast<long>(n);
                              },
                              {})
                  .Ok());
  EXPECT_TRUE(client_->ImageInspectWithId(ctx, image_).Ok()) << "loaded back";
}

}  // namespace
}  // namespace dockerapi
