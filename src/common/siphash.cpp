/*
 * Fills the process hash key from getrandom, looping until all 16 bytes arrive and retrying calls
 * a signal interrupted; any other failure ends the process.
 */
#include "common/siphash.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace nucore::sip_detail {

SipKey draw_key() noexcept {
  uint8_t buf[16];
  size_t got = 0;
  while (got < sizeof buf) {
    const ssize_t n = getrandom(buf + got, sizeof buf - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no random source: an internal fault
    }
    got += static_cast<size_t>(n);
  }
  return SipKey{load_le64(buf), load_le64(buf + 8)};
}

}  // namespace nucore::sip_detail
