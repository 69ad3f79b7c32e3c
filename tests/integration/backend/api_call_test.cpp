// apiCall against the fake backend over HTTPS on loopback.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPointer>
#include <QTcpServer>

#include "core/api.h"
#include "core/errors.h"
#include "fake_backend.h"
#include "wait.h"

using namespace tarn;
using namespace tarn::testing;
using namespace std::chrono_literals;

namespace {

// The text expected whenever no usable answer arrives: a refused connection, a rejected
// certificate, a missed deadline, a cut body or undecodable bytes.
const QString kNoConnection = QStringLiteral("Нет связи с сервером Tarn. Проверьте интернет и попробуйте ещё раз.");

// Short enough for a test, long enough for loopback.
const HttpTimeouts kShort{.connect = 2s, .open = 2s, .head = 300ms, .body = 300ms};

// status stays -1 when the call unexpectedly succeeds, so that case also fails any status
// comparison.
struct Failure {
  QString message;
  int status = -1;
};

// Runs the call to completion and returns the ApiException's message and status; a success is
// itself recorded as a test failure.
Failure failureOf(QCoro::Task<Json>&& call) {
  try {
    Json answer = wait(std::move(call));
    ADD_FAILURE() << "succeeded with " << answer.dump();
  } catch (const ApiException& e) {
    return {e.message, e.status};
  }
  return {};
}

class ApiCallTest : public ::testing::Test {
 protected:
  FakeBackend backend;
  // Built after backend because members are initialised in declaration order.
  Settings settings = backend.settings();

  QUrl url(const std::string& path) const { return QUrl(QString::fromStdString(backend.url(path))); }
  // Scripts one route, keyed as method plus path, with the answer the backend should give.
  void script(const std::string& route, const Json& answer) { backend.setScenario({{"answers", {{route, answer}}}}); }
};

}  // namespace

TEST_F(ApiCallTest, PostsJsonAndDecodesTheAnswer) {
  script("POST /api/app/pass", {{"json", {{"sub_url", "https://localhost/sub/tok"}, {"message", "Гостевой доступ"}}}});
  const Json body = {{"install", "i-1"}, {"platform", "windows"}, {"consent", true}};
  // The backend records the raw request body, which must match body.dump() exactly.
  Json answer = wait(apiCall(settings, url("/api/app/pass"), "POST", body));
  EXPECT_EQ(answer["sub_url"], "https://localhost/sub/tok");
  EXPECT_EQ(answer["message"], "Гостевой доступ");

  Json seen = backend.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(seen[0]["path"], "/api/app/pass");
  EXPECT_EQ(seen[0]["body"], body.dump());
  const Json& headers = seen[0]["headers"];
  EXPECT_EQ(headers["user-agent"], "TarnApp");
  EXPECT_EQ(headers["content-type"], "application/json; charset=utf-8");
  EXPECT_FALSE(headers.contains("x-hwid"));
  EXPECT_FALSE(headers.contains("x-device-os"));

  // A GET carries no body and no content type.
  script("GET /api/app/news", {{"json", {{"items", Json::array()}}}});
  // Cleared so that the GET's request sits at index 0 of the log.
  backend.clearRequests();
  EXPECT_EQ(wait(apiCall(settings, url("/api/app/news")))["items"], Json::array());
  EXPECT_FALSE(backend.requests()[0]["headers"].contains("content-type"));
}

TEST_F(ApiCallTest, AnswersThatFail) {
  struct Case {
    const char* name;
    Json answer;
    QString message;
    int status;
  };
  // Status is 0 wherever no complete answer arrived, and also for a 200 whose body is empty or
  // undecodable. A 204 counts as an error even though it is a 2xx status.
  const Case cases[] = {
      {"403 detail", {{"status", 403}, {"json", {{"detail", "Код не подошёл"}}}}, QStringLiteral("Код не подошёл"), 403},
      // Statuses the HTTP stack itself treats specially still carry the backend's text.
      {"400 detail", {{"status", 400}, {"json", {{"detail", "Неверный запрос"}}}}, QStringLiteral("Неверный запрос"), 400},
      {"401 detail", {{"status", 401}, {"json", {{"detail", "Войдите снова"}}}}, QStringLiteral("Войдите снова"), 401},
      {"404 detail", {{"status", 404}, {"json", {{"detail", "Нет такого"}}}}, QStringLiteral("Нет такого"), 404},
      {"500 html", {{"status", 500}, {"body", "<html>Bad Gateway</html>"}},
       QStringLiteral("Сервер ответил ошибкой 500. Попробуйте позже."), 500},
      {"204", {{"status", 204}}, QStringLiteral("Сервер ответил ошибкой 204. Попробуйте позже."), 204},
      {"200 empty", {{"status", 200}}, QStringLiteral("Сервер прислал непонятный ответ."), 0},
      {"200 invalid utf-8", {{"body_hex", "7b2261223a22ff227d"}}, kNoConnection, 0},
      // A connection lost halfway through the body is no answer, even after a status line.
      {"200 cut short", {{"json", {{"items", Json::array({1, 2, 3})}}}, {"cut_after_bytes", 5}}, kNoConnection, 0},
      {"403 cut short", {{"status", 403}, {"json", {{"detail", "Код не подошёл"}}}, {"cut_after_bytes", 5}}, kNoConnection, 0},
  };
  // All cases share one route, and its answer is rescripted before each call.
  for (const auto& c : cases) {
    script("GET /api/app/contest", c.answer);
    auto failure = failureOf(apiCall(settings, url("/api/app/contest")));
    EXPECT_EQ(failure.message, c.message) << c.name;
    EXPECT_EQ(failure.status, c.status) << c.name;
  }
}

TEST_F(ApiCallTest, DeadlinesAreHardEvenWhileBytesKeepComing) {
  // This is 412 bytes of JSON: the 400 x's plus the key and punctuation. At one byte per 10 ms
  // that takes about 4.1 s, far past the 300 ms body deadline.
  const std::string body = Json{{"items", std::string(400, 'x')}}.dump();
  struct Case {
    const char* name;
    Json answer;
    bool fails;
  };
  // Each failing case overshoots kShort's 300 ms head or body limit by seconds. The short trickle
  // is 8 bytes, about 80 ms, so it gets through.
  const Case cases[] = {
      {"head late", {{"json", {{"ok", true}}}, {"delay_head_ms", 3000}}, true},
      {"body late", {{"json", {{"ok", true}}}, {"delay_body_ms", 3000}}, true},
      // One byte every 10 ms never idles for long, yet takes four seconds in all.
      {"body trickles", {{"body", body}, {"trickle_ms", 10}}, true},
      {"short trickle", {{"body", R"({"ok":1})"}, {"trickle_ms", 10}}, false},
  };
  for (const auto& c : cases) {
    script("GET /api/app/news", c.answer);
    auto call = apiCall(settings, url("/api/app/news"), "GET", std::nullopt, {}, kShort);
    if (c.fails) {
      auto failure = failureOf(std::move(call));
      EXPECT_EQ(failure.message, kNoConnection) << c.name;
      EXPECT_EQ(failure.status, 0) << c.name;
    } else {
      // The served text is {"ok":1}, so the decoded value is the number 1.
      EXPECT_EQ(wait(std::move(call))["ok"], 1) << c.name;
    }
  }
}

TEST_F(ApiCallTest, ACapOnTheWholeExchangeHoldsWhateverThePhases) {
  script("GET /api/app/news", {{"json", {{"items", Json::array()}}}, {"delay_head_ms", 200}, {"delay_body_ms", 200}});
  // Head and body each wait 200 ms, well under the 5 s phase limits, but together they take 400
  // ms, past the 300 ms total.
  const HttpTimeouts capped{.connect = 5s, .open = 5s, .head = 5s, .body = 5s, .total = 300ms};
  auto failure = failureOf(apiCall(settings, url("/api/app/news"), "GET", std::nullopt, {}, capped));
  EXPECT_EQ(failure.message, kNoConnection);
  // Each phase alone fits: without the cap the same answer arrives.
  HttpTimeouts uncapped = capped;
  // With total unset, only the per-phase limits apply.
  uncapped.total.reset();
  EXPECT_EQ(wait(apiCall(settings, url("/api/app/news"), "GET", std::nullopt, {}, uncapped))["items"], Json::array());
}

TEST_F(ApiCallTest, AServerThatNeverAnswersTheHandshakeIsGivenUpOn) {
  // Accepts the connection and then says nothing: the request never goes out.
  QTcpServer silent;
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
  // The TCP accept succeeds, so the connect limit is met. The 400 ms open limit is what ends the
  // wait, long before the 10 s head and body limits.
  const HttpTimeouts quick{.connect = 300ms, .open = 400ms, .head = 10s, .body = 10s};
  auto failure = failureOf(apiCall(settings, QUrl(QStringLiteral("https://127.0.0.1:%1/api/app/news").arg(silent.serverPort())),
                                   "GET", std::nullopt, {}, quick));
  EXPECT_EQ(failure.message, kNoConnection);
  EXPECT_EQ(failure.status, 0);
}

TEST_F(ApiCallTest, NoConnectionAndUntrustedCertificate) {
  QTcpServer probe;
  // Port 0 lets the system pick a free port; closing it again leaves a port that was just free, so
  // connecting there is refused.
  ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
  const auto closedPort = probe.serverPort();
  probe.close();
  auto refused = failureOf(apiCall(settings, QUrl(QStringLiteral("https://127.0.0.1:%1/api/app/news").arg(closedPort))));
  EXPECT_EQ(refused.message, kNoConnection);
  EXPECT_EQ(refused.status, 0);

  script("GET /api/app/news", {{"json", {{"items", Json::array()}}}});
  Settings untrusting = settings;
  // Without the extra CA the fake backend's certificate is not trusted, so the call fails during
  // the handshake.
  untrusting.extraCaFile.clear();
  auto refusedTls = failureOf(apiCall(untrusting, url("/api/app/news")));
  EXPECT_EQ(refusedTls.message, kNoConnection);
  EXPECT_EQ(refusedTls.status, 0);
}

TEST_F(ApiCallTest, TheSuppliedClientIsUsedAndClosedInEveryCase) {
  script("GET /api/app/news", {{"json", {{"items", Json::array()}}}});
  // The second path has no scripted answer, and the catch below expects status 404 for it.
  for (const char* path : {"/api/app/news", "/api/app/missing"}) {
    QPointer<QNetworkAccessManager> made;
    // QPointer clears itself when the manager is destroyed, which shows whether apiCall disposed
    // of the client.
    ClientFactory factory = [&made] {
      auto client = std::make_unique<QNetworkAccessManager>();
      made = client.get();
      return client;
    };
    try {
      wait(apiCall(settings, url(path), "GET", std::nullopt, factory));
    } catch (const ApiException& e) {
      EXPECT_EQ(e.status, 404) << path;
    }
    ASSERT_FALSE(made.isNull()) << path;  // made by the hook, not yet gone
    // The manager lives until deferred deletions are processed, which shows it was scheduled with
    // deleteLater rather than destroyed at once or kept.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(made.isNull()) << path;
  }
  // Both calls reached the backend, each through its own factory-made client.
  EXPECT_EQ(backend.requests().size(), 2u);
}
