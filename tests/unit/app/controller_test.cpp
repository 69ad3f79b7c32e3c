/*
 * Drives TarnController against a fake VPN core, a fake installer and an in-fixture fetch
 * callback, with XDG_DATA_HOME pointed at a temporary directory so the files the tests check land
 * in its "Tarn" folder. Each test builds a controller through make() or started(), which also keep
 * a raw pointer to the fake core in the fixture. The test then seeds or inspects
 * subscription.json, servers.json and resume-after-update on disk. The fetch member stands in for
 * the subscription backend: it logs each requested URL and either returns a copy of served or
 * throws. Calling started() again models a restart, because it replaces the previous controller
 * and core.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>
#include <QStandardPaths>
#include <qcoro/qcorotask.h>

#include "core/controller.h"
#include "fake_vpn_core.h"
#include "qt_app.h"
#include "tarn/platform/files.h"
#include "temp_dir.h"
#include "wait.h"

using namespace tarn;
using namespace tarn::testing;
namespace fs = std::filesystem;

namespace {

// The "proxy" selector lists four members, one of them the urltest tag "Авто". Tests expect
// servers() to turn this into two groups, A and B, so the auto tag does not form a group.
constexpr const char* kConfig =
    R"({"outbounds":[{"type":"selector","tag":"proxy","outbounds":["A · X","A · Y","Авто","B · X"]},)"
    R"({"type":"urltest","tag":"Авто","outbounds":["A · X","A · Y","B · X"]}]})";

// The URL is spliced in raw, so it must not contain quotes. The result is compared byte for byte
// with what _save writes, so field order and spelling here must match the controller's own
// encoding.
std::string record(const std::string& url) {
  return R"({"url":")" + url + R"(","config":)" + kConfig +
         R"(,"updated_at":1765000000000,"expires_at":null,"renew_url":null,"support_url":null,)"
         R"("update_interval":3600,"grace_until":null,"guest":false})";
}

class ControllerTest : public ::testing::Test {
 protected:
  // Serves as the data home for every controller the fixture makes.
  TempDir home{"tarn-controller"};
  fs::path support;
  FakeVpnCore* core = nullptr;
  std::unique_ptr<TarnController> controller;

  // The Tarn folder is created before any controller exists so tests can place files in it before
  // init runs; setenv's last argument 1 overwrites any inherited value.
  void SetUp() override {
    qtApp();
    ::setenv("XDG_DATA_HOME", home.path.c_str(), 1);
    support = home.path / "Tarn";
    fs::create_directories(support);
  }

  // What the backend answers to a subscription fetch in these tests.
  std::optional<Subscription> served;
  // Every URL passed to fetch, in call order, including calls that then throw; tests compare it to
  // tell whether a refresh ran.
  std::vector<std::string> fetched;
  // While served is empty every call throws SubscriptionException with the user-facing
  // no-connection message, so tests that never set served see each refresh fail.
  QCoro::Task<Subscription> fetch(std::string url) {
    fetched.push_back(url);
    if (!served) throw SubscriptionException("Нет связи с сервером Tarn. Проверьте интернет и попробуйте ещё раз.");
    co_return Subscription(*served);  // a copy: QCoro moves from lvalues it returns
  }

  // The fake core's ownership moves into the controller, and core stays valid only while that
  // controller lives. Assigning controller destroys the previous one. vendorSite must match the
  // host in record()'s URLs for a stored subscription to count as trusted. The lambda captures
  // this, so fetches go through the fixture's served and fetched.
  TarnController& make() {
    auto fake = std::make_unique<FakeVpnCore>();
    core = fake.get();
    Settings settings;
    settings.vendorSite = "https://tarn.example";
    controller = std::make_unique<TarnController>(std::move(fake), std::make_unique<FakeInstaller>(), settings,
                                                  [this](std::string url) { return fetch(std::move(url)); });
    return *controller;
  }

  // Returns only after init has finished, so anything loaded from disk is already in place.
  TarnController& started() {
    auto& c = make();
    wait(c.init());
    return c;
  }
};

}  // namespace

// Before init, _apiPort throws logic_error. After init, the secret is 16 lowercase hex digits, the
// port is positive and the paths sit under support. Exactly one changed signal fires, and no
// subscription file is created when none existed.
TEST_F(ControllerTest, FirstStartWithNoFiles) {
  auto& c = make();
  EXPECT_THROW((void)c._apiPort.get(), std::logic_error);  // set once, by init
  QSignalSpy changed(&c, &TarnController::changed);
  wait(c.init());
  EXPECT_FALSE(c.subscription);
  EXPECT_EQ(c.prefs, ServerPrefs{});
  EXPECT_TRUE(c.servers().empty());
  EXPECT_EQ(c._apiSecret.get().size(), 16u);
  EXPECT_EQ(c._apiSecret.get().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_GT(c._apiPort.get(), 0);
  EXPECT_EQ(c._subscriptionFile, support / "subscription.json");
  EXPECT_EQ(c._resumeFlagFile, support / "resume-after-update");
  EXPECT_EQ(c._serversFile, support / "servers.json");
  EXPECT_EQ(changed.count(), 1);
  EXPECT_FALSE(fs::exists(support / "subscription.json"));
}

// Each started() call builds a new controller whose init draws a new secret.
TEST_F(ControllerTest, TwoRunsGetDifferentSecrets) {
  auto first = started()._apiSecret.get();
  auto second = started()._apiSecret.get();
  EXPECT_NE(first, second);
}

// A stored record is accepted only if it decodes completely and its URL is https on the vendor
// host or a subdomain. In every case the file stays byte-identical, so rejecting a record neither
// deletes nor rewrites it.
TEST_F(ControllerTest, StoredSubscriptionIsLoadedOnlyWhenUsableAndTrusted) {
  struct Case {
    const char* name;
    std::string text;
    bool loaded;
  };
  // "broken json" cuts the record at 40 characters, mid-value; "invalid utf-8" puts a raw 0xff
  // byte inside the url string.
  const Case cases[] = {
      {"trusted", record("https://tarn.example/sub/abc"), true},
      {"trusted sub-host", record("https://eu.tarn.example/sub/abc"), true},
      {"untrusted host", record("https://evil.example/sub/abc"), false},
      {"plain http", record("http://tarn.example/sub/abc"), false},
      {"broken json", record("https://tarn.example/sub/abc").substr(0, 40), false},
      {"no updated_at", R"({"url":"https://tarn.example/sub/a","config":{}})", false},
      {"not an object", R"(["https://tarn.example/sub/a"])", false},
      {"invalid utf-8", "{\"url\":\"https://tarn.example/sub/\xff\",\"config\":{},\"updated_at\":1}", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    platform::writeFileAtomic(support / "subscription.json", c.text);
    auto& ctl = started();
    EXPECT_EQ(ctl.subscription.has_value(), c.loaded) << c.name;
    EXPECT_EQ(platform::readFile(support / "subscription.json"), c.text) << c.name;  // never touched
    if (c.loaded) {
      // The two groups A and B come from kConfig.
      EXPECT_EQ(ctl.servers().size(), 2u) << c.name;
    }
  }
}

// _save writes the whole record exactly as record() produces it and does nothing when there is no
// subscription, even if a file already exists.
TEST_F(ControllerTest, SaveWritesTheRecordWholeAndNeverDeletes) {
  auto& c = started();
  wait(c._save());  // no subscription: nothing to write
  EXPECT_FALSE(fs::exists(support / "subscription.json"));

  c.subscription = Subscription::fromJson(Json::parse(record("https://tarn.example/sub/abc")));
  wait(c._save());
  EXPECT_EQ(platform::readFile(support / "subscription.json"), record("https://tarn.example/sub/abc"));

  c.subscription.reset();
  wait(c._save());
  EXPECT_TRUE(fs::exists(support / "subscription.json"));
}

// Resetting core first shows that make() is what sets it. A state set on the core before init is
// picked up by init. A later set() reaches the controller before the call returns and emits
// changed once.
TEST_F(ControllerTest, CoreStatesReachTheController) {
  core = nullptr;
  auto& c = make();
  core->current = CoreState::running;
  wait(c.init());
  EXPECT_EQ(c.state, CoreState::running);
  QSignalSpy changed(&c, &TarnController::changed);
  core->set(CoreState::stopping);
  EXPECT_EQ(c.state, CoreState::stopping);
  EXPECT_EQ(changed.count(), 1);
}

TEST_F(ControllerTest, MessagesAndVisibility) {
  auto& c = started();
  QSignalSpy changed(&c, &TarnController::changed);
  // Assigning error directly emits nothing, so the single changed counted here comes from
  // clearMessages.
  c.error = QString("ошибка");
  c.clearMessages();
  EXPECT_FALSE(c.error);
  EXPECT_FALSE(c.info);
  EXPECT_EQ(changed.count(), 1);

  c.setVisible(true);  // already visible: nothing happens
  EXPECT_TRUE(c._visible);
  c.setVisible(false);
  EXPECT_FALSE(c._visible);
  EXPECT_EQ(changed.count(), 1);  // visibility is not a shown field
}

// chooseServer sets manual mode with the given label and protocol, writes servers.json as compact
// JSON and emits changed once.
TEST_F(ControllerTest, ChoosingServersStoresAndSavesPreferences) {
  platform::writeFileAtomic(support / "subscription.json", record("https://tarn.example/sub/abc"));
  auto& c = started();
  QSignalSpy changed(&c, &TarnController::changed);

  wait(c.chooseServer("B", std::string("X")));
  EXPECT_EQ(c.prefs, (ServerPrefs{ServerMode::manual, "B", "X"}));
  EXPECT_EQ(platform::readFile(support / "servers.json"), R"({"mode":"manual","label":"B","protocol":"X"})");
  EXPECT_EQ(changed.count(), 1);

  // Auto keeps label and protocol so that manual returns to the same server.
  wait(c.setServerMode(ServerMode::automatic));
  EXPECT_EQ(c.prefs, (ServerPrefs{ServerMode::automatic, "B", "X"}));
  wait(c.setServerMode(ServerMode::manual));
  EXPECT_EQ(c.prefs, (ServerPrefs{ServerMode::manual, "B", "X"}));

  // The preferences survive a restart.
  EXPECT_EQ(started().prefs, (ServerPrefs{ServerMode::manual, "B", "X"}));
}

// When manual mode is entered without a known label, the label comes from the group of the tag in
// use. With no tag in use, or with the auto tag, it falls back to the first group, "A". The
// protocol is cleared in all four cases.
TEST_F(ControllerTest, ManualWithoutKnownLabelTakesTheServerInUse) {
  platform::writeFileAtomic(support / "subscription.json", record("https://tarn.example/sub/abc"));
  struct Case {
    const char* name;
    std::optional<std::string> storedLabel;
    std::optional<std::string> currentTag;
    std::optional<std::string> expectedLabel;
  };
  const Case cases[] = {
      {"no label, in use", std::nullopt, "B · X", "B"},
      {"label gone, in use", "Gone", "A · Y", "A"},
      {"no label, not connected", std::nullopt, std::nullopt, "A"},
      {"in use through auto tag", std::nullopt, "Авто", "A"},
  };
  for (const auto& k : cases) {
    auto& c = started();
    // Assigning prefs directly skips saving. The protocol "X" is set only to show that it is
    // dropped.
    c.prefs = ServerPrefs{ServerMode::automatic, k.storedLabel, "X"};
    c.currentTag = k.currentTag;
    wait(c.setServerMode(ServerMode::manual));
    EXPECT_EQ(c.prefs, (ServerPrefs{ServerMode::manual, k.expectedLabel, std::nullopt})) << k.name;
  }
}

// Without a subscription there are no groups, so manual mode gets no label, pickTag falls back to
// "Авто" and there is no current group.
TEST_F(ControllerTest, ManualWithoutAnyGroupsStaysWithoutLabel) {
  auto& c = started();
  wait(c.setServerMode(ServerMode::manual));
  EXPECT_EQ(c.prefs, (ServerPrefs{ServerMode::manual, std::nullopt, std::nullopt}));
  EXPECT_EQ(pickTag(c.prefs, c.servers(), c.delays), "Авто");
  EXPECT_FALSE(c.currentGroup());
}

TEST_F(ControllerTest, FailedSaveKeepsNewPreferencesInMemoryAndReportsTheError) {
  auto& c = started();
  // A non-empty directory at the file's path makes the preferences write fail.
  fs::create_directories(support / "servers.json" / "blocker");  // a directory where the file should be
  // The failure surfaces as a system_error thrown from chooseServer, yet prefs already hold the
  // new manual choice with no protocol.
  EXPECT_THROW(wait(c.chooseServer("A")), std::system_error);
  EXPECT_EQ(c.prefs, (ServerPrefs{ServerMode::manual, "A", std::nullopt}));
}

// Covers a stored subscription, a resume flag and a backend that serves a fresh copy. init removes
// the flag before it returns, the stored URL is fetched once, and only then does the core get
// prepare followed by start.
TEST_F(ControllerTest, ResumeFlagReconnectsOnceAfterTheStartUpRefresh) {
  platform::writeFileAtomic(support / "subscription.json", record("https://tarn.example/sub/abc"));
  platform::writeFileAtomic(support / "resume-after-update", "1");
  served = Subscription::fromJson(Json::parse(record("https://tarn.example/sub/abc")));
  served->updatedAt = nowMs();
  auto& c = started();
  EXPECT_FALSE(fs::exists(support / "resume-after-update"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return c.state == CoreState::running; }, 3000));
  EXPECT_EQ(fetched, std::vector<std::string>{"https://tarn.example/sub/abc"});  // the forced refresh came first
  EXPECT_EQ(core->calls, (QStringList{"prepare", "start"}));
  // Winds down the first controller, with the connection wish cleared and the core stopped, before
  // the restart below.
  c._wantConnected = false;
  core->set(CoreState::stopped);
  QTest::qWait(50);

  // Without the flag there is no automatic connect.
  auto& again = started();
  QTest::qWait(50);
  EXPECT_EQ(again.state, CoreState::stopped);
  EXPECT_TRUE(core->calls.isEmpty());
}
