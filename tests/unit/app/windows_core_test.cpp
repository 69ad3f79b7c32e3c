/*
 * Checks three things on the Windows side. First, how the core turns raw service log text into one
 * of three user messages. Second, how WinService reads its port and token from a discovery file.
 * Third, how every service call behaves when that file is absent. _explain is fed log lines and
 * compared with fixed messages. _load is run against a series of contents, each written atomically
 * before a fresh WinService reads it. The last test makes each call without the file and then runs
 * WindowsCore::prepare, which must raise CoreException.
 */
#include <gtest/gtest.h>

#include "core/http.h"
#include "core/windows_core.h"
#include "qt_app.h"
#include "tarn/platform/files.h"
#include "temp_dir.h"
#include "wait.h"

using namespace tarn;
using namespace tarn::testing;

TEST(WindowsCore, ExplainsLogs) {
  const QString otherVpn = "Мешает другое VPN-приложение. Отключите его и нажмите «Подключить» ещё раз.";
  const QString adapter = "Windows не дала создать сетевой адаптер. Перезагрузите компьютер и попробуйте ещё раз.";
  const QString generic = "Не удалось подключиться. Попробуйте ещё раз или напишите в поддержку в боте.";
  // Each row pairs a log line with the message _explain must return. A line matching both the
  // other-VPN and adapter patterns gets the other-VPN message, and the empty log or unmatched text
  // falls to the generic one.
  const std::pair<const char*, QString> cases[] = {
      {"FATAL listen tcp 127.0.0.1:9090: bind: ADDRESS ALREADY IN USE", otherVpn},
      {"Only one usage of each socket address is normally permitted", otherVpn},
      {"address already in use while configuring wintun", otherVpn},  // first row wins
      {"open wintun adapter: access denied", adapter},
      {"configure TUN interface", adapter},
      {"decode config: unknown field", generic},
      {"", generic},
  };
  // The log text is streamed on failure so the failing row is named.
  for (const auto& [log, message] : cases) EXPECT_EQ(WindowsCore::_explain(log), message) << log;
}

TEST(WinService, LoadsPortAndTokenOnlyFromAGoodDiscoveryFile) {
  qtApp();
  TempDir dir;
  auto file = dir.path / "service.json";
  // Only the first row has an integer port and a string token. The others have a string port, a
  // numeric token, a fractional port, no port, non-JSON and a top-level array, and each must be
  // refused.
  const std::pair<const char*, bool> cases[] = {
      {R"({"port":41234,"token":"123456789012345678901234567890123456789012345678","version":"1.0.13"})", true},
      {R"({"port":"41234","token":"abc"})", false},
      {R"({"port":41234,"token":5})", false},
      {R"({"port":41234.5,"token":"abc"})", false},
      {R"({"token":"abc"})", false},
      {R"(not json)", false},
      {R"([41234,"abc"])", false},
  };
  for (const auto& [text, ok] : cases) {
    platform::writeFileAtomic(file, text);
    WinService service(file);
    service.port = 1;  // a stale reading is cleared by a failed load
    // For every row, _load's result and the presence of both port and token must agree.
    EXPECT_EQ(wait(service._load()), ok) << text;
    EXPECT_EQ(service.port.has_value(), ok) << text;
    EXPECT_EQ(service.token.has_value(), ok) << text;
  }
  // A file that does not exist is refused as well.
  WinService missing(dir.path / "none.json");
  EXPECT_FALSE(wait(missing._load()));
}

TEST(WinService, CallsWithoutADiscoveryFileFailBeforeAnyTraffic) {
  qtApp();
  TempDir dir;
  // A 1 ms pause and two tries make ensure's retry loop end quickly while the file never appears.
  WinService service(dir.path / "service.json", ServiceTimings{.ensurePause = std::chrono::milliseconds(1),
                                                               .ensureTries = 2});
  // Without the file, status gives no value, log gives an empty string and update gives false,
  // while start throws HttpFailure and ensure returns false.
  EXPECT_EQ(wait(service.status()), std::nullopt);
  EXPECT_EQ(wait(service.log()), QString());
  EXPECT_FALSE(wait(service.update("/tmp/x.exe")));
  wait(service.stop());  // never throws
  EXPECT_THROW(wait(service.start("{}")), HttpFailure);
  EXPECT_FALSE(wait(service.ensure()));

  // WindowsCore owns its WinService through the unique_ptr. With a single try, prepare must fail
  // with a CoreException whose message tells the user to reinstall.
  WindowsCore core(Settings{}, std::make_unique<WinService>(dir.path / "service.json",
                                                            ServiceTimings{.ensurePause = std::chrono::milliseconds(1),
                                                                           .ensureTries = 1}));
  try {
    wait(core.prepare());
    FAIL() << "prepare succeeded without a service";
  } catch (const CoreException& e) {
    EXPECT_EQ(e.message, "Не запущена служба Tarn. Скачайте Tarn заново с https://tarn.example/app и установите поверх.");
  }
}
