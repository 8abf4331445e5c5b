#pragma once
// The pure steps of the Windows serial port, apart so tests can check what a port under
// Wine cannot show: the device path, the line settings, the name filter.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The longest device path Open forms ("\\.\COM256" is 10).
constexpr std::size_t kMaxDevicePathLen = 15;

// "\..." unchanged, anything else as "\\.\" + name, into path (NUL-terminated). False, with
// path empty, when the result would be longer than kMaxDevicePathLen: a cut name could be
// another port.
bool FormDevicePath(const std::string& name, char (&path)[kMaxDevicePathLen + 1]);

// Sets the members Open changes and leaves the rest of dcb as the driver reported it.
void ApplyLineSettings(DCB& dcb, std::int32_t baudRate, std::uint8_t parity, std::uint8_t stopBits);

// The timeouts Open applies: reads return at once, writes get 1 ms per byte plus 1 ms.
COMMTIMEOUTS PortTimeouts();

// Asks poll for the bytes still queued for sending until none are left: true then; false when
// poll fails or limitMs pass first.
bool WaitUntilSent(const std::function<bool(DWORD& queued)>& poll, std::uint32_t limitMs);

// Keeps, in the given order, the names of a NUL-separated run (ended by an empty name or by
// size) that read COM<digit>... ignoring the case of "COM".
void FilterComNames(const char* names, std::size_t size, std::vector<std::string>& list);
// The port list from such a run: the COM names alone, in PortNameLess order.
void PortNamesFromDosNames(const char* names, std::size_t size, std::vector<std::string>& list);
// The names of all MS-DOS devices (QueryDosDeviceA) into buf, which starts at firstSize bytes
// and grows until the answer fits; the answer's length, 0 on failure.
std::size_t QueryDosNames(std::vector<char>& buf, std::size_t firstSize);
