#pragma once
// One entry per reader of outside input, shared by the fuzz targets (libFuzzer, clang) and the
// corpus replay among the tests (GoogleTest, any compiler), so the two cannot drift apart.
// Each takes one input as bytes and answers what it found wrong, empty when nothing.
#include <cstddef>
#include <cstdint>
#include <string>

using FuzzEntryFn = std::string (*)(const std::uint8_t* data, std::size_t size);

// config.ini: the keys read as a run reads them, the file written back unchanged, a save read back.
std::string FuzzConfigIni(const std::uint8_t* data, std::size_t size);
// A firmware file's identity tag ("IDSTRING ... DEVID:... VERSION:...").
std::string FuzzFwTag(const std::uint8_t* data, std::size_t size);
// A report read back for a second pass (--retry-failed).
std::string FuzzRetryReport(const std::uint8_t* data, std::size_t size);
// A typed address list ("1-5,8,12") and the windows' typed address fields.
std::string FuzzAddressList(const std::uint8_t* data, std::size_t size);
// seedflash-cli's command line: the arguments are the input split at its zero bytes.
std::string FuzzCliArgs(const std::uint8_t* data, std::size_t size);

// Bytes from an RFC 2217 server: the telnet codec, the input cut into reads at places the input
// itself chooses.
std::string FuzzTelnetRx(const std::uint8_t* data, std::size_t size);

struct sFuzzEntry {
  const char* Name;  // the target's name and its corpus folder's
  FuzzEntryFn Run;
};
extern const sFuzzEntry kFuzzEntries[6];
