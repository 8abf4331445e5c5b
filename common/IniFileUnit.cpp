#include "common/IniFileUnit.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>

#include "common/PlatformUnit.h"

namespace {

std::string Trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// "[name]" with optional blanks around; the name between the brackets.
bool SectionName(const std::string& line, std::string& name) {
  const std::string t = Trim(line);
  if (t.size() < 2 || t.front() != '[') return false;
  const std::size_t close = t.find(']');
  if (close == std::string::npos) return false;
  name = Trim(t.substr(1, close - 1));
  return true;
}

// "key=value"; comment lines and lines without "=" are no keys.
bool KeyLine(const std::string& line, std::string& key, std::string& value) {
  const std::string t = Trim(line);
  if (t.empty() || t.front() == ';' || t.front() == '[') return false;
  const std::size_t eq = line.find('=');
  if (eq == std::string::npos) return false;
  key = Trim(line.substr(0, eq));
  value = Trim(line.substr(eq + 1));
  return !key.empty();
}

}  // namespace

bool TryStrToInt(const std::string& text, int& out) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  bool hex = false;
  if (i < text.size() && text[i] == '$') {
    hex = true;
    ++i;
  } else if (i < text.size() && (text[i] == 'x' || text[i] == 'X')) {
    hex = true;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  if (i >= text.size()) return false;
  std::uint64_t v = 0;
  for (; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (hex && c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return false;
    v = v * (hex ? 16 : 10) + digit;
    if (v > 0xFFFFFFFFull) return false;
  }
  if (hex) {
    // Hexadecimal fills all 32 bits, so $FFFFFFFF is -1.
    std::int32_t s = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
    out = negative ? static_cast<int>(-static_cast<std::int64_t>(s)) : s;
    return true;
  }
  if (negative ? v > 0x80000000ull : v > 0x7FFFFFFFull) return false;
  out = static_cast<int>(negative ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v));
  return true;
}

CIniFile::CIniFile(std::string path) : path_(std::move(path)) { Reload(); }

void CIniFile::Reload() {
  lines_.clear();
  eol_ = "\n";
  finalEol_ = true;
  // Through OpenFile: UTF-8 paths must reach the wide-character calls on Windows.
  std::FILE* in = OpenFile(path_, "rb");
  if (!in) return;
  std::string all;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, in)) > 0;) all.append(buf, n);
  std::fclose(in);
  if (all.empty()) return;
  const std::size_t firstNl = all.find('\n');
  if (firstNl != std::string::npos && firstNl > 0 && all[firstNl - 1] == '\r') eol_ = "\r\n";
  std::size_t pos = 0;
  while (pos < all.size()) {
    std::size_t nl = all.find('\n', pos);
    if (nl == std::string::npos) {
      lines_.push_back(all.substr(pos));
      finalEol_ = false;
      break;
    }
    std::size_t end = nl;
    if (end > pos && all[end - 1] == '\r') --end;
    lines_.push_back(all.substr(pos, end - pos));
    pos = nl + 1;
  }
}

// The raw value of the first matching key, if any.
static bool FindValue(const std::vector<std::string>& lines, const std::string& section, const std::string& key,
                      std::string& value) {
  bool inSection = false;
  std::string name, k;
  for (const auto& line : lines) {
    if (SectionName(line, name)) {
      inSection = SameName(name, section);
    } else if (inSection && KeyLine(line, k, value) && SameName(k, key)) {
      return true;
    }
  }
  return false;
}

bool CIniFile::HasKey(const std::string& section, const std::string& key) const {
  std::string v;
  return FindValue(lines_, section, key, v);
}

std::string CIniFile::ReadString(const std::string& section, const std::string& key, const std::string& def) const {
  std::string v;
  if (!FindValue(lines_, section, key, v)) return def;
  // Quotes around a whole value are not part of it.
  if (v.size() >= 2 && ((v.front() == '"' && v.back() == '"') || (v.front() == '\'' && v.back() == '\'')))
    v = v.substr(1, v.size() - 2);
  if (v.size() > 2047) v.resize(2047);
  return v;
}

int CIniFile::ReadInteger(const std::string& section, const std::string& key, int def) const {
  int v;
  return TryStrToInt(ReadString(section, key, ""), v) ? v : def;
}

bool CIniFile::ReadBool(const std::string& section, const std::string& key, bool def) const {
  return ReadInteger(section, key, def ? 1 : 0) != 0;
}

bool CIniFile::WriteString(const std::string& section, const std::string& key, const std::string& value) {
  bool inSection = false;
  std::ptrdiff_t sectionLine = -1, lastContent = -1;
  std::string name, k, v;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    const std::string& line = lines_[i];
    if (SectionName(line, name)) {
      if (inSection) break;  // past the end of our section
      inSection = SameName(name, section) && sectionLine < 0;
      if (inSection) sectionLine = lastContent = static_cast<std::ptrdiff_t>(i);
      continue;
    }
    if (!inSection) continue;
    if (KeyLine(line, k, v) && SameName(k, key)) {
      const std::size_t eq = line.find('=');
      lines_[i] = line.substr(0, eq) + "=" + value;
      return Save();
    }
    if (!Trim(line).empty()) lastContent = static_cast<std::ptrdiff_t>(i);
  }
  if (sectionLine >= 0) {
    // A new key goes after the last non-blank line of its section.
    lines_.insert(lines_.begin() + lastContent + 1, key + "=" + value);
    if (static_cast<std::size_t>(lastContent + 1) == lines_.size() - 1) finalEol_ = true;
    return Save();
  }
  lines_.push_back("[" + section + "]");
  lines_.push_back(key + "=" + value);
  finalEol_ = true;
  return Save();
}

bool CIniFile::WriteInteger(const std::string& section, const std::string& key, int value) {
  return WriteString(section, key, std::to_string(value));
}

bool CIniFile::WriteBool(const std::string& section, const std::string& key, bool value) {
  return WriteString(section, key, value ? "1" : "0");
}

bool CIniFile::Save() const {
  std::string all;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    all += lines_[i];
    if (i + 1 < lines_.size() || finalEol_) all += eol_;
  }
  std::FILE* out = OpenFile(path_, "wb");
  if (!out) return false;
  const bool written = std::fwrite(all.data(), 1, all.size(), out) == all.size();
  return (std::fclose(out) == 0) && written;
}
