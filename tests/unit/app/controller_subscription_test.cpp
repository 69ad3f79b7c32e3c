// Subscription refresh of the controller with a scripted fetch: throttling, the busy
// rule, and what happens when the world changes while a fetch is out.
#include <gtest/gtest.h>

#include <QFuture>
#include <QPromise>
#include <QSignalSpy>
#include <qcoro/qcorofuture.h>

#include "core/controller.h"
#include "fake_vpn_core.h"
#include "qt_app.h"
#include "tarn/platform/files.h"
#include "temp_dir.h"
#include "wait.h"

using namespace tarn;
using namespace tarn::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The only member of the urltest group is `tag`, so tests tell which record is installed by
// outbounds[0].outbounds[0]. The tag is spliced raw into JSON text, so it must hold no quote or
// backslash.
Subscription record(std::string url, std::string tag = "A · X") {
  Subscription s;
  s.url = std::move(url);
  s.config = Json::parse(R"({"outbounds":[{"type":"urltest","tag":"Авто","outbounds":[")" + tag + R"("]}]})");
  s.updatedAt = nowMs();
  return s;
}

// A fetch that answers once the test opens the gate.
QCoro::Task<Subscription> gatedFetch(QFuture<void> gate, Subscription result) {
  // Suspends until the test calls finish() on the promise behind `gate`, so a fetch can be held
  // out while the test changes the controller.
  co_await gate;
  co_return result;
}

// `file` is read from the controller after init, so it is the real storage path under this test's
// data directory.
class ControllerSubscriptionTest : public ::testing::Test {
 protected:
  TempDir home{"tarn-refresh"};
  fs::path file;
  std::unique_ptr<TarnController> controller;
  std::vector<std::string> fetched;  // links the controller asked for

  // What the controller's fetch does; each test sets it.
  std::function<QCoro::Task<Subscription>(std::string)> fetcher;

  void SetUp() override {
    qtApp();
    ::setenv("XDG_DATA_HOME", home.path.c_str(), 1);
    controller = std::make_unique<TarnController>(std::make_unique<FakeVpnCore>(), std::make_unique<FakeInstaller>(),
                                                  Settings{}, [this](std::string url) { return fetcher(std::move(url)); });
    wait(controller->init());
    file = *controller->_subscriptionFile;
  }

  // Every fetch answers at once with `result`, or throws `failure`.
  void answerWith(std::optional<Subscription> result, QString failure = QStringLiteral("Сбой")) {
    // Each call records the link it was asked for before answering, so tests can count fetches and
    // check which link was used.
    fetcher = [this, result, failure](std::string url) -> QCoro::Task<Subscription> {
      fetched.push_back(url);
      if (!result) return failingFetch(failure);
      return readyFetch(*result);
    };
  }
  static QCoro::Task<Subscription> readyFetch(Subscription s) { co_return s; }
  // The throw sits inside a coroutine, so the exception is kept in the task and rethrown where it
  // is awaited, not when the fetcher is called. The unreachable co_return is what makes this
  // function a coroutine.
  static QCoro::Task<Subscription> failingFetch(QString message) {
    throw SubscriptionException(message);
    co_return Subscription{};
  }
};

}  // namespace

// With a one-hour interval, a record 59 minutes old is not fetched unless forced, and one 61
// minutes old is. The file on disk must then hold the same configuration as memory.
TEST_F(ControllerSubscriptionTest, BackgroundRefreshWaitsForTheIntervalUnlessForced) {
  auto& c = *controller;
  c.subscription = record("https://tarn.example/sub/a");
  c.subscription->updateInterval = 1h;
  answerWith(record("https://tarn.example/sub/a", "B · Y"));

  c.subscription->updatedAt = nowMs() - 59min;
  wait(c._maybeRefresh());
  EXPECT_TRUE(fetched.empty());

  wait(c._maybeRefresh(true));
  EXPECT_EQ(fetched, std::vector<std::string>{"https://tarn.example/sub/a"});

  c.subscription->updatedAt = nowMs() - 61min;
  wait(c._maybeRefresh());
  EXPECT_EQ(fetched.size(), 2u);
  EXPECT_EQ(Json::parse(platform::readFile(file))["config"], c.subscription->config);
}

// With no subscription, even a forced refresh fetches nothing and creates no file.
TEST_F(ControllerSubscriptionTest, NothingToRefreshWhenSignedOut) {
  answerWith(record("https://tarn.example/sub/a"));
  wait(controller->_maybeRefresh(true));
  EXPECT_TRUE(fetched.empty());
  EXPECT_FALSE(controller->subscription);
  EXPECT_FALSE(fs::exists(file));
}

// refresh sets busy and clears the old error before its fetch finishes. A background refresh
// started meanwhile makes no second fetch. Once the gate opens, busy clears, the info text is
// replaced and the new configuration is installed.
TEST_F(ControllerSubscriptionTest, ManualRefreshHoldsBusyWhileTheFetchIsOut) {
  auto& c = *controller;
  c.subscription = record("https://tarn.example/sub/a");
  QPromise<void> gate;
  gate.start();
  fetcher = [&](std::string url) {
    fetched.push_back(url);
    return gatedFetch(gate.future(), record("https://tarn.example/sub/a", "B · Y"));
  };
  c.info = QStringLiteral("старое");
  c.error = QStringLiteral("старая ошибка");

  auto running = c.refresh();
  EXPECT_TRUE(c.busy);
  EXPECT_FALSE(c.error);
  wait(c._maybeRefresh(true));  // the timer's refresh stays out of the user's way
  EXPECT_EQ(fetched.size(), 1u);

  gate.finish();
  wait(std::move(running));
  EXPECT_FALSE(c.busy);
  EXPECT_EQ(c.info, QStringLiteral("Обновлено"));
  EXPECT_EQ(c.subscription->config["outbounds"][0]["outbounds"][0], "B · Y");
}

// Both refreshes ask for the old link, and the subscription is removed or replaced before they
// answer. The late answer must not bring back the removed record, overwrite the new one or write a
// file. The loop reuses the controller, and the fetcher captures each iteration's local gate by
// reference.
TEST_F(ControllerSubscriptionTest, SignOutOrNewLinkDuringTheFetchIsNotUndone) {
  for (bool signOut : {true, false}) {
    auto& c = *controller;
    c.subscription = record("https://tarn.example/sub/old");
    QPromise<void> gate;
    gate.start();
    fetcher = [&](std::string) {
      return gatedFetch(gate.future(), record("https://tarn.example/sub/old", "Old · X"));
    };
    auto background = c._maybeRefresh(true);
    auto manual = c.refresh();
    if (signOut) {
      c.subscription.reset();
    } else {
      c.subscription = record("https://tarn.example/sub/new", "New · X");
    }
    gate.finish();
    wait(std::move(background));
    wait(std::move(manual));
    if (signOut) {
      EXPECT_FALSE(c.subscription);
    } else {
      EXPECT_EQ(c.subscription->url, "https://tarn.example/sub/new");
      EXPECT_EQ(c.subscription->config["outbounds"][0]["outbounds"][0], "New · X");
    }
    EXPECT_FALSE(fs::exists(file)) << signOut;
    EXPECT_FALSE(c.busy);
  }
}

TEST_F(ControllerSubscriptionTest, ManualRefreshThatCannotStoreSaysSo) {
  auto& c = *controller;
  c.subscription = record("https://tarn.example/sub/a");
  answerWith(record("https://tarn.example/sub/a", "B · Y"));
  // Creating "blocker" inside makes the subscription path a directory, so writing the file fails.
  fs::create_directories(file / "blocker");  // a directory where the file should be
  QSignalSpy changed(&c, &TarnController::changed);
  wait(c.refresh());
  EXPECT_EQ(c.error, QStringLiteral("Не удалось сохранить подписку на диск."));
  EXPECT_FALSE(c.info);
  EXPECT_FALSE(c.busy);
  // changed fires exactly twice, and the fetched record stays in memory even though storing it
  // failed.
  EXPECT_EQ(changed.count(), 2);
  // The fresh record is still what the backend said; only the disk is behind.
  EXPECT_EQ(c.subscription->config["outbounds"][0]["outbounds"][0], "B · Y");
}

// A failed background fetch leaves the record equal to its copy, sets no error or info, emits no
// signal and writes no file.
TEST_F(ControllerSubscriptionTest, BackgroundFailuresAreSilent) {
  auto& c = *controller;
  c.subscription = record("https://tarn.example/sub/a");
  const auto before = *c.subscription;
  answerWith(std::nullopt);
  QSignalSpy changed(&c, &TarnController::changed);
  wait(c._maybeRefresh(true));
  EXPECT_EQ(fetched.size(), 1u);
  EXPECT_EQ(*c.subscription, before);
  EXPECT_FALSE(c.error);
  EXPECT_FALSE(c.info);
  EXPECT_EQ(changed.count(), 0);
  EXPECT_FALSE(fs::exists(file));
}
