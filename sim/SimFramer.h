#pragma once
// Where one request ends in the bytes the bus receives: by its content when that shows it
// whole, otherwise by the silence after it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace seedsim::detail {

// Bytes taken as one request at most, whatever follows.
inline constexpr std::size_t kMaxRequest = 70000;

// Length of the whole request at the start of the bytes, when its content shows it is
// complete; 0 when only silence can tell. Requests written back to back are split here.
std::size_t FramePrefix(const std::vector<std::uint8_t>& f);
// The silence after which the bytes received so far are one request.
std::chrono::milliseconds FrameGap(const std::vector<std::uint8_t>& f);

}  // namespace seedsim::detail
