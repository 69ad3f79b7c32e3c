/*
 * Fills the buffer from getrandom, looping because one call may return fewer bytes than asked;
 * interrupted calls are retried and other errors thrown.
 */
#include "tarn/platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace tarn::platform {

void secureRandom(std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace tarn::platform
