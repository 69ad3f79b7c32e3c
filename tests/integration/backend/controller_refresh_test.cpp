// The controller's refresh and background refresh against the fake backend.
#include <gtest/gtest.h>

#include <QTest>

#include "core/controller.h"
#include "core/subscription_fetch.h"
#include "fake_backend.h"
#include "fake_vpn_core.h"
#include "sample_config.h"
#include "tarn/platform/files.h"
#include "wait.h"

using namespace tarn;
using namespace tarn::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class ControllerRefreshTest : public ::testing::Test {
 protected:
  // One token, "good", whose empty entry serves the sample configuration that served() rebuilds.
  FakeBackend backend{{{"subscriptions", {{"good", Json::object()}}}}};
  TempDir home{"tarn-refresh-it"};
  std::unique_ptr<TarnController> controller;
  std::vector<bool> busyAtEachChange;
  fs::path file;

  FakeVpnCore* core = nullptr;
  // The controller's fetch: the real one against the backend unless a test swaps it.
  std::function<QCoro::Task<Subscription>(std::string)> fetcher = subscriptionFetcher(backend.settings());

  void SetUp() override {
    ::setenv("XDG_DATA_HOME", home.path.c_str(), 1);
    auto fake = std::make_unique<FakeVpnCore>();
    core = fake.get();
    controller = std::make_unique<TarnController>(std::move(fake), std::make_unique<FakeInstaller>(), backend.settings(),
                                                  [this](std::string url) { return fetcher(std::move(url)); });
    wait(controller->init());
    // Tests compare this file with the record, or check that a failed refresh never wrote it.
    file = *controller->_subscriptionFile;
    // Connected after init, so changes during start-up are not recorded; each entry is the value
    // of busy at the moment changed fires.
    QObject::connect(controller.get(), &TarnController::changed,
                     [this] { busyAtEachChange.push_back(controller->busy); });
  }

  // Work a connected controller started without waiting (probes, polls) ends before it goes.
  void TearDown() override {
    // The fake core is marked stopped before the controller is told, so both agree that the tunnel
    // is down.
    core->current = CoreState::stopped;
    controller->_onCoreState(CoreState::stopped);
    controller->_wantConnected = false;
    auto& c = *controller;
    // Waits up to 3 s for ping, delay-test and diagnosis work to finish, so none of it outlives
    // the controller.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !c._pinging && !c.testingDelays && !c.diagnosing; }, 3000));
  }

  // A stored record of `token` on the backend, fetched two hours ago with a one-hour interval.
  Subscription stored(const std::string& token, Json config = Json::parse(R"({"outbounds":[]})")) {
    Subscription s;
    s.url = backend.url("/sub/" + token);
    s.config = std::move(config);
    s.updatedAt = nowMs() - 2h;
    // Installed straight into the controller without touching storage, which is why the file is
    // expected to be absent after failed refreshes.
    controller->subscription = s;
    return s;
  }

  Json served() const {
    SampleConfigOptions options;
    // Points the probe at the fake backend so the expected config matches what it serves.
    options.probeUrl = backend.url("/generate_204");
    return sampleSubscriptionConfig(options);
  }
};

}  // namespace

TEST_F(ControllerRefreshTest, RefreshReplacesAndStoresTheRecord) {
  auto& c = *controller;
  stored("good");
  c.error = QStringLiteral("старая ошибка");
  const auto before = nowMs();
  wait(c.refresh());
  // Exactly two changes are expected: busy turns on, then off once the new record is in.
  EXPECT_EQ(busyAtEachChange, (std::vector<bool>{true, false}));
  EXPECT_FALSE(c.error);
  EXPECT_EQ(c.info, QStringLiteral("Обновлено"));
  ASSERT_TRUE(c.subscription);
  EXPECT_EQ(c.subscription->config, served());
  EXPECT_EQ(c.subscription->url, backend.url("/sub/good"));
  EXPECT_GE(c.subscription->updatedAt, before);
  EXPECT_EQ(platform::readFile(file), c.subscription->toJson().dump());
}

TEST_F(ControllerRefreshTest, FailedRefreshShowsTheMessageAndKeepsTheRecord) {
  backend.setScenario({{"subscriptions",
                        {{"broken", {{"status", 500}, {"body", "<html>502</html>"}}},
                         {"slow", {{"delay_head_ms", 3000}}}}}});
  // A shortened answer deadline for the slow case; the fetch is otherwise the real one.
  const Settings settings = backend.settings();
  // Replaces the member the controller calls through. Only the head limit is shortened, to 300 ms
  // against the slow token's 3 s delay.
  fetcher = [settings](std::string url) {
    return fetchSubscription(settings, std::move(url), {},
                             HttpTimeouts{.connect = 2s, .open = 2s, .head = 300ms, .body = 2s});
  };
  // "gone" has no scripted entry on the backend, and for it the expected text is the stale-link
  // message.
  const std::pair<const char*, QString> cases[] = {
      {"broken", QStringLiteral("Сервер ответил ошибкой 500. Попробуйте позже.")},
      {"gone", QStringLiteral("Ссылка устарела. Нажмите «Открыть в Tarn» в боте ещё раз.")},
      {"slow", QStringLiteral("Нет связи с сервером Tarn. Проверьте интернет и попробуйте ещё раз.")},
  };
  for (const auto& [token, message] : cases) {
    auto& c = *controller;
    const auto before = stored(token);
    busyAtEachChange.clear();
    wait(c.refresh());
    EXPECT_EQ(c.error, message) << token;
    EXPECT_FALSE(c.info) << token;
    EXPECT_EQ(c.subscription, before) << token;
    EXPECT_EQ(busyAtEachChange, (std::vector<bool>{true, false})) << token;
    // Nothing is written on failure; the file never existed, because stored() bypasses storage.
    EXPECT_FALSE(fs::exists(file)) << token;
  }
}

TEST_F(ControllerRefreshTest, RefreshWhileSignedOutOnlyTogglesBusy) {
  auto& c = *controller;
  wait(c.refresh());
  EXPECT_EQ(busyAtEachChange, (std::vector<bool>{true, false}));
  EXPECT_FALSE(c.subscription);
  EXPECT_FALSE(c.error);
  EXPECT_FALSE(c.info);
  // Without a record there is nothing to fetch, so no request reaches the backend.
  EXPECT_TRUE(backend.requests().empty());
}

TEST_F(ControllerRefreshTest, BackgroundRefreshRestartsOnlyWhenTheConfigurationTextChanged) {
  const Json config = served();
  Json reordered = Json::object();  // the same members, "outbounds" moved to the end
  for (const auto& [key, value] : config.items())
    if (key != "outbounds") reordered[key] = value;
  reordered["outbounds"] = config["outbounds"];
  SampleConfigOptions fewer;
  // Serving only this tag yields a configuration with fewer servers than the full sample.
  fewer.tags = {"🇩🇪 Франкфурт · VLESS"};

  auto& c = *controller;
  stored("tok", config);
  c.subscription->updatedAt = nowMs();  // fresh: connect starts without a refresh
  backend.setScenario({{"subscriptions", {{"tok", Json::object()}}}});
  wait(c.connect());
  ASSERT_EQ(c.state, CoreState::running);
  ASSERT_EQ(core->calls.count("start"), 1);

  struct Case {
    const char* name;
    Json entry;
    bool restarts;
  };
  // Reformatting the body with whitespace must not restart the core, but reordering members must.
  // So the comparison is on the parsed configuration's text, not on the raw body or on object
  // equality.
  const Case cases[] = {
      {"same object", Json::object(), false},
      {"same text spread over lines", {{"body", config.dump(2)}}, false},
      {"members reordered", {{"json", reordered}}, true},
      {"servers changed", {{"tags", fewer.tags}}, true},
  };
  // Starts at 1 to count the connect above.
  int starts = 1;
  for (const auto& k : cases) {
    backend.setScenario({{"subscriptions", {{"tok", k.entry}}}});
    const auto before = nowMs();
    // Each case refetches even though the record was replaced moments before, as the updatedAt
    // check below confirms.
    wait(c._maybeRefresh(true));
    starts += k.restarts ? 1 : 0;
    EXPECT_EQ(core->calls.count("start"), starts) << k.name;
    EXPECT_EQ(c.state, CoreState::running) << k.name;
    EXPECT_GE(c.subscription->updatedAt, before) << k.name;  // the record is replaced either way
    EXPECT_EQ(platform::readFile(file), c.subscription->toJson().dump()) << k.name;
  }
}

TEST_F(ControllerRefreshTest, BackgroundFailuresChangeNothing) {
  auto& c = *controller;
  const auto before = stored("unknown");
  // "unknown" has no scripted entry, so the fetch fails, and in the background this leaves the
  // error, info and busy state untouched.
  wait(c._maybeRefresh());
  EXPECT_EQ(backend.requests().size(), 1u);  // it did try
  EXPECT_EQ(c.subscription, before);
  EXPECT_FALSE(c.error);
  EXPECT_FALSE(c.info);
  // No changed signal fired, so busy never toggled either.
  EXPECT_TRUE(busyAtEachChange.empty());
  EXPECT_FALSE(fs::exists(file));
}
