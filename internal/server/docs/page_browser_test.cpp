// The development-mode page in a real headless Chromium, served over HTTPS
// by the server's own engine: the packaged UI loads our document and lists
// the operations of a group.
#include <gtest/gtest.h>

#include "internal/server/docs/docs.h"
#include "internal/server/docs/page_engine_test_support.h"
#include "internal/server/router/router.h"
#include "pkg/utils/command.h"
#include "pkg/web/server.h"
#include "tests/support/https.h"
#include "tests/support/temp_dir.h"

namespace server::docs {
namespace {

TEST(PageBrowserTest, ListsTheOperationsOfAGroup) {
  testsupport::TempDir dir;
  auto cert = testsupport::MakeTestCert(dir);
  PageEngine page(true);
  ASSERT_TRUE(page.engine) << page.error;
  web::Server server(page.engine, {.host = "127.0.0.1", .port = "0", .cert_file = cert.cert, .key_file = cert.key});
  ASSERT_TRUE(server.Start().Ok());

  const std::string url = "https://127.0.0.1:" + std::to_string(server.Port()) + "/swagger/index.html#/users";
  // The virtual time budget lets the page's scripts fetch and render the
  // document before the DOM is written out, without a wall-clock sleep.
  auto r = utils::RunCommand({"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                              "--ignore-certificate-errors", "--no-first-run", "--window-size=1280,8000",
                              "--user-data-dir=" + dir / "profile", "--virtual-time-budget=60000", "--dump-dom", url},
                             {.timeout = std::chrono::seconds(120),
                              .env = std::vector<std::string>{"HOME=" + dir.path().string(), "PATH=/usr/bin:/bin"}});
  ASSERT_TRUE(r.Ok()) << r.Message();
  ASSERT_TRUE(r->Success()) << r->ExitText() << r->err;
  const std::string& dom = r->out;
  EXPECT_NE(dom.find("Pelarix Server API"), std::string::npos) << dom.substr(0, 4000);
  // Every operation of the group "users", as the router's table has them
  // (the tall window makes the UI render the whole group).
  int rows = 0;
  for (const auto& group : router::Table()) {
    if (group.path != "/users") continue;
    for (const auto& route : group.routes) {
      ++rows;
      std::string path = OpenAPIPath(std::string(group.path) + std::string(route.path));
      std::string block = std::string("<span class=\"opblock-summary-method\">") + std::string(route.method) +
                          "</span><div class=\"opblock-summary-path-description-wrapper\"><span "
                          "class=\"opblock-summary-path\" data-path=\"" +
                          path + "\"";
      EXPECT_NE(dom.find(block), std::string::npos) << route.method << " " << path;
    }
  }
  EXPECT_EQ(rows, 12);
  EXPECT_TRUE(server.Shutdown(std::chrono::seconds(5)).Ok());
}

}  // namespace
}  // namespace server::docs
