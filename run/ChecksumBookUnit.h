#pragma once
// The checksums an image gave on sensors seen running it, by image and device type. Sensors of
// one type loaded with one image should all report the same; one that differs is worth a look.
// Kept in a small text file (beside config.ini) so that later runs on this computer compare too.
#include <cstdint>
#include <map>
#include <string>
#include <utility>

class CChecksumBook {
public:
  // file: where the pairs are kept across runs; empty: this run only.
  explicit CChecksumBook(std::string file) : file_(std::move(file)) {}
  // The checksum known for the image (its SHA-256) on this type, from this run or the file.
  bool Known(const std::string& imageSha, std::uint16_t devId, std::uint16_t& checksum) const;
  // A sensor of this type was seen running the image after it stored checksum: kept when the
  // pair is new (a differing value never replaces the first one).
  void Remember(const std::string& imageSha, std::uint16_t devId, std::uint16_t checksum);

private:
  std::string file_;
  std::map<std::string, std::uint16_t> seen_;  // this run's, by Key
};

// The file beside the given config.ini.
std::string ChecksumBookPathBeside(const std::string& configPath);
