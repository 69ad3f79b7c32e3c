#pragma once
// Whole-file reads and crash-safe whole-file writes.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::platform {

// Reads the whole file as bytes; throws std::system_error on any failure.
std::string readFile(const std::filesystem::path& path);

// Replaces the file's content with `data`: writes a temporary file in the same
// directory, flushes it to disk and renames it over the target, so readers see
// the old content or the new, never a half-written file. `mode` (POSIX bits) is
// applied to the new file when given. Throws std::system_error on any failure;
// the target is then left as it was.
void writeFileAtomic(const std::filesystem::path& path, std::string_view data,
                     std::optional<std::filesystem::perms> mode = std::nullopt);

}  // namespace tarn::platform
