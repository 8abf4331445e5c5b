/*
 * Reads and edits a settings file as a list of lines, so that an untouched line goes back out with
 * the bytes it came in with. Loading splits the bytes into text and line end, and a UTF-16 line
 * also keeps its raw bytes. Lookups scan the lines from the top, with names compared regardless of
 * case and values converted on the way out. A change edits or inserts a line in memory, and
 * nothing reaches the disk until the whole content is rebuilt and put in place of the old file.
 * The lines, the mark and the encoding are one state, and each load replaces all three together.
 */
#include "common/IniFileUnit.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>

#include "common/PlatformUnit.h"

namespace {

// Text of blanks alone comes back empty, because the first loop then runs up to e. The casts
// matter: isspace is undefined for negative values, which bytes of 0x80 and up become where char
// is signed.
std::string Trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

bool SameName(const std::string& a, const std::string& b) {
  // The sizes are compared first, since equal would otherwise read past the end of a shorter b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// "[name]" with optional blanks around; the name between the brackets.
bool SectionName(const std::string& line, std::string& name) {
  const std::string t = Trim(line);
  if (t.size() < 2 || t.front() != '[') return false;
  // The first "]" closes the name and whatever follows it is ignored, so "[ Main ] x" names
  // "Main".
  const std::size_t close = t.find(']');
  if (close == std::string::npos) return false;
  name = Trim(t.substr(1, close - 1));
  return true;
}

// "key=value"; comment lines and lines without "=" are no keys.
bool KeyLine(const std::string& line, std::string& key, std::string& value) {
  const std::string t = Trim(line);
  if (t.empty() || t.front() == ';' || t.front() == '[') return false;
  // The first "=" divides the line, so "a=b=c" is key "a" with value "b=c".
  const std::size_t eq = line.find('=');
  if (eq == std::string::npos) return false;
  key = Trim(line.substr(0, eq));
  value = Trim(line.substr(eq + 1));
  return !key.empty();
}

// UTF-16 code units (from bytes in the given order) to UTF-8. A lone surrogate is kept as its
// own three-byte form, so that writing the text back gives the same units.
std::string Utf16ToUtf8(const std::string& bytes, bool bigEndian) {
  std::string out;
  auto unit = [&](std::size_t i) {
    const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    return static_cast<std::uint32_t>(bigEndian ? (a << 8) | b : (b << 8) | a);
  };
  auto put = [&out](std::uint32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  };
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const std::uint32_t u = unit(i);
    // A high surrogate followed by a low one makes a single character: D83D DE00 gives 10000 + (3D
    // << 10) + 200 = 1F600, all hexadecimal. Without a low one after it, the unit falls through to
    // put alone and the next unit is looked at afresh.
    if (u >= 0xD800 && u < 0xDC00 && i + 3 < bytes.size()) {
      const std::uint32_t lo = unit(i + 2);
      if (lo >= 0xDC00 && lo < 0xE000) {
        put(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        i += 2;
        continue;
      }
    }
    put(u);
  }
  return out;
}

// UTF-8 to UTF-16 bytes in the given order; a byte that starts no sequence stands for itself.
std::string Utf8ToUtf16(const std::string& text, bool bigEndian) {
  std::string out;
  auto unit = [&](std::uint32_t u) {
    const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out += bigEndian ? hi : lo;
    out += bigEndian ? lo : hi;
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    int extra = c >= 0xF0 && c < 0xF8 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    // Bytes F8 to FF also pass the test for E0 above and would be given two following bytes, so
    // they are set back to none here.
    if (c >= 0xF8) extra = 0;
    std::uint32_t v = extra == 3 ? c & 0x07 : extra == 2 ? c & 0x0F : extra == 1 ? c & 0x1F : c;
    // The last byte of the sequence must lie inside the text before the loop may read it. For E2
    // 82 AC the value then grows from 2 to 82 to 20AC.
    bool whole = i + static_cast<std::size_t>(extra) < text.size();
    for (int k = 1; whole && k <= extra; ++k) {
      const auto t = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      if ((t & 0xC0) != 0x80) whole = false;
      v = (v << 6) | (t & 0x3F);
    }
    // A broken sequence gives up only its first byte, which becomes the unit of the same number.
    // The bytes after it are examined again, as one of them may start a good sequence.
    if (!whole || (extra == 0 && c >= 0x80)) {
      unit(c);
      ++i;
      continue;
    }
    if (v >= 0x10000) {
      v -= 0x10000;
      unit(0xD800 + (v >> 10));
      unit(0xDC00 + (v & 0x3FF));
    } else {
      unit(v);
    }
    i += static_cast<std::size_t>(extra) + 1;
  }
  return out;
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
  // A sign or a hexadecimal prefix without digits is no number.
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
    // Checking after each digit keeps v within 32 bits, so the next multiplication by 16 cannot
    // overflow the 64-bit value however long the text is.
    if (v > 0xFFFFFFFFull) return false;
  }
  if (hex) {
    // Hexadecimal fills all 32 bits, so $FFFFFFFF is -1.
    std::int32_t s = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
    out = negative ? static_cast<int>(-static_cast<std::int64_t>(s)) : s;
    return true;
  }
  // The negative side reaches one further: -2147483648 is accepted and 2147483648 is refused. out
  // is left unwritten on failure.
  if (negative ? v > 0x80000000ull : v > 0x7FFFFFFFull) return false;
  out = static_cast<int>(negative ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v));
  return true;
}

CIniFile::CIniFile(std::string path) : path_(std::move(path)) { Reload(); }

// Changes made with SetString and not yet written are lost here, since the lines are built anew.
void CIniFile::Reload() {
  std::string all;
  // Binary mode lets the carriage returns through, which the line ends must keep.
  if (std::FILE* f = OpenFile(path_, "rb")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) all.append(buf, n);
    std::fclose(f);
  }
  LoadBytes(all);
}

void CIniFile::LoadBytes(const std::string& all) {
  lines_.clear();
  bom_.clear();
  encoding_ = eEncoding::Bytes;
  std::size_t pos = 0;
  // The mark is taken off before the lines are cut; left on, it would stand before the "[" of a
  // first-line section and hide that section.
  if (all.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    bom_ = all.substr(0, 3);
    pos = 3;
  } else if (all.compare(0, 2, "\xFF\xFE") == 0 || all.compare(0, 2, "\xFE\xFF") == 0) {
    bom_ = all.substr(0, 2);
    encoding_ = all[0] == '\xFF' ? eEncoding::Utf16Le : eEncoding::Utf16Be;
    ReadUtf16(all.substr(2));
    return;
  }
  while (pos < all.size()) {
    const std::size_t nl = all.find('\n', pos);
    if (nl == std::string::npos) {
      lines_.push_back({all.substr(pos), "", {}});
      break;
    }
    // Every carriage return right before the line feed belongs to the line end.
    std::size_t end = nl;
    while (end > pos && all[end - 1] == '\r') --end;
    // For "a=1\r\r\n" the text is "a=1" and the end is "\r\r\n"; text and end joined always give
    // the line back exactly.
    lines_.push_back({all.substr(pos, end - pos), all.substr(end, nl + 1 - end), {}});
    pos = nl + 1;
  }
}

void CIniFile::ReadUtf16(const std::string& bytes) {
  const bool be = encoding_ == eEncoding::Utf16Be;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // A line runs to its line feed unit, which it includes.
    std::size_t end = pos;
    // Stepping by whole units keeps a 0A byte that is half of another character, as in U+010A,
    // from ending the line.
    while (end + 1 < bytes.size() && !(be ? bytes[end] == 0 && bytes[end + 1] == '\n' : bytes[end] == '\n' && bytes[end + 1] == 0))
      end += 2;
    // A last line without a line feed takes everything left, even an odd byte that forms no unit;
    // Raw preserves that byte although Text cannot show it.
    end = end + 1 < bytes.size() ? end + 2 : bytes.size();
    sLine line;
    line.Raw = bytes.substr(pos, end - pos);
    const std::string text = Utf16ToUtf8(line.Raw, be);
    std::size_t cut = text.size();
    if (cut > 0 && text[cut - 1] == '\n') {
      --cut;
      while (cut > 0 && text[cut - 1] == '\r') --cut;
    }
    line.Text = text.substr(0, cut);
    line.Eol = text.substr(cut);
    lines_.push_back(std::move(line));
    pos = end;
  }
}

// Setting the same text again keeps Raw, and with it the original bytes. Once Raw is empty, Bytes
// encodes the line from Text and Eol.
void CIniFile::ChangeLine(sLine& line, std::string text) {
  if (text == line.Text) return;
  line.Text = std::move(text);
  line.Raw.clear();
}

// The raw value of the first matching key, if any.
template <class Lines>
static bool FindValue(const Lines& lines, const std::string& section, const std::string& key, std::string& value) {
  // Sections that share a name are searched one after another. KeyLine fills value for keys that
  // do not match too, so value means something only when the answer is true.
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
  // Text that does not convert yields def, not an error.
  return TryStrToInt(ReadString(section, key, ""), v) ? v : def;
}

bool CIniFile::ReadBool(const std::string& section, const std::string& key, bool def) const {
  // Any number but 0 is true; a word such as "yes" does not convert and gives def.
  return ReadInteger(section, key, def ? 1 : 0) != 0;
}

std::string CIniFile::EolBefore(std::size_t i) const {
  // The nearest line end above; a file without any gets the first line's, or the platform's
  // own (CRLF on Windows, where Notepad before Windows 10 shows LF files as one line).
  for (std::size_t j = i; j > 0; --j)
    if (!lines_[j - 1].Eol.empty()) return lines_[j - 1].Eol;
  if (!lines_.empty() && !lines_.front().Eol.empty()) return lines_.front().Eol;
  return NativeLineEnd();
}

// Works on the first section of that name only. If the key stands just in a later one, a new line
// is added to the first, and FindValue meets that line before the other.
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
      // What stands before the "=" is kept, blanks included, while those after it go: "Port =
      // COM1" set to COM3 becomes "Port =COM3".
      ChangeLine(lines_[i], line.substr(0, eq) + "=" + value);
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
  if (at > 0 && lines_[at - 1].Eol.empty()) {
    lines_[at - 1].Eol = eol;
    // Raw still holds the line without its new end, and Bytes would prefer it.
    lines_[at - 1].Raw.clear();
  }
  for (std::size_t j = 0; j < added.size(); ++j)
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at + j), sLine{added[j], eol, {}});
}

// The copy in memory keeps the new value even when the write fails.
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

std::string CIniFile::Bytes() const {
  std::string all = bom_;
  for (const sLine& line : lines_) {
    if (encoding_ == eEncoding::Bytes)
      all += line.Text + line.Eol;
    else if (!line.Raw.empty())
      all += line.Raw;  // as read, byte for byte
    else
      all += Utf8ToUtf16(line.Text + line.Eol, encoding_ == eEncoding::Utf16Be);
  }
  return all;
}

bool CIniFile::UpdateFile() const {
  const std::string all = Bytes();
  // A failed write must never cut the file: the old one stays until the new one is whole.
  const std::string temp = path_ + ".new";
  std::FILE* f = OpenFile(temp, "wb");
  if (!f) return false;
  // Each later step stands left of "&& ok", so it runs even after a failure; the file must be
  // closed whatever happened before.
  bool ok = std::fwrite(all.data(), 1, all.size(), f) == all.size();
  ok = std::fflush(f) == 0 && ok;
  ok = SyncFileToDisk(f) && ok;
  ok = std::fclose(f) == 0 && ok;
  // The move comes only after a full write, sync and close. If it is refused, the temporary file
  // is removed as well.
  if (ok && MoveFileOver(temp, path_)) return true;
  RemoveFile(temp);
  return false;
}
