/*
 * Loops over getrandom until the buffer is full, because one call may deliver fewer bytes or be
 * interrupted by a signal.
 */
#include "thrumnet/crypto/sysrandom.h"

#include <sys/random.h>

#include <cerrno>

bool SysRandomFill(uint8_t* bytes, int32_t length) {
  int32_t filled = 0;
  while (filled < length) {
    const ssize_t got = getrandom(bytes + filled, length - filled, 0);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    filled += static_cast<int32_t>(got);
  }
  return true;
}
