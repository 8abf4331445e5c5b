#include "sim/SimTypes.h"

#include "proto/FrameRulesUnit.h"

namespace seedsim {

bool operator==(const LinkSettings& a, const LinkSettings& b) {
  return a.baud == b.baud && a.parity == b.parity && a.stopBits == b.stopBits;
}

// Any stop-bits code but 0 is two stop bits here, as the pty shows no other.
std::string ToString(const LinkSettings& s) { return LinkText(s.baud, s.parity, s.stopBits != 0 ? 2 : 0); }

}  // namespace seedsim
