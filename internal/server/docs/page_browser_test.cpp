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

// Serves the development-mode page over HTTPS and returns the DOM that
// headless Chromium renders for `fragment` of the page's address.
class PageBrowserTest : public ::testing::Test {
 protected:
  std::string Render(const std::string& fragment) {
    auto cert = testsupport::MakeTestCert(dir_);
    PageEngine page(true);
    EXPECT_TRUE(page.engine) << page.error;
    if (!page.engine) return "";
    web::Server server(page.engine, {.host = "127.0.0.1", .port = "0", .cert_file = cert.cert, .key_file = cert.key});
    EXPECT_TRUE(server.Start().Ok());
    const std::string url = "https://127.0.0.1:" + std::to_string(server.Port()) + "/swagger/index.html" + fragment;
    // The virtual time budget lets the page's scripts fetch and render the
    // document before the DOM is written out, without a wall-clock sleep.
    auto r =
        utils::RunCommand({"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                           "--ignore-certificate-errors", "--no-first-run", "--window-size=1280,8000",
                           "--user-data-dir=" + dir_ / "profile", "--virtual-time-budget=60000", "--dump-dom", url},
                          {.timeout = std::chrono::seconds(120),
                           .env = std::vector<std::string>{"HOME=" + dir_.path().string(), "PATH=/usr/bin:/bin"}});
    EXPECT_TRUE(server.Shutdown(std::chrono::seconds(5)).Ok());
    EXPECT_TRUE(r.Ok()) << r.Message();
    if (!r.Ok()) return "";
    EXPECT_TRUE(r->Success()) << r->ExitText() << r->err;
    return r->out;
  }

  testsupport::TempDir dir_;
};

TEST_F(PageBrowserTest, ListsTheOperationsOfAGroup) {
  const std::string dom = Render("#/users");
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
}

// A list operation opened by its deep link shows its paging parameter and
// the record it answers.
TEST_F(PageBrowserTest, AnOpenedListOperationShowsItsParametersAndReply) {
  const std::string dom = Render("#/nodes/Node.GetNodeList");
  // The UI escapes the dot of the operation's id in its element id.
  size_t at = dom.find(R"(id="operations-nodes-Node\.GetNodeList")");
  ASSERT_NE(at, std::string::npos) << dom.substr(0, 4000);
  // The operation's own block, up to the next operation.
  size_t end = dom.find("id=\"operations-", at + 1);
  const std::string block = dom.substr(at, end == std::string::npos ? std::string::npos : end - at);
  EXPECT_NE(block.find("节点列表"), std::string::npos) << block.substr(0, 2000);
  EXPECT_NE(block.find("data-param-name=\"page_size\""), std::string::npos) << block.substr(0, 4000);
  EXPECT_NE(block.find("每页条数"), std::string::npos);
  // The 200 reply's example is made from http_common.NodeList.
  for (const char* key : {"nodes", "total_rows"})
    EXPECT_NE(block.find(std::string("\"") + key + "\""), std::string::npos) << key << "\n" << block.substr(0, 8000);
}

}  // namespace
}  // namespace server::docs
