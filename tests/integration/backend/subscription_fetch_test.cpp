// fetchSubscription against the fake backend over HTTPS on loopback.
#include <gtest/gtest.h>

#include "core/device_id.h"
#include "core/errors.h"
#include "core/subscription_fetch.h"
#include "fake_backend.h"
#include "sample_config.h"
#include "wait.h"

using namespace tarn;
using namespace tarn::testing;
using namespace std::chrono_literals;

namespace {

// Each test gets its own fake backend on loopback, and `settings` is copied from that backend. The
// last part of the Failures test clears `extraCaFile` and then gets a connection failure, which
// shows these settings are what make the client trust the backend's test authority.
class SubscriptionFetchTest : public ::testing::Test {
 protected:
  // The "good" subscription is an empty object, so the backend serves its default answer. The
  // first test shows what that is: the sample config, a 12-hour interval, the account renew URL
  // and an expiry about 30 days away.
  FakeBackend backend{{{"subscriptions", {{"good", Json::object()}}}}};
  Settings settings = backend.settings();

  // `setMachineGuidSource` is process-wide, and two tests replace it. Resetting it here keeps one
  // test's machine id from leaking into the next.
  void TearDown() override { setMachineGuidSource({}); }

  // Runs a fetch that is expected to fail and returns the exception it throws. If the fetch
  // succeeds, the test is marked failed and an exception with an empty message comes back, so the
  // caller's message checks fail as well instead of reading garbage.
  SubscriptionException failureOf(const std::string& link, HttpTimeouts timeouts = kSubscriptionTimeouts) {
    try {
      wait(fetchSubscription(settings, link, {}, timeouts));
      ADD_FAILURE() << link << " succeeded";
    } catch (const SubscriptionException& e) {
      return e;
    }
    return SubscriptionException(QString());
  }
};

}  // namespace

TEST_F(SubscriptionFetchTest, AsksForTheCoreFormatWithTheDeviceHeaders) {
  setMachineGuidSource([] { return std::string("3d1219c7-c4c5-404a-aa1f-6d2a48adfda4"); });
  // The link asks for `format=clash`. The recorded query checked later shows the fetch sends
  // `format=singbox` in its place and keeps other parameters such as `ref=7` as they were.
  const std::string link = backend.url("/sub/good?format=clash&ref=7");
  // Taken before the fetch, so `updatedAt` and `expiresAt` can be checked against a lower bound.
  const auto before = nowMs();
  Subscription s = wait(fetchSubscription(settings, link));

  // The default subscription should equal the sample config built with this backend's own probe
  // URL.
  SampleConfigOptions served;
  served.probeUrl = backend.url("/generate_204");
  EXPECT_EQ(s.config, sampleSubscriptionConfig(served));
  EXPECT_TRUE(s.hasServers());
  EXPECT_EQ(s.url, link);
  EXPECT_GE(s.updatedAt, before);
  ASSERT_TRUE(s.expiresAt);
  EXPECT_GT(*s.expiresAt, before + std::chrono::hours(24 * 29));
  EXPECT_EQ(s.updateInterval, 12h);
  EXPECT_EQ(s.renewUrl, "https://tarn.example/account");
  EXPECT_FALSE(s.graceUntil);
  EXPECT_FALSE(s.guest);

  Json seen = backend.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["path"], "/sub/good");
  EXPECT_EQ(seen[0]["query"], "format=singbox&ref=7");
  EXPECT_EQ(seen[0]["headers"]["user-agent"], "sing-box TarnApp/1.0.13 (windows)");
  EXPECT_EQ(seen[0]["headers"]["x-device-os"], "windows");
  // The header carries a 64-hex-digit value derived from the GUID, not the GUID set above as it
  // stands.
  EXPECT_EQ(seen[0]["headers"]["x-hwid"], "756b0e10d90afd0aae33bb040bec9f7bfb0bfc4ff09cee050d563118fb946bd4");
}

TEST_F(SubscriptionFetchTest, NoMachineIdMeansNoHwidHeader) {
  // An empty machine id leaves out the x-hwid header entirely, while the OS header is still sent.
  setMachineGuidSource([] { return std::string(); });
  wait(fetchSubscription(settings, backend.url("/sub/good")));
  const Json headers = backend.requests()[0]["headers"];
  EXPECT_FALSE(headers.contains("x-hwid"));
  EXPECT_EQ(headers["x-device-os"], "windows");
}

TEST_F(SubscriptionFetchTest, ReadsEveryHeaderOffTheWire) {
  // Sets every response header the fetch reads: userinfo expiry, update interval, grace, pass,
  // renew page and support link.
  backend.setScenario({{"subscriptions",
                        {{"guest",
                          {{"json", {{"outbounds", Json::array()}}},
                           {"headers",
                            {{"Subscription-Userinfo", "upload=0; download=0; total=0; expire=1767225600"},
                             {"Profile-Update-Interval", "0.1"},
                             {"X-Tarn-Grace", "1767312000"},
                             {"X-Tarn-Pass", "1"},
                             {"Profile-Web-Page-Url", "https://tarn.example/renew"},
                             {"Support-Url", "https://t.me/help"}}}}}}}});
  Subscription s = wait(fetchSubscription(settings, backend.url("/sub/guest")));
  EXPECT_EQ(s.config, Json::parse(R"({"outbounds":[]})"));
  EXPECT_EQ(s.expiresAt, TimePoint(std::chrono::seconds(1767225600)));
  // Read as hours, 0.1 would be six minutes. Expecting 15 minutes means such a short interval does
  // not come through as given.
  EXPECT_EQ(s.updateInterval, 15min);
  EXPECT_EQ(s.graceUntil, TimePoint(std::chrono::seconds(1767312000)));
  // An `X-Tarn-Pass` value of "1" marks the subscription as a guest one.
  EXPECT_TRUE(s.guest);
  EXPECT_EQ(s.renewUrl, "https://tarn.example/renew");
  EXPECT_EQ(s.supportUrl, "https://t.me/help");
}

TEST_F(SubscriptionFetchTest, Failures) {
  // Four failure answers: a 500 with a JSON detail, a top-level array instead of an object, a body
  // that is not valid UTF-8 (given as hex) and a response head held back for 3 s.
  backend.setScenario({{"subscriptions",
                        {{"broken", {{"status", 500}, {"json", {{"detail", "Техработы"}}}}},
                         {"list", {{"json", Json::array({1, 2})}}},
                         {"garbled", {{"body_hex", "7b7d80"}}},
                         {"slow", {{"delay_head_ms", 3000}}}}}});
  const QString noConnection = QStringLiteral("Нет связи с сервером Tarn. Проверьте интернет и попробуйте ещё раз.");
  const QString unclear = QStringLiteral("Сервер прислал непонятный ответ.");
  // The head timeout is 300 ms, well under the 3000 ms delay, so the "slow" case times out and is
  // reported as no connection.
  const HttpTimeouts shortHead{.connect = 2s, .open = 2s, .head = 300ms, .body = 2s};
  struct Case {
    const char* name;
    std::string link;
    QString message;
    // `stale` tells whether the link itself is dead. Only the unknown subscription sets it; the
    // other failures can be retried with the same link.
    bool stale;
  };
  const Case cases[] = {
      {"dead link", backend.url("/sub/unknown"), QStringLiteral("Ссылка устарела. Нажмите «Открыть в Tarn» в боте ещё раз."),
       true},
      {"server error", backend.url("/sub/broken"), QStringLiteral("Сервер ответил ошибкой 500. Попробуйте позже."), false},
      {"list", backend.url("/sub/list"), unclear, false},
      {"invalid utf-8", backend.url("/sub/garbled"), unclear, false},
      {"slow", backend.url("/sub/slow"), noConnection, false},
  };
  for (const auto& c : cases) {
    auto e = failureOf(c.link, shortHead);
    EXPECT_EQ(e.message, c.message) << c.name;
    EXPECT_EQ(e.stale, c.stale) << c.name;
  }

  // With only the system authorities left, the TLS handshake fails, and this is reported the same
  // way as a network failure, not as a stale link.
  settings.extraCaFile.clear();  // the test authority is no longer trusted
  auto e = failureOf(backend.url("/sub/good"));
  EXPECT_EQ(e.message, noConnection);
  EXPECT_FALSE(e.stale);
}
