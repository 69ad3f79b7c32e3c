/*
 * Drives TarnController's connect, disconnect, toggle, reconnect and background refresh against
 * FakeVpnCore, a scripted core that records the names of its calls and the configurations it was
 * started with. The fixture points XDG_DATA_HOME at a fresh temporary directory, so a stored
 * subscription file lands there. It also hands in a fetch that counts its calls and either serves
 * `served` or throws the no-connection error. Tests set controller fields directly, then check the
 * core's call list, the error text and the reconnect counter. The reconnect step is cut to 20 ms
 * so retries finish well inside the 3 s waits.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include "core/config_patch.h"
#include "core/controller.h"
#include "fake_vpn_core.h"
#include "qt_app.h"
#include "tarn/platform/files.h"
#include "temp_dir.h"
#include "wait.h"

using namespace tarn;
using namespace tarn::testing;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

// The smallest configuration that passes the server check: a proxy selector plus the urltest group
// "Авто" it lists.
const char* kServers =
    R"({"outbounds":[{"type":"selector","tag":"proxy","outbounds":["A · X","Авто"]},)"
    R"({"type":"urltest","tag":"Авто","outbounds":["A · X"]}]})";

// updatedAt is set to now so the record counts as fresh and connect does not fetch first. The
// stale-subscription test ages it by two hours to force a fetch.
Subscription record(const char* config = kServers) {
  Subscription s;
  s.url = "https://tarn.example/sub/abc";
  s.config = Json::parse(config);
  s.updatedAt = nowMs();
  return s;
}

// The controller on a scripted core; the subscription fetch answers from `served`.
class ConnectionTest : public ::testing::Test {
 protected:
  TempDir home{"tarn-connection"};
  FakeVpnCore* core = nullptr;
  std::unique_ptr<TarnController> c;
  std::optional<Subscription> served;
  int fetches = 0;

  // With `served` empty, the fetch fails as an offline backend would, so tests that never expect a
  // fetch surface one as an error.
  QCoro::Task<Subscription> fetch(std::string) {
    ++fetches;
    if (!served) throw SubscriptionException("Нет связи с сервером Tarn. Проверьте интернет и попробуйте ещё раз.");
    co_return Subscription(*served);  // a copy: QCoro moves from lvalues it returns
  }

  // qtApp() must exist before the controller, and XDG_DATA_HOME must be set before init, so the
  // controller's storage resolves under this test's directory.
  void SetUp() override {
    qtApp();
    ::setenv("XDG_DATA_HOME", home.path.c_str(), 1);
    auto fake = std::make_unique<FakeVpnCore>();
    core = fake.get();
    ControllerTimings timings;
    timings.reconnectStep = milliseconds(20);
    c = std::make_unique<TarnController>(std::move(fake), std::make_unique<FakeInstaller>(), Settings{},
                                         [this](std::string url) { return fetch(std::move(url)); }, timings);
    wait(c->init());
  }

  // Work the controller started without waiting (probes, polls) must end before it is destroyed.
  void TearDown() override {
    // Forcing the stopped state and clearing _wantConnected first keeps the drop handler from
    // scheduling a reconnect. Then the loop waits for the ping, delay-test and diagnosis flags to
    // clear, and 50 ms more lets queued events run.
    core->current = CoreState::stopped;
    c->_onCoreState(CoreState::stopped);
    c->_wantConnected = false;
    QTest::qWaitFor([&] { return !c->_pinging && !c->testingDelays && !c->diagnosing; }, 3000);
    QTest::qWait(50);
  }

  bool waitFor(const std::function<bool()>& done) { return QTest::qWaitFor(done, 3000); }
};

}  // namespace

// With no subscription, connect returns without emitting changed, touching the core or recording
// an intent to connect.
TEST_F(ConnectionTest, WithoutSubscriptionNothingHappens) {
  QSignalSpy changed(c.get(), &TarnController::changed);
  wait(c->connect());
  EXPECT_EQ(changed.count(), 0);
  EXPECT_TRUE(core->calls.isEmpty());
  EXPECT_FALSE(c->_wantConnected);
}

// Each case must set its message while leaving the core untouched and busy clear. The cases share
// one controller, so each overwrites the previous error.
TEST_F(ConnectionTest, RefusalsBeforeTheCoreIsTouched) {
  struct Case {
    const char* name;
    Subscription sub;
    const char* message;
  };
  auto ended = record();
  ended.expiresAt = nowMs() - hours(1);
  // A term that ended an hour ago and a grace that ended a minute ago; with no graceUntil, `ended`
  // alone is refused too.
  auto graceOver = ended;
  graceOver.graceUntil = nowMs() - minutes(1);
  auto noServers = record(R"({"outbounds":[{"type":"selector","tag":"proxy","outbounds":[]}]})");
  const Case cases[] = {
      {"ended", ended, "Подписка закончилась. Продлите её в боте — подключение включится само."},
      {"grace over", graceOver, "Подписка закончилась. Продлите её в боте — подключение включится само."},
      {"no urltest", noServers, "Серверы сейчас обновляются. Попробуйте через минуту."},
  };
  for (const auto& k : cases) {
    c->subscription = k.sub;
    wait(c->connect());
    EXPECT_EQ(c->error, QString(k.message)) << k.name;
    EXPECT_FALSE(c->_wantConnected) << k.name;
    EXPECT_FALSE(c->busy) << k.name;
    EXPECT_TRUE(core->calls.isEmpty()) << k.name;
  }
}

// An expired term with a grace still running connects. The started configuration must carry the
// controller's own port and secret and the urltest tag as the selector's default, while the stored
// record keeps its unpatched text.
TEST_F(ConnectionTest, InGraceConnectsWithThePatchedConfiguration) {
  auto sub = record();
  sub.expiresAt = nowMs() - hours(1);
  sub.graceUntil = nowMs() + hours(1);
  c->subscription = sub;
  const std::string before = sub.config.dump();
  wait(c->connect());
  EXPECT_EQ(core->calls, (QStringList{"prepare", "start"}));
  EXPECT_EQ(c->state, CoreState::running);
  EXPECT_TRUE(c->connectedSince);
  EXPECT_FALSE(c->busy);
  EXPECT_TRUE(c->_wantConnected);
  auto sent = Json::parse(core->startedConfigs.front().toStdString());
  EXPECT_EQ(sent["experimental"]["clash_api"]["external_controller"],
            "127.0.0.1:" + std::to_string(c->_apiPort.get()));
  EXPECT_EQ(sent["experimental"]["clash_api"]["secret"], c->_apiSecret.get());
  EXPECT_EQ(sent["outbounds"][0]["default"], "Авто");
  EXPECT_EQ(c->subscription->config.dump(), before);  // the stored copy never changes
  EXPECT_EQ(fetches, 0);
}

// Two hours old counts as stale, so connect fetches first and judges the fresh record. Its ended
// term causes the refusal, and that record is written to Tarn/subscription.json under the data
// directory.
TEST_F(ConnectionTest, StaleSubscriptionIsFetchedBeforeTheChecks) {
  auto old = record();
  old.updatedAt = nowMs() - hours(2);
  c->subscription = old;
  auto fresh = record();
  fresh.expiresAt = nowMs() - hours(1);  // the fresh record says the term ended
  served = fresh;
  wait(c->connect());
  EXPECT_EQ(fetches, 1);
  EXPECT_EQ(c->error, QString("Подписка закончилась. Продлите её в боте — подключение включится само."));
  EXPECT_TRUE(core->calls.isEmpty());
  EXPECT_TRUE(fs::exists(home.path / "Tarn" / "subscription.json"));  // the fresh record was stored
}

// A start failure from the core becomes the user's error and drops the intent to connect.
TEST_F(ConnectionTest, CoreFailureMessageAndOtherErrors) {
  c->subscription = record();
  core->failStartWith = QString("Не удалось подключиться. Попробуйте ещё раз или напишите в поддержку в боте.");
  wait(c->connect());
  EXPECT_EQ(c->error, QString("Не удалось подключиться. Попробуйте ещё раз или напишите в поддержку в боте."));
  EXPECT_FALSE(c->_wantConnected);
  EXPECT_EQ(c->state, CoreState::stopped);

  // A configuration of the wrong shape is no user message: the error passes on.
  c->subscription = record(R"({"experimental":[],"outbounds":[{"type":"urltest","tag":"Авто"}]})");
  EXPECT_THROW(wait(c->connect()), ConfigTypeError);
  EXPECT_FALSE(c->error);
  EXPECT_TRUE(c->_wantConnected);
  EXPECT_FALSE(c->busy);
}

// core->set(stopped) stands in for the core dying. The handler at once clears the connection time,
// the tag and both timers, and counts attempt 1. After the 20 ms step a second start follows.
TEST_F(ConnectionTest, DropWhileConnectedReconnectsOnceAfterTheFirstStep) {
  c->subscription = record();
  wait(c->connect());
  c->currentTag = "A · X";
  core->set(CoreState::stopped);  // the core died
  EXPECT_FALSE(c->connectedSince);
  EXPECT_FALSE(c->currentTag);
  EXPECT_FALSE(c->_pollTimer);
  EXPECT_FALSE(c->_pingTimer);
  EXPECT_EQ(c->_reconnectAttempts, 1);
  ASSERT_TRUE(waitFor([&] { return c->state == CoreState::running; }));
  EXPECT_EQ(core->startedConfigs.size(), 2);
  EXPECT_EQ(c->_reconnectAttempts, 0);  // a good start resets the count
}

// The retry's own failure sets the error. Exactly two starts after a further 100 ms show that no
// third attempt was scheduled.
TEST_F(ConnectionTest, FailedRetryStartsNoFurtherRetry) {
  c->subscription = record();
  wait(c->connect());
  core->failStartWith = QString("Не удалось подключиться. Попробуйте ещё раз или напишите в поддержку в боте.");
  core->set(CoreState::stopped);
  ASSERT_TRUE(waitFor([&] { return c->error.has_value(); }));
  QTest::qWait(100);
  EXPECT_EQ(core->calls.count("start"), 2);
  EXPECT_EQ(c->state, CoreState::stopped);
}

// After disconnect, no start follows on its own. The count of 3 is the first connect, the second
// connect, and the one start made by reconnect.
TEST_F(ConnectionTest, NoAutomaticReconnectAfterDisconnectOrDuringRestart) {
  c->subscription = record();
  wait(c->connect());
  wait(c->disconnect());
  QTest::qWait(100);
  EXPECT_EQ(core->calls.count("start"), 1);
  EXPECT_FALSE(c->busy);

  wait(c->connect());
  wait(c->reconnect());  // stop then connect: its own connect only
  QTest::qWait(100);
  EXPECT_EQ(core->calls.count("start"), 3);
  EXPECT_EQ(c->state, CoreState::running);
}

// While the core is still starting, toggle counts as connected and only stops it; no start is
// issued.
TEST_F(ConnectionTest, ToggleWhileConnectingDisconnects) {
  c->subscription = record();
  core->set(CoreState::starting);
  EXPECT_TRUE(c->connecting());
  wait(c->toggle());
  EXPECT_EQ(core->calls, QStringList{"stop"});
  EXPECT_EQ(c->state, CoreState::stopped);
  EXPECT_FALSE(c->_wantConnected);
}

// Each step replaces `served`. The same configuration text causes no restart; new text restarts
// once; a record in grace keeps the tunnel up; a record with its grace removed stops it and clears
// the intent to connect.
TEST_F(ConnectionTest, BackgroundRefreshRestartsOnlyForANewConfigAndDisconnectsWhenEnded) {
  c->subscription = record();
  wait(c->connect());
  served = record();  // same configuration text
  wait(c->_maybeRefresh(true));
  EXPECT_EQ(core->calls.count("start"), 1);

  served = record(R"({"outbounds":[{"type":"urltest","tag":"Авто"},{"type":"direct"}]})");
  wait(c->_maybeRefresh(true));
  EXPECT_EQ(core->calls.count("start"), 2);
  EXPECT_EQ(c->state, CoreState::running);

  auto inGrace = *served;
  inGrace.expiresAt = nowMs() - hours(1);
  inGrace.graceUntil = nowMs() + hours(1);
  served = inGrace;
  wait(c->_maybeRefresh(true));
  EXPECT_EQ(c->state, CoreState::running);

  auto ended = inGrace;
  ended.graceUntil.reset();
  served = ended;
  wait(c->_maybeRefresh(true));
  EXPECT_EQ(c->state, CoreState::stopped);
  EXPECT_FALSE(c->_wantConnected);
}
