#pragma once
// The log as a file: what a front end keeps of its pieces, as UTF-8 text or as an HTML page
// that keeps each piece's colour, size and style.
#include <cstdint>
#include <string>
#include <vector>

#include "common/LogUnit.h"

struct sLogPiece {
  std::string Text;  // UTF-8, "\n" ends a paragraph
  std::uint32_t Color = clBlack;
  int Size = 8;
  std::uint8_t Style = 0;
};

// Keeps what was appended, neighbours of the same look joined into one piece.
class CLogPieces {
public:
  void Append(const std::string& text, std::uint32_t color, int size, std::uint8_t style);
  void Clear() { pieces_.clear(); }
  const std::vector<sLogPiece>& Pieces() const { return pieces_; }

private:
  std::vector<sLogPiece> pieces_;
};

// The pieces' text as shown, times included.
std::string LogText(const std::vector<sLogPiece>& pieces);
// The saved text log: a UTF-8 byte-order mark (so that Notepad on a Russian system does not read
// it in the ANSI code page), then LogText with every line ended by lineEnd.
std::string LogFileText(const std::vector<sLogPiece>& pieces, const char* lineEnd);
// A whole UTF-8 HTML page; each piece a span with its colour, size and style.
std::string LogHtml(const std::vector<sLogPiece>& pieces);
// True for names ending in .html or .htm, in any case.
bool IsHtmlPath(const std::string& path);
// The name "Сохранить журнал…" writes to, given the name and whether the HTML type was chosen
// in the Save dialog: a page's name ends in .html (a proposed .txt is replaced), a text's as
// typed. The file is a page exactly when the answer IsHtmlPath.
std::string LogSavePath(const std::string& path, bool htmlChosen);
// LogHtml, or LogFileText with the platform's line ends, into path (UTF-8 name); false when the
// file cannot be written.
bool WriteLogFile(const std::string& path, const std::vector<sLogPiece>& pieces, bool html);
