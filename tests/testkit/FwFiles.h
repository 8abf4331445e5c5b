#pragma once
// Small firmware files for tests, written into a folder of their own that goes away with it.
#include <cstdint>
#include <string>
#include <vector>

// size bytes that look like a program, with tag and a zero byte placed at offset 100.
std::vector<std::uint8_t> FwBytes(const std::string& tag, std::size_t size = 3000);
std::vector<std::uint8_t> FwBytesFor(std::uint16_t devId, std::uint16_t version, std::size_t size = 3000);

class TempFwDir {
public:
  TempFwDir();
  ~TempFwDir();
  TempFwDir(const TempFwDir&) = delete;
  TempFwDir& operator=(const TempFwDir&) = delete;
  // Writes name inside the folder and answers its path.
  std::string Write(const std::string& name, const std::vector<std::uint8_t>& bytes) const;
  std::string Path(const std::string& name) const;
  const std::string& Dir() const { return dir_; }

private:
  std::string dir_;
};
