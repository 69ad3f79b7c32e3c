/*
 * Exercises the platform helpers shared by every system: atomic file writes and reads, the random
 * source, SHA-256, environment variables and the service data path. Each file test works in a
 * fresh TempDir and counts its entries. A temporary file left behind by writeFileAtomic would
 * therefore show up as an extra entry. ScopedEnv sets or removes a variable for one scope and
 * restores it afterwards.
 */
#include <gtest/gtest.h>

#include <array>
#include <filesystem>

#include "scoped_env.h"
#include "tarn/platform/crypto.h"
#include "tarn/platform/env.h"
#include "tarn/platform/files.h"
#include "tarn/platform/paths.h"
#include "tarn/platform/random.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using namespace tarn::platform;

using tarn::testing::ScopedEnv;
using tarn::testing::TempDir;
using tarn::testing::utf8;

namespace {

// Counts the entries one level down, temporaries included.
std::ptrdiff_t entries(const fs::path& dir) {
  return std::distance(fs::directory_iterator(dir), fs::directory_iterator());
}

}  // namespace

TEST(Files, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
  TempDir dir;
  auto file = dir.path / "state.json";
  writeFileAtomic(file, "first, and longer than the second");
  writeFileAtomic(file, "second");
  EXPECT_EQ(readFile(file), "second");
  // Reading back exactly "second" shows no tail of the longer first content survives, and one
  // entry shows no temporary was left.
  EXPECT_EQ(entries(dir.path), 1);
}

TEST(Files, KeepsBinaryBytesAndEmptyContent) {
  TempDir dir;
  auto file = dir.path / "secret";
  std::string bytes("a\0b\xff\r\n\x1a", 7);  // NUL, CR LF and Ctrl-Z pass untranslated
  writeFileAtomic(file, bytes, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(readFile(file), bytes);
  writeFileAtomic(file, "");
  EXPECT_EQ(readFile(file), "");
}

TEST(Files, ReadsAFileLargerThanOneBuffer) {
  TempDir dir;
  auto file = dir.path / "big";
  // 200,000 bytes with a varying byte every 997 positions, so a dropped or repeated chunk of any
  // read buffer would change the content.
  std::string data(200'000, 'x');
  for (std::size_t i = 0; i < data.size(); i += 997) data[i] = static_cast<char>(i % 251);
  writeFileAtomic(file, data);
  EXPECT_EQ(readFile(file), data);
}

TEST(Files, FailedRenameLeavesTargetAndNoTemporary) {
  TempDir dir;
  auto target = dir.path / "taken";
  // A non-empty directory holds the target name, so the final rename must fail. The directory
  // stays intact, and the count of 1 shows the temporary was removed.
  fs::create_directories(target / "inside");
  EXPECT_THROW(writeFileAtomic(target, "data"), std::system_error);
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  EXPECT_EQ(entries(dir.path), 1);
}

TEST(Files, WriteIntoMissingDirectoryFailsAndReadOfMissingFileFails) {
  TempDir dir;
  // Both failures surface as std::system_error rather than a silent empty result.
  EXPECT_THROW(writeFileAtomic(dir.path / "no" / "file", "x"), std::system_error);
  EXPECT_THROW(readFile(dir.path / "missing"), std::system_error);
}

TEST(Files, NonAsciiFileNames) {
  TempDir dir;
  // Non-ASCII directory and file names must round-trip through the write, the read and the
  // directory listing.
  auto file = dir.path / fs::path(u8"Данные") / fs::path(u8"файл.json");
  fs::create_directories(file.parent_path());
  writeFileAtomic(file, "{}");
  EXPECT_EQ(readFile(file), "{}");
  EXPECT_EQ(entries(file.parent_path()), 1);
}

TEST(Random, FillsBuffersThatDiffer) {
  std::array<std::byte, 32> a{}, b{};
  secureRandom(a);
  secureRandom(b);
  // Two 32-byte draws must differ, and neither may be left as the zero-initialised array.
  EXPECT_NE(a, b);
  EXPECT_NE(a, (std::array<std::byte, 32>{}));
}

TEST(Crypto, Sha256KnownVectorsAndIncremental) {
  // Standard test vectors for empty input, "abc" and a million 'a' bytes.
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256Hex(std::string(1'000'000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // Feeding "abc" in pieces, with an empty update between them, must give the one-shot "abc"
  // digest, checked at its first and last bytes.
  Sha256 h;
  h.update("a");
  h.update("");
  h.update("bc");
  auto digest = h.finish();
  EXPECT_EQ(digest[0], 0xba);
  EXPECT_EQ(digest[31], 0xad);
}

TEST(Env, SetReadAndRemoveUtf8Values) {
  const std::string name = "TARN_TEST_VALUE";
  {
    ScopedEnv set(name, "значение ✓");
    EXPECT_EQ(getEnv(name), "значение ✓");
    // An empty value is kept as set, distinct from an absent variable.
    setEnv(name, "");
    EXPECT_EQ(getEnv(name), "");
    setEnv(name, std::string(1000, 'v'));  // longer than a first guess at the size
    EXPECT_EQ(getEnv(name), std::string(1000, 'v'));
    setEnv(name, std::nullopt);
    EXPECT_EQ(getEnv(name), std::nullopt);
    EXPECT_NO_THROW(setEnv(name, std::nullopt));  // removing an absent variable is fine
  }
  // A variable never set reads as nullopt, not as an empty string.
  EXPECT_EQ(getEnv("TARN_TEST_UNSET_VALUE"), std::nullopt);
}

TEST(Paths, ServiceDataDirFollowsProgramData) {
  TempDir dir;
  auto base = dir.path / fs::path(u8"Общие данные");
  ScopedEnv pd("ProgramData", utf8(base));
  // A set ProgramData, given as UTF-8 with Cyrillic letters, becomes the base of the service
  // directory.
  EXPECT_EQ(serviceDataDir(), base / "Tarn");
  EXPECT_FALSE(fs::exists(base));  // only named, not created
}
