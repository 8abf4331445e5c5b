/*
 * Collects log text in styled pieces and turns them into a plain text file or an HTML page. Append
 * joins text of the same look as it arrives, and the builders walk the pieces in order to make one
 * string in memory. WriteLogFile picks the builder by its html flag and does not look at the path,
 * so the caller settles name and format together through LogSavePath and IsHtmlPath.
 */
#include "common/LogExportUnit.h"

#include <cstdio>

#include "common/PlatformUnit.h"

void CLogPieces::Append(const std::string& text, std::uint32_t color, int size, std::uint8_t style) {
  if (text.empty()) return;
  if (!pieces_.empty()) {
    // Only the last piece is compared, so the order of the text never changes.
    sLogPiece& last = pieces_.back();
    if (last.Color == color && last.Size == size && last.Style == style) {
      last.Text += text;
      return;
    }
  }
  pieces_.push_back(sLogPiece{text, color, size, style});
}

std::string LogText(const std::vector<sLogPiece>& pieces) {
  std::string out;
  for (const sLogPiece& p : pieces) out += p.Text;
  return out;
}

std::string LogFileText(const std::vector<sLogPiece>& pieces, const char* lineEnd) {
  std::string out = "\xEF\xBB\xBF";
  for (const sLogPiece& p : pieces)
    for (char c : p.Text) {
      if (c == '\n')
        out += lineEnd;
      else
        out += c;
    }
  return out;
}

namespace {
// Works byte by byte, which suits UTF-8: the bytes of a multi-byte character are all 0x80 or above
// and match none of these cases.
void AppendEscaped(std::string& out, const std::string& text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c; break;
    }
  }
}

std::string Hex6(std::uint32_t rgb) {
  char buf[8];
  // The mask limits the number to six digits, so "#", the digits and the closing zero fill the
  // eight bytes exactly.
  std::snprintf(buf, sizeof buf, "#%06x", static_cast<unsigned>(rgb & 0xFFFFFFu));
  return buf;
}
}  // namespace

std::string LogHtml(const std::vector<sLogPiece>& pieces) {
  std::string out =
      "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\" />\n<title>seedflash</title>\n</head>\n"
      "<body style=\"background-color:" +
      Hex6(ColorToRgb(0xFF00000Fu)) +
      "\">\n<pre style=\"font-family:Tahoma,sans-serif; white-space:pre-wrap\">";
  for (const sLogPiece& p : pieces) {
    out += "<span style=\"color:" + Hex6(ColorToRgb(p.Color)) + "; font-size:" + std::to_string(p.Size) + "pt";
    if (p.Style & fsBold) out += "; font-weight:700";
    if (p.Style & fsItalic) out += "; font-style:italic";
    // Both decorations go into one property, because a second text-decoration would override the
    // first.
    if (p.Style & (fsUnderline | fsStrikeOut)) {
      out += "; text-decoration:";
      if (p.Style & fsUnderline) out += " underline";
      if (p.Style & fsStrikeOut) out += " line-through";
    }
    out += "\">";
    AppendEscaped(out, p.Text);
    out += "</span>";
  }
  out += "</pre>\n</body>\n</html>\n";
  return out;
}

bool IsHtmlPath(const std::string& path) {
  auto endsWith = [&path](const char* ext) {
    const std::string e = ext;
    if (path.size() < e.size()) return false;
    for (std::size_t i = 0; i < e.size(); ++i) {
      // Only the path's letters are lowered, so ext must be given in lower case.
      char c = path[path.size() - e.size() + i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != e[i]) return false;
    }
    return true;
  };
  return endsWith(".html") || endsWith(".htm");
}

std::string LogSavePath(const std::string& path, bool htmlChosen) {
  if (!htmlChosen || IsHtmlPath(path)) return path;
  const std::size_t slash = path.find_last_of("/\\");
  const std::size_t dot = path.rfind('.');
  // A dot counts only after the last separator and with something behind it, so the one in
  // "a.b/log" starts no extension.
  const bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash) && dot + 1 < path.size();
  std::string ext = hasExt ? path.substr(dot) : std::string();
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // "log.TXT" becomes "log.html", while "run.1" keeps its ending and becomes "run.1.html".
  return (ext == ".txt" ? path.substr(0, dot) : path) + ".html";
}

bool WriteLogFile(const std::string& path, const std::vector<sLogPiece>& pieces, bool html) {
  // In text mode Windows would turn the "\r\n" already placed by LogFileText into "\r\r\n".
  std::FILE* f = OpenFile(path, "wb");
  if (!f) return false;
  const std::string data = html ? LogHtml(pieces) : LogFileText(pieces, NativeLineEnd());
  const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  // fclose stands first so that it runs even after a short write; it can also report a failure of
  // data still buffered.
  return std::fclose(f) == 0 && ok;
}
