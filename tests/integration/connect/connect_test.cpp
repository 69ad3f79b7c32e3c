// A signed-in user's connect end to end: the real controller, the real tarn-service with the
// stand-in core beside it, and the stand-in backend over HTTPS, all on loopback.
#include <gtest/gtest.h>

#include <QTest>

#include "core/controller.h"
#include "core/subscription_fetch.h"
#include "core/windows_core.h"
#include "fake_backend.h"
#include "fake_vpn_core.h"
#include "qt_app.h"
#include "service_process.h"
#include "temp_dir.h"
#include "wait.h"

using namespace tarn;
using namespace tarn::testing;
using namespace std::chrono;

namespace {

// The location name `chooseServer` takes. The selector member it picks is this name, a middle dot
// and the protocol, as the ManualChoiceReachesTheSelector test checks.
const std::string kFrankfurt = "🇩🇪 Франкфурт";
const std::vector<std::string> kTags = {"🇩🇪 Франкфурт · VLESS", "🇩🇪 Франкфурт · Hysteria2", "🇳🇱 Амстердам · VLESS",
                                        "🇫🇮 Хельсинки · Trojan"};

// Every server answers quickly, the direct outbound too.
Json healthyCore() {
  Json outbounds = Json::object();
  // The delays grow by 10 ms per tag: the first tag answers in 20 ms, the fourth in 50 ms.
  for (std::size_t i = 0; i < kTags.size(); ++i) outbounds[kTags[i]] = {{"delayMs", 20 + 10 * static_cast<int>(i)}};
  return {{"outbounds", outbounds}};
}

// Each test gets a private data directory, a fake backend and a running service process. The
// controller is built only when `start` is called, and `states` records every core state change
// from then on.
class ConnectTest : public ::testing::Test {
 protected:
  TempDir home{"tarn-connect"};
  std::unique_ptr<FakeBackend> backend;
  std::unique_ptr<ServiceProcess> service;
  std::unique_ptr<TarnController> c;
  WindowsCore* core = nullptr;
  std::vector<CoreState> states;

  // Order matters here. The Qt application must exist first. `XDG_DATA_HOME` must point at the
  // temp dir before anything resolves data paths. The backend must be created before the service,
  // because the service is given the backend's CA file.
  void SetUp() override {
    qtApp();
    platform::setEnv("XDG_DATA_HOME", home.path.string());
    backend = std::make_unique<FakeBackend>();
    // The probe URL points at the backend's own 204 endpoint, so connectivity probes stay on
    // loopback.
    backend->setScenario({{"probe_url", backend->url("/generate_204")}, {"subscriptions", {{"good", Json::object()}}}});
    service = std::make_unique<ServiceProcess>(healthyCore(), backend->caFile.string());
  }

  void TearDown() override {
    if (c) {
      // Cleared first, so the disconnect below is not followed by an automatic reconnect.
      c->_wantConnected = false;
      wait(c->disconnect());
      // Waits for pings, delay tests and diagnosis to finish, then 100 ms more for queued events.
      // Only then is the controller destroyed, so no callback runs on a freed object.
      QTest::qWaitFor([&] { return !c->_pinging && !c->testingDelays && !c->diagnosing; }, 5000);
      QTest::qWait(100);
      c.reset();
    }
    // Torn down in the reverse order of `SetUp`: the service is stopped before the backend whose
    // CA it was given.
    service.reset();
    backend.reset();
  }

  Settings settings() const { return backend->settings(); }

  // The app as its entry builds it, with short timers so the test does not wait for long.
  TarnController& start(Settings s) {
    // Short timings keep the tests fast. The service check pauses 50 ms between up to 10 tries,
    // the core is watched every 300 ms, and a start must finish within 2.5 s.
    auto supervisor = std::make_unique<WindowsCore>(
        s, std::make_unique<WinService>(WinService::defaultInfoFile(), ServiceTimings{.ensurePause = milliseconds(50),
                                                                                      .ensureTries = 10}),
        CoreTimings{.watchInterval = milliseconds(300), .startDeadline = milliseconds(2500)});
    // A raw pointer kept before the controller takes ownership. It stays valid only while `c`
    // lives.
    core = supervisor.get();
    // Connected before `init`, so every core state from the first connect onward lands in
    // `states`.
    QObject::connect(core, &VpnCore::stateChanged, [this](CoreState st) { states.push_back(st); });
    ControllerTimings t;
    t.pollInterval = milliseconds(300);
    t.pingInterval = milliseconds(200);
    t.reconnectStep = milliseconds(200);
    t.watchdogInterval = milliseconds(200);
    t.diagnosisHoldOff = milliseconds(200);
    c = std::make_unique<TarnController>(std::move(supervisor), std::make_unique<FakeInstaller>(), s,
                                         subscriptionFetcher(s), t);
    wait(c->init());
    // `init` chooses the controller's API port, and the supervisor must know that port before any
    // core is started.
    core->setApiPort(c->_apiPort);
    // The subscription is fetched directly and assigned, so every test starts with a fresh
    // subscription without running the controller's own refresh.
    Subscription fetched = wait(fetchSubscription(s, backend->url("/sub/good")));
    c->subscription = fetched;
    return *c;
  }
  TarnController& start() { return start(settings()); }

  // Runs the Qt event loop until `done` is true or `ms` runs out (8 s by default). Returns whether
  // `done` was reached.
  bool until(const std::function<bool()>& done, int ms = 8000) { return QTest::qWaitFor(done, ms); }

  // Asks the running core for the state of one proxy. The tag is percent-encoded because tags
  // contain spaces, emoji and Cyrillic. A missing answer becomes a null Json.
  Json coreProxies(const std::string& tag) {
    auto answer = wait(c->_api(QStringLiteral("/proxies/") + QString::fromLatin1(QUrl::toPercentEncoding(
                                                                 QString::fromStdString(tag)))));
    return answer.value_or(Json());
  }
};

}  // namespace

TEST_F(ConnectTest, CleanConnectMeasuresAndDisconnects) {
  auto& ctl = start();
  wait(ctl.connect());
  EXPECT_FALSE(ctl.error) << ctl.error->toStdString();
  ASSERT_EQ(ctl.state, CoreState::running);
  // A clean start emits exactly two states, with no stop or retry in between.
  EXPECT_EQ(states, (std::vector<CoreState>{CoreState::starting, CoreState::running}));
  // The poll finds the server the automatic group picked; latency samples arrive.
  ASSERT_TRUE(until([&] { return ctl.currentTag && ctl.pingMeter.samples().size() >= 2; }));
  EXPECT_NE(std::find(kTags.begin(), kTags.end(), *ctl.currentTag), kTags.end());
  EXPECT_EQ(ctl.pingMeter.quality(), LinkQuality::good);
  // Waits for a full delay-test pass, so every tag has a measured delay.
  ASSERT_TRUE(until([&] { return !ctl.testingDelays && ctl.delays.size() == kTags.size(); }));

  wait(ctl.disconnect());
  EXPECT_EQ(ctl.state, CoreState::stopped);
  EXPECT_EQ(states, (std::vector<CoreState>{CoreState::starting, CoreState::running, CoreState::stopping,
                                            CoreState::stopped}));
  // The service itself reports the core as stopped, not only the controller.
  EXPECT_EQ(wait(core->service().status()), QString("stopped"));
  EXPECT_FALSE(ctl.currentTag);
  // Disconnecting releases the ping timer, so no pings run while disconnected.
  EXPECT_FALSE(ctl._pingTimer);
}

TEST_F(ConnectTest, RefusedBeforeOrByTheService) {
  auto& ctl = start();
  // An ended subscription: the message, and the core is never asked for.
  auto ended = *ctl.subscription;
  // Expired an hour ago, so the connect is refused before any core is started.
  ended.expiresAt = nowMs() - hours(1);
  ctl.subscription = ended;
  wait(ctl.connect());
  EXPECT_EQ(ctl.error, QString("Подписка закончилась. Продлите её в боте — подключение включится само."));
  // No state was emitted because the core was never asked to start.
  EXPECT_TRUE(states.empty());

  // A configuration the service's policy refuses.
  auto refused = *ctl.subscription;
  // The expiry is removed so the ended-subscription check passes. The redirect inbound added next
  // is then what the service's policy rejects.
  refused.expiresAt.reset();
  refused.config["inbounds"].push_back({{"type", "redirect"}, {"tag", "redirect-in"}});
  ctl.subscription = refused;
  wait(ctl.connect());
  EXPECT_EQ(ctl.error, QString("Настройки не подошли к приложению. Обновите Tarn до последней версии."));
  EXPECT_EQ(ctl.state, CoreState::stopped);
  // After a refusal the controller no longer wants to connect, so it makes no retry loop.
  EXPECT_FALSE(ctl._wantConnected);
}

TEST_F(ConnectTest, StaleSubscriptionIsFetchedBeforeConnecting) {
  auto& ctl = start();
  auto stale = *ctl.subscription;
  // `updatedAt` is set one minute past the update interval, so the subscription is due a refresh
  // when connect runs.
  stale.updatedAt = nowMs() - stale.updateInterval - minutes(1);
  ctl.subscription = stale;
  // Cleared, so the requests checked below can only come from the connect.
  backend->clearRequests();
  wait(ctl.connect());
  ASSERT_EQ(ctl.state, CoreState::running);
  EXPECT_GT(ctl.subscription->updatedAt, nowMs() - minutes(1));
  auto requests = backend->requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0]["path"], "/sub/good");
  EXPECT_EQ(requests[0]["headers"]["x-device-os"], "windows");
}

TEST_F(ConnectTest, CoreStartFailuresAreExplainedFromItsLog) {
  struct Case {
    const char* name;
    Json run;
    const char* message;
  };
  // Three ways the core fails to start. It exits with a TUN error, it finds a port taken, or it
  // never opens its control port; the 60 s start delay is far beyond the 2.5 s start deadline.
  // Each failure must map to its own message.
  const Case cases[] = {
      {"exits at once", {{"fail", "configure tun interface: operation not permitted"}},
       "Windows не дала создать сетевой адаптер. Перезагрузите компьютер и попробуйте ещё раз."},
      {"port taken", {{"fail", "start service: listen tcp 0.0.0.0:443: bind: address already in use"}},
       "Мешает другое VPN-приложение. Отключите его и нажмите «Подключить» ещё раз."},
      {"never opens its port", {{"startDelayMs", 60000}},
       "Не удалось подключиться. Попробуйте ещё раз или напишите в поддержку в боте."},
  };
  auto& ctl = start();
  for (const auto& k : cases) {
    Json scenario = healthyCore();
    scenario["run"] = k.run;
    // The same controller is reused, so the scenario changes before every connect.
    service->setScenario(scenario);
    wait(ctl.connect());
    EXPECT_EQ(ctl.error, QString(k.message)) << k.name;
    EXPECT_EQ(ctl.state, CoreState::stopped) << k.name;
    // No half-started core stays behind.
    EXPECT_NE(wait(core->service().status()), QString("running")) << k.name;
  }
}

TEST_F(ConnectTest, ServiceKilledWhileConnectedThenBackReconnects) {
  auto& ctl = start();
  wait(ctl.connect());
  ASSERT_EQ(ctl.state, CoreState::running);
  // Killing the service process makes the controller lose its connection to the service while it
  // is connected.
  service->kill();
  ASSERT_TRUE(until([&] { return ctl.state == CoreState::stopped; }));
  EXPECT_TRUE(wait(core->lastLog()).startsWith("Служба Tarn перестала отвечать"));
  // The wish to be connected survives the loss, which is what drives the reconnect after the
  // service comes back.
  EXPECT_TRUE(ctl._wantConnected);
  service->start();  // the service manager's restart: a new port and token
  ASSERT_TRUE(until([&] { return ctl.state == CoreState::running; }));
}

TEST_F(ConnectTest, CoreDiesWhileConnectedAndIsStartedAgain) {
  Json dying = healthyCore();
  // The first core exits with code 2 after 3 s of running.
  dying["run"] = {{"exitAfterMs", 3000}, {"exitCode", 2}};
  service->setScenario(dying);
  auto& ctl = start();
  wait(ctl.connect());
  ASSERT_EQ(ctl.state, CoreState::running);
  // Made healthy right away, so the core started after the exit lives on.
  service->setScenario(healthyCore());  // the next core lives
  ASSERT_TRUE(until([&] { return ctl.state == CoreState::stopped; }));
  service->setScenario(healthyCore());  // the next core lives
  ASSERT_TRUE(until([&] { return ctl.state == CoreState::running; }))
      << ctl.error.value_or("no error").toStdString() << " / " << wait(core->lastLog()).toStdString();
  // Exactly two starts: the first connect and the one restart after the exit.
  EXPECT_EQ(std::count(states.begin(), states.end(), CoreState::starting), 2);
}

TEST_F(ConnectTest, ManualChoiceReachesTheSelector) {
  auto& ctl = start();
  wait(ctl.connect());
  ASSERT_EQ(ctl.state, CoreState::running);
  // The first pass after the start sends its own selection; let it finish first.
  ASSERT_TRUE(until([&] { return ctl.currentTag && !ctl.testingDelays && ctl.delays.size() == kTags.size(); }));
  // The location name plus the protocol picks the "proxy" selector member "name · protocol".
  wait(ctl.chooseServer(kFrankfurt, std::string("Hysteria2")));
  EXPECT_EQ(coreProxies("proxy")["now"], "🇩🇪 Франкфурт · Hysteria2");
  ASSERT_TRUE(until([&] { return ctl.currentTag == "🇩🇪 Франкфурт · Hysteria2"; }));
  // Automatic mode points the selector back at the latency group.
  wait(ctl.setServerMode(ServerMode::automatic));
  EXPECT_EQ(coreProxies("proxy")["now"], "Авто");
}

TEST_F(ConnectTest, StallEntersOfflineModeAndRecovers) {
  auto& ctl = start();
  wait(ctl.connect());
  ASSERT_EQ(ctl.state, CoreState::running);
  // Data goes out, nothing comes back, and no server answers.
  Json stalled = healthyCore();
  // Every server fails its delay test.
  for (const auto& t : kTags) stalled["outbounds"][t] = {{"fail", "error"}};
  // Upload flows while download stays at zero, which is the stall the watchdog looks for.
  stalled["traffic"] = {{"upload", 1000}, {"download", 5000}, {"uploadPerSec", 20000}, {"downloadPerSec", 0}};
  service->setScenario(stalled);
  ASSERT_TRUE(until([&] { return ctl._watchdog().offline(); }));
  service->setScenario(healthyCore());
  ASSERT_TRUE(until([&] { return !ctl._watchdog().offline(); }));
  // The watchdog leaves offline mode while the core keeps running.
  EXPECT_TRUE(ctl._watchdog().running());
}

TEST_F(ConnectTest, DiagnosisNamesTheCause) {
  struct Case {
    const char* name;
    // `stage` edits the next core and backend scenarios. `current` is the tag in use when the
    // fault is staged. `manual` picks a server before connecting.
    std::function<void(Json& core, Json& backend, const std::string& current)> stage;
    bool manual;
    std::optional<Diagnosis> expected;
  };
  auto failAll = [](Json& core) {
    for (const auto& t : kTags) core["outbounds"][t] = {{"fail", "error"}};
  };
  const Case cases[] = {
      {"servers down", [&](Json& core, Json&, auto&) { failAll(core); }, false, Diagnosis::serversDown},
      {"server in use silent, auto", [&](Json& core, Json&, auto& current) {
         core["outbounds"][current] = {{"fail", "error"}};
       }, false, Diagnosis::switching},
      {"chosen server silent", [&](Json& core, Json&, auto& current) {
         core["outbounds"][current] = {{"fail", "error"}};
       }, true, Diagnosis::manualServerDown},
      {"no internet", [&](Json& core, Json&, auto&) {
         failAll(core);
         // When even the direct outbound fails, the cause is no internet rather than the servers.
         core["outbounds"]["direct"] = {{"fail", "error"}};
       }, false, Diagnosis::noInternet},
      {"link gone", [&](Json& core, Json& b, auto&) {
         failAll(core);
         // The backend no longer knows the link, so the diagnosis refetch finds it gone.
         b["subscriptions"].erase("good");
       }, false, Diagnosis::linkStale},
      {"term ended", [&](Json& core, Json& b, auto&) {
         failAll(core);
         // The backend now reports an expiry already in the past.
         b["subscriptions"]["good"] = {{"headers", {{"subscription-userinfo", "expire=1700000000"}}}};
       }, false, Diagnosis::expired},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto& ctl = start();
    if (k.manual) wait(ctl.chooseServer(kFrankfurt, std::string("VLESS")));
    wait(ctl.connect());
    ASSERT_EQ(ctl.state, CoreState::running);
    ASSERT_TRUE(until([&] { return ctl.currentTag && ctl.pingMeter.samples().size() >= 1; }));
    Json coreScenario = healthyCore();
    // Rebuilt from the same base as `SetUp`, so only the stage's edits differ from a healthy
    // backend.
    Json backendScenario = {{"probe_url", backend->url("/generate_204")}, {"subscriptions", {{"good", Json::object()}}}};
    k.stage(coreScenario, backendScenario, *ctl.currentTag);
    service->setScenario(coreScenario);
    backend->setScenario(backendScenario);
    // Diagnosis takes longer than the other waits, so the limit is raised to 15 s.
    ASSERT_TRUE(until([&] { return ctl.diagnosis.has_value() && !ctl.diagnosing; }, 15000));
    EXPECT_EQ(ctl.diagnosis, k.expected);
    // Tearing down and setting up by hand gives each case a fresh service, backend and controller.
    // `states` is cleared too, because the old controller's signals were already recorded.
    TearDown();
    SetUp();
    states.clear();
  }
}

TEST_F(ConnectTest, DiagnosisOfANetworkThatLetsOnlySomeSitesThrough) {
  // The probe address is unreachable from here while the domestic site answers.
  Settings s = settings();
  // Nothing listens on port 1, so the probe fails while the backend's domestic page still answers.
  s.probeUrl = "https://localhost:1/generate_204";
  auto& ctl = start(s);
  wait(ctl.connect());
  ASSERT_EQ(ctl.state, CoreState::running);
  // The limit here is 20 s.
  ASSERT_TRUE(until([&] { return ctl.diagnosis.has_value() && !ctl.diagnosing; }, 20000));
  EXPECT_EQ(ctl.diagnosis, Diagnosis::limitedNetwork);
}

TEST_F(ConnectTest, DiagnosisOfACoreThatStoppedAnswering) {
  auto& ctl = start();
  wait(ctl.connect());
  ASSERT_EQ(ctl.state, CoreState::running);
  // Freeze the core: its control port still accepts, nothing answers.
  QProcess::execute("pkill", {"-STOP", "-f", QString::fromStdString((service->bin / "tarn-core").string())});
  ASSERT_TRUE(until([&] { return ctl.diagnosis.has_value() && !ctl.diagnosing; }, 30000));
  EXPECT_EQ(ctl.diagnosis, Diagnosis::appStuck);
  // SIGCONT lets the frozen core run again, so teardown can stop it.
  QProcess::execute("pkill", {"-CONT", "-f", QString::fromStdString((service->bin / "tarn-core").string())});
}
