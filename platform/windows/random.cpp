/*
 * Fills a buffer from the system's preferred cryptographic random generator, throwing
 * std::system_error with the NTSTATUS when that fails.
 */
#include "tarn/platform/random.h"

#include <windows.h>
#include <bcrypt.h>

#include <system_error>

namespace tarn::platform {

void secureRandom(std::span<std::byte> out) {
  NTSTATUS st = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(out.size()),
                                BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (st < 0) throw std::system_error(static_cast<int>(st), std::system_category(), "BCryptGenRandom");
}

}  // namespace tarn::platform
