#pragma once
// Files for a test: a path in the temporary folder unique to this process, a file read whole, and
// a frame trace read back as its frames.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace testkit {

inline std::string TempPath(const char* name) {
  return (std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()))).string();
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) out.push_back(cur);
  if (!s.empty() && s.back() == sep) out.push_back("");
  return out;
}

struct TraceLine {
  bool sent;
  std::string link;  // empty when unchanged
  std::vector<std::uint8_t> bytes;
};

inline std::vector<TraceLine> ParseTrace(const std::string& text) {
  std::vector<TraceLine> out;
  for (const auto& line : Split(text, '\n')) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream in(line);
    std::string stamp, dir, word;
    in >> stamp >> dir;
    if (dir == "=") continue;  // an exchange's verdict
    TraceLine t{dir == ">", "", {}};
    while (in >> word) {
      if (word[0] == '[') {
        t.link = word.substr(1);
        while (t.link.back() != ']' && in >> word) t.link += " " + word;
        t.link.pop_back();
      } else {
        t.bytes.push_back(static_cast<std::uint8_t>(std::stoul(word, nullptr, 16)));
      }
    }
    out.push_back(t);
  }
  return out;
}

}  // namespace testkit
