#pragma once
// The line between the utility and the sensors: what it does to every frame, whoever
// answers (an adapter's echo, a stray byte ahead of a reply, replies late or cut into
// pieces, an adapter pulled out). The bus asks here; the sensors know nothing of it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/SimTypes.h"

namespace seedsim::detail {

class Line {
public:
  Line() = default;
  explicit Line(const LineEffects& effects) : effects_(effects) {}

  // Bytes the utility sent, as the bus's end of the line (fd) heard them: an adapter without
  // direction control hears its own transmission, so they go straight back.
  void Echo(int fd, const std::uint8_t* bytes, std::size_t n) const;
  // A request arrives: what becomes of the line with it.
  enum class Fate { Carried, Vanishes, Replugged };
  Fate Arrive();
  const LineEffects& Effects() const { return effects_; }
  // How much later than the sensor sends it every reply reaches the line.
  std::chrono::milliseconds Late() const { return std::chrono::milliseconds(effects_.lateMs); }

  struct Piece {
    std::chrono::milliseconds after;  // since the reply's first byte would have arrived
    std::vector<std::uint8_t> bytes;
  };
  // A sensor's reply on its way to the utility: the pieces it arrives in, maybe behind a
  // byte of turnaround noise. faults: the sensor's own split of its replies, which the
  // line's chunking replaces.
  std::vector<Piece> Carry(const std::vector<std::uint8_t>& reply, const Faults& faults);

private:
  LineEffects effects_;
  int requests_ = 0, replies_ = 0;  // what crossed the line so far
};

}  // namespace seedsim::detail
