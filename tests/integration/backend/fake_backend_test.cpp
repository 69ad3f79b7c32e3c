// The fake backend's own endpoints and options, seen from a plain HTTPS client.
#include <gtest/gtest.h>

#include <QSslSocket>

#include "core/http.h"
#include "fake_backend.h"
#include "wait.h"

using namespace tarn;
using namespace tarn::testing;
using namespace std::chrono_literals;

namespace {

const HttpTimeouts kTimeouts{.connect = 5s, .open = 5s, .head = 5s, .body = 5s};

HttpAnswer get(const FakeBackend& backend, const std::string& path) {
  HttpRequest request;
  request.url = QUrl(QString::fromStdString(backend.url(path)));
  return wait(httpExchange(request, kTimeouts, backend.caFile.string()));
}

// Whether a TLS client that expects `name` accepts the backend's certificate.
bool certificateCovers(const FakeBackend& backend, const QString& name) {
  QSslSocket socket;
  auto config = socket.sslConfiguration();
  config.setCaCertificates(QSslCertificate::fromPath(QString::fromStdString(backend.caFile.string())));
  socket.setSslConfiguration(config);
  socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), static_cast<quint16>(backend.port), name);
  return socket.waitForEncrypted(5000);
}

}  // namespace

TEST(FakeBackend, ServesTheProbeTheDomesticPageAndScriptedAnswers) {
  FakeBackend backend({{"answers", {{"GET /api/app/news", {{"status", 418}, {"body", "teapot"}}}}},
                       {"subscriptions", {{"bad-tags", {{"tags", "not a list"}}}}}});
  auto probe = get(backend, "/generate_204");
  EXPECT_EQ(probe.status, 204);
  EXPECT_EQ(probe.body, "");
  auto page = get(backend, "/domestic");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>"), std::string::npos);
  auto scripted = get(backend, "/api/app/news");
  EXPECT_EQ(scripted.status, 418);
  EXPECT_EQ(scripted.body, "teapot");
  EXPECT_EQ(get(backend, "/api/app/other").status, 404);
  // A scenario mistake is reported loudly rather than served as a normal answer.
  auto broken = get(backend, "/sub/bad-tags");
  EXPECT_EQ(broken.status, 500);
  EXPECT_NE(broken.body.find("scenario error"), std::string::npos);

  // Requests are logged (its own /__ endpoints are not), and the log can be cleared.
  Json seen = backend.requests();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0]["path"], "/generate_204");
  backend.clearRequests();
  EXPECT_TRUE(backend.requests().empty());
}

TEST(FakeBackend, CertificateCoversLoopbackAndTheNamesAsked) {
  FakeBackend backend(Json::object(), {"tarn.test", "eu.tarn.test"});
  for (const char* name : {"localhost", "127.0.0.1", "tarn.test", "eu.tarn.test"})
    EXPECT_TRUE(certificateCovers(backend, QString::fromLatin1(name))) << name;
  EXPECT_FALSE(certificateCovers(backend, QStringLiteral("other.test")));
}
