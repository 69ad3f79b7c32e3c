// Cases that only hold on Windows: the Windows default locations, the machine id.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>

#include "scoped_env.h"
#include "tarn/platform/machine.h"
#include "tarn/platform/paths.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using namespace tarn::platform;

using tarn::testing::ScopedEnv;
using tarn::testing::TempDir;
using tarn::testing::utf8;

TEST(WindowsPaths, ServiceDataDirDefaultsToCProgramData) {
  for (auto absent : {std::optional<std::string>(""), std::optional<std::string>()}) {
    ScopedEnv pd("ProgramData", absent);
    EXPECT_EQ(serviceDataDir().native(), LR"(C:\ProgramData\Tarn)");
  }
}

TEST(WindowsPaths, UserDataDirIsTarnInLocalAppData) {
  TempDir dir;
  auto local = dir.path / fs::path(u8"Локальные");
  {
    ScopedEnv env("LOCALAPPDATA", utf8(local));
    EXPECT_EQ(userDataDir(), local / "Tarn");
    EXPECT_TRUE(fs::is_directory(local / "Tarn"));
  }
  // Without the variable the user's known local application data folder stands in.
  ScopedEnv env("LOCALAPPDATA", std::nullopt);
  auto fallback = userDataDir();
  EXPECT_TRUE(fallback.is_absolute());
  EXPECT_EQ(fallback.filename(), "Tarn");
  EXPECT_TRUE(fs::is_directory(fallback));
}

TEST(WindowsMachine, GuidIsTheRegistrysMachineGuid) {
  // Every installation (and every Wine prefix) has one: 36 characters, hex digits and dashes.
  const std::string guid = machineGuid();
  ASSERT_EQ(guid.size(), 36u) << guid;
  for (std::size_t i = 0; i < guid.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(guid[i], '-') << guid;
    } else {
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(guid[i]))) << guid;
    }
  }
  EXPECT_EQ(machineGuid(), guid);
}
