#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <filesystem>

#include "tarn/platform/crypto.h"
#include "tarn/platform/env.h"
#include "tarn/platform/files.h"
#include "tarn/platform/paths.h"
#include "tarn/platform/random.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using namespace tarn::platform;

using tarn::testing::TempDir;

TEST(Files, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
  TempDir dir;
  auto file = dir.path / "state.json";
  writeFileAtomic(file, "first, and longer than the second");
  writeFileAtomic(file, "second");
  EXPECT_EQ(readFile(file), "second");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

TEST(Files, AtomicWriteAppliesModeAndKeepsBinaryBytes) {
  TempDir dir;
  auto file = dir.path / "secret";
  std::string bytes("a\0b\xff\n", 5);
  writeFileAtomic(file, bytes, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(readFile(file), bytes);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(Files, FailedRenameLeavesTargetAndNoTemporary) {
  TempDir dir;
  auto target = dir.path / "taken";
  fs::create_directories(target / "inside");
  EXPECT_THROW(writeFileAtomic(target, "data"), std::system_error);
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

TEST(Files, WriteIntoMissingDirectoryFailsAndReadOfMissingFileFails) {
  TempDir dir;
  EXPECT_THROW(writeFileAtomic(dir.path / "no" / "file", "x"), std::system_error);
  EXPECT_THROW(readFile(dir.path / "missing"), std::system_error);
}

TEST(Random, FillsBuffersThatDiffer) {
  std::array<std::byte, 32> a{}, b{};
  secureRandom(a);
  secureRandom(b);
  EXPECT_NE(a, b);
  EXPECT_NE(a, (std::array<std::byte, 32>{}));
}

TEST(Crypto, Sha256KnownVectorsAndIncremental) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  h.update("a");
  h.update("bc");
  auto digest = h.finish();
  EXPECT_EQ(digest[0], 0xba);
  EXPECT_EQ(digest[31], 0xad);
}

TEST(Paths, FollowTheEnvironment) {
  TempDir dir;
  ::setenv("ProgramData", dir.path.c_str(), 1);
  EXPECT_EQ(serviceDataDir(), dir.path / "Tarn");
  ::unsetenv("ProgramData");
  EXPECT_EQ(serviceDataDir(), fs::path("/var/lib/tarn"));

  ::setenv("XDG_DATA_HOME", (dir.path / "xdg").c_str(), 1);
  EXPECT_EQ(userDataDir(), dir.path / "xdg" / "Tarn");
  EXPECT_TRUE(fs::is_directory(dir.path / "xdg" / "Tarn"));
  ::unsetenv("XDG_DATA_HOME");

  ::setenv("TARN_TEST_VALUE", "значение", 1);
  EXPECT_EQ(getEnv("TARN_TEST_VALUE"), "значение");
  EXPECT_EQ(getEnv("TARN_TEST_UNSET_VALUE"), std::nullopt);
}
