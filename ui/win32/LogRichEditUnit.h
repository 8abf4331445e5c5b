#pragma once
// The log: a read-only rich-text control where every piece keeps its own colour, size and
// style, appended at the very end whatever the reader has selected, then scrolled down.
#include <cstdint>
#include <string>

#include "WinUiUnit.h"
#include "common/LogExportUnit.h"
#include "common/LogUnit.h"

class TLogRichEdit : public ILogView {
public:
  // False when the rich-text library cannot be loaded.
  bool Create(HWND parent, int id);
  HWND Handle() const { return hwnd_; }

  // In the kind's look (LogLookOf).
  void AppendAtEnd(const std::string& text, eLogKind kind) override;
  // In a look of its own.
  void AppendLook(const std::string& text, const sLogLook& look);
  void Clear();

  // What was appended since the last clear, with its looks: what "Сохранить журнал…" writes.
  const std::vector<sLogPiece>& Pieces() const { return pieces_.Pieces(); }

  // The whole text, paragraphs ended by "\n" (UTF-8).
  std::string Text() const;
  // Attributes of the character at a position of Text() (counted in UTF-16 units).
  struct sCharLook {
    COLORREF Color;
    int Size;  // points
    bool Bold;
  };
  sCharLook LookAt(long position) const;

  // The platform colour a log colour stands for.
  static COLORREF ToColorRef(std::uint32_t color);

private:
  HWND hwnd_ = nullptr;
  CLogPieces pieces_;
};
