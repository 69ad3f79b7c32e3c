/*
 * Writes the service's systemd unit and polkit rule beneath a temporary root and checks their
 * exact text and their permissions. It also checks how a reinstall escapes and replaces the
 * executable path, and that removal reports whether it found anything. Each test builds its own
 * TempDir, so the files land under that directory rather than the real /etc.
 */
#include <gtest/gtest.h>

#include "tarn/platform/files.h"
#include "tarn/service/install.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using namespace tarn::service;
using tarn::testing::TempDir;

TEST(Install, WritesUnitAndPolkitRule) {
  TempDir root;
  writeInstallFiles(root.path, "/opt/tarn/tarn-service");
  // ExecStart wraps the executable path in quotes and appends the debug argument; the first line
  // is a comment inside the unit text.
  EXPECT_EQ(tarn::platform::readFile(root.path / "etc/systemd/system/tarn-service.service"),
            "# Подключение Tarn: держит туннель, чтобы приложению не нужны были права администратора.\n"
            "[Unit]\n"
            "Description=Tarn\n"
            "After=network.target\n"
            "StartLimitIntervalSec=0\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=\"/opt/tarn/tarn-service\" debug\n"
            "Restart=on-failure\n"
            "RestartSec=2\n"
            "KillMode=mixed\n"
            "TimeoutStopSec=10\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  EXPECT_EQ(tarn::platform::readFile(root.path / "etc/polkit-1/rules.d/50-tarn-service.rules"),
            "// Tarn: a user of the active local session may start the Tarn service, but not stop or change it.\n"
            "polkit.addRule(function(action, subject) {\n"
            "    if (action.id == \"org.freedesktop.systemd1.manage-units\" &&\n"
            "        action.lookup(\"unit\") == \"tarn-service.service\" &&\n"
            "        action.lookup(\"verb\") == \"start\" &&\n"
            "        subject.local && subject.active) {\n"
            "        return polkit.Result.YES;\n"
            "    }\n"
            "});\n");
  // Masking with perms::all drops special bits, so each file must be exactly read-write for its
  // owner and read-only for group and others.
  for (auto p : {"etc/systemd/system/tarn-service.service", "etc/polkit-1/rules.d/50-tarn-service.rules"})
    EXPECT_EQ(fs::status(root.path / p).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST(Install, ReinstallRewritesPathAndKeepsOneUnit) {
  TempDir root;
  writeInstallFiles(root.path, "/old/tarn-service");
  // Blanks, specifier and variable characters must reach the command line literally.
  writeInstallFiles(root.path, "/new dir/100%/$HOME\\\"x/tarn-service");
  auto unit = tarn::platform::readFile(root.path / "etc/systemd/system/tarn-service.service");
  EXPECT_NE(unit.find("ExecStart=\"/new dir/100%%/$$HOME\\\\\\\"x/tarn-service\" debug\n"), std::string::npos) << unit;
  EXPECT_EQ(unit.find("/old/"), std::string::npos);
  // The second write replaces the unit instead of adding a file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(root.path / "etc/systemd/system"), fs::directory_iterator()), 1);
}

TEST(Install, RemoveTwiceSecondFindsNothing) {
  TempDir root;
  writeInstallFiles(root.path, "/opt/tarn/tarn-service");
  // True when files were removed; the second call finds none and returns false.
  EXPECT_TRUE(removeInstallFiles(root.path));
  EXPECT_FALSE(fs::exists(root.path / "etc/polkit-1/rules.d/50-tarn-service.rules"));
  EXPECT_FALSE(removeInstallFiles(root.path));
}
