// SPDX-License-Identifier: MIT
#include "tools/onvif-host/random_bytes.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace wsuh::onvif {

bool fill_random(std::span<guint8> bytes) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) {
      // No kernel answers so for a request of at least one byte; take it as a failure
      // rather than wait on it.
      errno = EIO;
      return false;
    }
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

bool random_source_answers(std::string &why) {
  std::array<guint8, 32> probe{};
  const bool answered = fill_random(probe);
  if (!answered) why = std::string("getrandom: ") + std::strerror(errno);
  explicit_bzero(probe.data(), probe.size());
  return answered;
}

void draw_key(std::span<guint8> key) {
  if (!fill_random(key))
    g_error("no key from the kernel's random source (getrandom: %s)", std::strerror(errno));
}

}  // namespace wsuh::onvif
