#pragma once
// Cryptographically secure random bytes from the operating system.
#include <cstddef>
#include <span>

namespace tarn::platform {

// Fills the buffer; throws std::system_error when the OS source fails.
void secureRandom(std::span<std::byte> out);

}  // namespace tarn::platform
