// Cases that only hold on Linux: POSIX mode bits, the Linux default locations, the machine id.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <fstream>

#include "scoped_env.h"
#include "tarn/platform/files.h"
#include "tarn/platform/machine.h"
#include "tarn/platform/paths.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using namespace tarn::platform;

using tarn::testing::ScopedEnv;
using tarn::testing::TempDir;

TEST(PosixFiles, AtomicWriteAppliesModeOrTheUmask) {
  TempDir dir;
  // Mode 0600 is requested explicitly, and masking with perms::all compares only the permission
  // bits.
  writeFileAtomic(dir.path / "secret", "s", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir.path / "secret").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // With umask 022 and no mode given, the expected 0644 shows the umask is applied. The old umask
  // is restored at once so later tests are unaffected.
  mode_t old = ::umask(022);
  writeFileAtomic(dir.path / "plain", "p");
  ::umask(old);
  EXPECT_EQ(fs::status(dir.path / "plain").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST(PosixPaths, DefaultsAndXdgDataHome) {
  // Both an empty and an unset ProgramData give the Linux default.
  for (auto absent : {std::optional<std::string>(""), std::optional<std::string>()}) {
    ScopedEnv pd("ProgramData", absent);
    EXPECT_EQ(serviceDataDir(), fs::path("/var/lib/tarn"));
  }

  TempDir dir;
  {
    // XDG_DATA_HOME is used when set, and userDataDir also creates the Tarn directory under it.
    ScopedEnv xdg("XDG_DATA_HOME", (dir.path / "xdg").string());
    EXPECT_EQ(userDataDir(), dir.path / "xdg" / "Tarn");
    EXPECT_TRUE(fs::is_directory(dir.path / "xdg" / "Tarn"));
  }
  // With XDG_DATA_HOME unset, the path falls back to HOME/.local/share/Tarn, again created.
  ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  ScopedEnv home("HOME", dir.path.string());
  EXPECT_EQ(userDataDir(), dir.path / ".local" / "share" / "Tarn");
  EXPECT_TRUE(fs::is_directory(dir.path / ".local" / "share" / "Tarn"));
}

TEST(PosixMachine, GuidIsTheTrimmedFirstLineOfMachineId) {
  std::string expected;
  // The expected value is read the same way, first line with trailing whitespace stripped; it
  // stays empty if the file cannot be opened.
  if (std::ifstream in("/etc/machine-id"); in) std::getline(in, expected);
  while (!expected.empty() && std::isspace(static_cast<unsigned char>(expected.back()))) expected.pop_back();
  EXPECT_EQ(machineGuid(), expected);
}
