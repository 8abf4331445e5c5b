/*
 * Builds repeatable firmware images and gives them a folder on disk. An image is filler from a
 * fixed-seed generator with a text tag laid over it, so equal arguments give equal bytes. The
 * folder object creates its directory, hands out paths inside it and removes the whole tree when
 * destroyed.
 */
#include "testkit/FwFiles.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>

std::vector<std::uint8_t> FwBytes(const std::string& tag, std::size_t size) {
  std::vector<std::uint8_t> out(size);
  std::uint32_t state = 0x5EED;
  for (auto& b : out) {
    state = state * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(state >> 16);
    if (b == 'I') b = 0;  // no stray marker
  }
  const std::size_t at = 100;
  // A 36-character tag fills 100 to 135 and its zero lands at 136; a short image cuts the tag
  // instead of growing.
  for (std::size_t i = 0; i < tag.size() && at + i < size; ++i) out[at + i] = static_cast<std::uint8_t>(tag[i]);
  if (at + tag.size() < size) out[at + tag.size()] = 0;
  return out;
}

std::vector<std::uint8_t> FwBytesFor(std::uint16_t devId, std::uint16_t version, std::size_t size) {
  char tag[64];
  std::snprintf(tag, sizeof tag, "IDSTRING DEVID:0x%04X VERSION:0x%04X", devId, version);
  return FwBytes(tag, size);
}

TempFwDir::TempFwDir() {
  static std::atomic<int> serial{0};
  dir_ = (std::filesystem::temp_directory_path() /
          ("seedflash-fw-" + std::to_string(::getpid()) + "-" + std::to_string(serial++)))
             .string();
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_);
}

TempFwDir::~TempFwDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string TempFwDir::Path(const std::string& name) const { return dir_ + "/" + name; }

std::string TempFwDir::Write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
  const std::string path = Path(name);
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path;
}
