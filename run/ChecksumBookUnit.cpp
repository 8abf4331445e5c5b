/*
 * Keeps one checksum per pair of image hash and device type, in a map held by the object and, when
 * a path is set, in a text file. Both are searched with the same key text, and a file line is that
 * key followed by the value. A lookup tries the map before the file. The mutex is shared by the
 * whole process and covers file access only.
 */
#include "run/ChecksumBookUnit.h"

#include <cstdio>
#include <mutex>

#include "common/PlatformUnit.h"

namespace {
// "<sha256> 0x0600"
std::string Key(const std::string& sha, std::uint16_t devId) {
  char type[8];
  std::snprintf(type, sizeof type, "0x%04X", static_cast<unsigned>(devId));
  return sha + " " + type;
}

// Runs on several buses share the file.
std::mutex& FileMutex() {
  static std::mutex m;
  return m;
}

// Lines "<sha256> 0xTTTT 0xCCCC"; anything else is skipped.
bool FindInFile(const std::string& file, const std::string& key, std::uint16_t& checksum) {
  std::FILE* f = OpenFile(file, "rb");
  if (!f) return false;
  char line[256];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, f)) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    // The 7 is the blank plus the six characters of "0xCCCC". Checking the exact length first also
    // keeps the index key.size() inside the string.
    if (s.size() != key.size() + 7 || s.compare(0, key.size(), key) != 0 || s[key.size()] != ' ') continue;
    unsigned v = 0;
    if (std::sscanf(s.c_str() + key.size() + 1, "0x%4X", &v) == 1) {
      checksum = static_cast<std::uint16_t>(v);
      found = true;
    }
  }
  std::fclose(f);
  return found;
}
}  // namespace

bool CChecksumBook::Known(const std::string& imageSha, std::uint16_t devId, std::uint16_t& checksum) const {
  const std::string key = Key(imageSha, devId);
  if (const auto it = seen_.find(key); it != seen_.end()) {
    checksum = it->second;
    return true;
  }
  if (file_.empty()) return false;
  std::lock_guard<std::mutex> lock(FileMutex());
  return FindInFile(file_, key, checksum);
}

void CChecksumBook::Remember(const std::string& imageSha, std::uint16_t devId, std::uint16_t checksum) {
  if (imageSha.empty()) return;
  const std::string key = Key(imageSha, devId);
  // emplace leaves an existing entry alone, so the first checksum of this run stays.
  seen_.emplace(key, checksum);
  if (file_.empty()) return;
  std::lock_guard<std::mutex> lock(FileMutex());
  // The search and the append sit under one lock, so two runs in this process cannot both miss the
  // key and write it twice.
  std::uint16_t known = 0;
  if (FindInFile(file_, key, known)) return;
  // Not being able to keep it costs only the comparison on a later run.
  if (std::FILE* f = OpenFile(file_, "ab")) {
    char value[8];
    std::snprintf(value, sizeof value, "0x%04X", static_cast<unsigned>(checksum));
    const std::string line = key + " " + value + "\r\n";
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
}

std::string ChecksumBookPathBeside(const std::string& configPath) {
  const std::size_t slash = configPath.find_last_of("/\\");
  return (slash == std::string::npos ? std::string() : configPath.substr(0, slash + 1)) + "seedflash-checksums.txt";
}
