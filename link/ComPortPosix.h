#pragma once
// The pure step of the POSIX serial port that another program on the same machine (the bench's
// network forwarder) needs too: the line settings in termios2 terms.
#include <asm/termbits.h>

#include <cstdint>

// Raw binary line at baudRate (any rate, BOTHER), 8 data bits, parity as the port numbers it
// (0 none, 1 odd, 2 even, 3 mark, 4 space), stop bits 0 (one) or 2; reads return at once.
void ApplyLineSettings(struct termios2& tio, std::int32_t baudRate, std::uint8_t parity, std::uint8_t stopBits);
