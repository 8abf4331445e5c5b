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
  bom_.clear();
  std::string all;
  if (std::FILE* f = OpenFile(path_, "rb")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) all.append(buf, n);
    std::fclose(f);
  }
  std::size_t pos = 0;
  if (all.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    bom_ = all.substr(0, 3);
    pos = 3;
  }
  while (pos < all.size()) {
    const std::size_t nl = all.find('\n', pos);
    if (nl == std::string::npos) {
      lines_.push_back({all.substr(pos), ""});
      break;
    }
    // Every carriage return right before the line feed belongs to the line end.
    std::size_t end = nl;
    while (end > pos && all[end - 1] == '\r') --end;
    lines_.push_back({all.substr(pos, end - pos), all.substr(end, nl + 1 - end)});
    pos = nl + 1;
  }
}

// The raw value of the first matching key, if any.
template <class Lines>
static bool FindValue(const Lines& lines, const std::string& section, const std::string& key, std::string& value) {
  bool inSection = false;
  std::string name, k;
  for (const auto& line : lines) {
    if (SectionName(line.Text, name)) {
      inSection = SameName(name, section);
    } else if (inSection && KeyLine(line.Text, k, value) && SameName(k, key)) {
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

std::string CIniFile::EolBefore(std::size_t i) const {
  // The nearest line end above; a file without any gets the first line's, or a plain LF.
  for (std::size_t j = i; j > 0; --j)
    if (!lines_[j - 1].Eol.empty()) return lines_[j - 1].Eol;
  if (!lines_.empty() && !lines_.front().Eol.empty()) return lines_.front().Eol;
  return "\n";
}

void CIniFile::SetString(const std::string& section, const std::string& key, const std::string& value) {
  bool inSection = false;
  std::ptrdiff_t sectionLine = -1, lastContent = -1;
  std::string name, k, v;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    const std::string& line = lines_[i].Text;
    if (SectionName(line, name)) {
      if (inSection) break;  // past the end of our section
      inSection = SameName(name, section) && sectionLine < 0;
      if (inSection) sectionLine = lastContent = static_cast<std::ptrdiff_t>(i);
      continue;
    }
    if (!inSection) continue;
    if (KeyLine(line, k, v) && SameName(k, key)) {
      const std::size_t eq = line.find('=');
      lines_[i].Text = line.substr(0, eq) + "=" + value;
      return;
    }
    if (!Trim(line).empty()) lastContent = static_cast<std::ptrdiff_t>(i);
  }
  // A new key goes after the last non-blank line of its section; a new section at the end.
  std::vector<std::string> added;
  std::size_t at = lines_.size();
  if (sectionLine >= 0) {
    at = static_cast<std::size_t>(lastContent + 1);
  } else {
    added.push_back("[" + section + "]");
  }
  added.push_back(key + "=" + value);
  const std::string eol = EolBefore(at);
  // The line above may be a last line without a line end; it needs one now.
  if (at > 0 && lines_[at - 1].Eol.empty()) lines_[at - 1].Eol = eol;
  for (std::size_t j = 0; j < added.size(); ++j)
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at + j), sLine{added[j], eol});
}

bool CIniFile::WriteString(const std::string& section, const std::string& key, const std::string& value) {
  SetString(section, key, value);
  return UpdateFile();
}

bool CIniFile::WriteInteger(const std::string& section, const std::string& key, int value) {
  return WriteString(section, key, std::to_string(value));
}

bool CIniFile::WriteBool(const std::string& section, const std::string& key, bool value) {
  return WriteString(section, key, value ? "1" : "0");
}

bool CIniFile::UpdateFile() const {
  std::string all = bom_;
  for (const sLine& line : lines_) all += line.Text + line.Eol;
  // A failed write must never cut the file: the old one stays until the new one is whole.
  const std::string temp = path_ + ".new";
  std::FILE* f = OpenFile(temp, "wb");
  if (!f) return false;
  bool ok = std::fwrite(all.data(), 1, all.size(), f) == all.size();
  ok = std::fflush(f) == 0 && ok;
  ok = SyncFileToDisk(f) && ok;
  ok = std::fclose(f) == 0 && ok;
  if (ok && MoveFileOver(temp, path_)) return true;
  RemoveFile(temp);
  return false;
}
