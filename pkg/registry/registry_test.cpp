/*
 * Checks the registry connection's parsing, URL handling, TLS setup, client defaults and work
 * directories, and the reading of token challenges. Most checks are tables of inputs with expected
 * results, or exact error texts, so rewording a message breaks them. No test needs a running
 * registry: clients are built but no call is made through the management client, and files live in
 * a temporary directory.
 */
#include <gtest/gtest.h>

#include "pkg/registry/registry.h"
#include "pkg/registry/token.h"
#include "pkg/registry/url.h"
#include "pkg/utils/base64.h"
#include "tests/support/https.h"
#include "tests/support/temp_dir.h"

namespace registry {
namespace {

// Each decoded text is encoded first, so the table stays readable and failures come from the colon
// rule rather than from the base64 step.
TEST(RegistryConnection, ServerAuth) {
  struct Case {
    std::string decoded;
    bool ok;
    std::string user, password;
  } cases[] = {
      {"admin:Harbor12345", true, "admin", "Harbor12345"},
      {"robot:pa:ss:word", true, "robot", "pa:ss:word"},  // colons stay in the password
      {"nocolon", false, "", ""},
      {":", true, "", ""},
  };
  for (const auto& c : cases) {
    auto r = ParseServerAuth(utils::Base64Encode(c.decoded));
    ASSERT_EQ(r.Ok(), c.ok) << c.decoded;
    // A failed result holds no pair, so the row ends before its fields are read.
    if (!c.ok) {
      EXPECT_EQ(r.Message(), "invalid Server Auth");
      continue;
    }
    EXPECT_EQ(r->first, c.user);
    EXPECT_EQ(r->second, c.password);
  }
  EXPECT_FALSE(ParseServerAuth("not base64!").Ok());
  EXPECT_FALSE(ParseServerAuth("YWRtaW46eA").Ok());  // unpadded is not standard base64
}

TEST(RegistryConnection, URLs) {
  auto u = ParseURL("https://harbor.example:8443/api/v2.0?x=1");
  ASSERT_TRUE(u.Ok());
  EXPECT_EQ(u->host, "harbor.example:8443");
  EXPECT_EQ(u->path, "/api/v2.0");
  EXPECT_EQ(u->Origin(), "https://harbor.example:8443");
  // The scheme comes back in lower case and a bare "/" path disappears.
  EXPECT_EQ(ParseURL("HTTPS://h/")->String(), "https://h");
  // In turn: empty, no scheme, a scheme that is not accepted, and two without a host.
  for (const char* bad : {"", "127.0.0.1:8443", "ftp://h", "https://", "https:///path"})
    EXPECT_FALSE(ParseURL(bad).Ok()) << bad;

  // The base has a path so the rows can show what becomes of it: an absolute URL ignores the base,
  // "/v2/..." replaces the path, and "u?x=1" replaces its last segment, turning "/api" into "/u".
  URL base = *ParseURL("https://reg:5000/api");
  struct Case {
    std::string location, want;
  } cases[] = {
      {"https://other:1/v2/a/blobs/uploads/u?_state=s", "https://other:1/v2/a/blobs/uploads/u?_state=s"},
      {"/v2/a/blobs/uploads/u", "https://reg:5000/v2/a/blobs/uploads/u"},
      {"u?x=1", "https://reg:5000/u?x=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveReference(base, c.location), c.want) << c.location;
  // The first parameter is joined with "?", a further one with "&". An upload location may already
  // carry a query such as _state, which must survive when the digest is added.
  EXPECT_EQ(AddQueryParam("https://r/v2/x", "digest=sha256:1"), "https://r/v2/x?digest=sha256:1");
  EXPECT_EQ(AddQueryParam("https://r/v2/x?_state=a", "digest=sha256:1"), "https://r/v2/x?_state=a&digest=sha256:1");
  EXPECT_EQ(QueryEscape("repository:a/b:pull,push x"), "repository%3Aa%2Fb%3Apull%2Cpush+x");
}

TEST(RegistryConnection, ClientsAndStorage) {
  testsupport::TempDir dir;
  EXPECT_TRUE(CreateSecureTLSConfig("").Message().starts_with("load ca file failed: "))
      << CreateSecureTLSConfig("").Message();
  EXPECT_TRUE(CreateSecureTLSConfig(dir / "missing.pem").Message().starts_with("load ca file failed: "));
  // The file can be read but holds no certificate, which separates this error from the load
  // failure above.
  EXPECT_EQ(CreateSecureTLSConfig(dir.Write("empty.pem", "no certificate here")).Message(),
            "append certs from pem failed");
  auto cert = testsupport::MakeTestCert(dir);
  auto tls = CreateSecureTLSConfig(cert.cert);
  ASSERT_TRUE(tls.Ok()) << tls.Message();
  EXPECT_TRUE(tls->ca_file_only && tls->min_tls12 && tls->verify);
  EXPECT_TRUE(CreateHttpClient(true, "").Ok());  // no CA needed without verification

  // A URL without a path gets the default one; the next check keeps a given path but loses its
  // trailing slash.
  EXPECT_EQ((*NewClientSet("https://h:1", false, cert.cert, "u", "p"))->BaseURL(), "https://h:1/api/v2.0");
  EXPECT_EQ((*NewClientSet("http://h/mgmt/", true, "", "u", "p"))->BaseURL(), "http://h/mgmt");

  config::RegistrySection section;
  section.ServerURL = "https://reg:5000/api/v2.0";
  section.ServerAuth = utils::Base64Encode("u:p");
  // No CA path is set in this section, so the server can be built only while verification is off.
  // Turning it on further down makes the same section fail.
  section.InsecureSkipTLSVerify = true;
  auto server = NewRegistryServer(section);
  ASSERT_TRUE(server.Ok()) << server.Message();
  EXPECT_EQ(server->ProjectDefault, "library");
  EXPECT_EQ(server->ProjectApprove, "security");
  EXPECT_EQ(server->Endpoint(), "https://reg:5000");
  EXPECT_EQ(server->Reference("library", "busybox", "1"), "reg:5000/library/busybox:1");
  EXPECT_EQ(server->UploadDir, "/storage/pusher");
  section.InsecureSkipTLSVerify = false;
  EXPECT_TRUE(NewRegistryServer(section).Message().starts_with("load ca file failed: "));

  EXPECT_EQ(InitMiddleStorage("/", dir / "d").Message(), "cannot save image in /");
  // The upload directory is valid and gets created before the empty download path is refused.
  EXPECT_EQ(InitMiddleStorage(dir / "u", "").Message(), "cannot save image in ");
  ASSERT_TRUE(InitMiddleStorage(dir / "a/b/pusher", dir / "a/b/downloads").Ok());
  ASSERT_TRUE(InitMiddleStorage(dir / "a/b/pusher", dir / "a/b/downloads").Ok());  // again: left as they are
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b/downloads"));
  dir.Write("file", "");
  // mkdir finds the name taken and lets it pass; the directory check afterwards is what rejects
  // the plain file.
  EXPECT_FALSE(InitMiddleStorage(dir / "file", dir / "d").Ok());
}

// Covers how a challenge becomes a push request: a scope ending in ":pull" comes out as
// ":pull,push", and a header without a scope is refused.
TEST(RegistryToken, Challenges) {
  struct Case {
    std::string header;
    bool ok;
    std::string realm, service, scope;
  } cases[] = {
      {R"(Bearer realm="https://h/service/token",service="harbor-registry",scope="repository:library/a:pull")", true,
       "https://h/service/token", "harbor-registry", "repository:library/a:pull,push"},
      // A scope listing pull and push loses its second action at the comma,
      // and push comes back once.
      {R"(Bearer realm="https://h/t",service="s",scope="repository:a:pull,push")", true, "https://h/t", "s",
       "repository:a:pull,push"},
      {R"(Bearer realm="https://h/t",service="s")", false, "", "", ""},
      {R"(realm=x,service=y,scope=z,error="insufficient_scope")", true, "realm=x", "y", "z,push"},
  };
  for (const auto& c : cases) {
    auto r = ParseAuthHeader(c.header);
    ASSERT_EQ(r.Ok(), c.ok) << c.header;
    if (!c.ok) {
      // The error repeats the whole header, so a log shows what the registry sent.
      EXPECT_EQ(r.Message(), "invalid Www-Authenticate header: " + c.header);
      continue;
    }
    EXPECT_EQ(r->realm, c.realm);
    EXPECT_EQ(r->service, c.service);
    EXPECT_EQ(r->scope, c.scope);
  }
  // The challenge is malformed, so both calls must report the header error itself, not a transport
  // failure.
  httpclient::Client client;
  EXPECT_EQ(GetPullRegistryAuthToken(client, "Bearer realm=x", "u", "p").Message(),
            "invalid Www-Authenticate header: Bearer realm=x");
  EXPECT_EQ(GetPushRegistryAuthToken(client, "Bearer realm=x", "u", "p").Message(),
            "invalid Www-Authenticate header: Bearer realm=x");
}

}  // namespace
}  // namespace registry
