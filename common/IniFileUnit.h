#pragma once
// Initialization-file reader and writer that behaves like the profile-string functions:
// sections and keys match without regard to case, a write changes one line in place or adds one,
// and every other byte of the file stays as it was. A file in UTF-16 (little- or big-endian,
// with its byte-order mark, as Notepad saves "Юникод") is read as such and written back in
// UTF-16; any other file is taken as 8-bit text (UTF-8, with or without its mark).
#include <string>
#include <vector>

class CIniFile {
public:
  explicit CIniFile(std::string path);

  // Reads the file now; a missing or unreadable file reads as empty.
  void Reload();
  // Takes these bytes as the file's content, as Reload would have read them.
  void LoadBytes(const std::string& bytes);
  // The file's content as UpdateFile writes it.
  std::string Bytes() const;
  const std::string& Path() const { return path_; }

  bool HasKey(const std::string& section, const std::string& key) const;
  std::string ReadString(const std::string& section, const std::string& key, const std::string& def) const;
  int ReadInteger(const std::string& section, const std::string& key, int def) const;
  bool ReadBool(const std::string& section, const std::string& key, bool def) const;

  // Writes through to disk at once. Answers false when the file could not be written.
  bool WriteString(const std::string& section, const std::string& key, const std::string& value);
  bool WriteInteger(const std::string& section, const std::string& key, int value);
  bool WriteBool(const std::string& section, const std::string& key, bool value);

  // Changes the copy in memory only; UpdateFile then writes every change in one go.
  void SetString(const std::string& section, const std::string& key, const std::string& value);
  // Replaces the file as a whole: written to a temporary file beside it, synced, then put in
  // its place. On failure the file stays as it was and the answer is false.
  bool UpdateFile() const;

private:
  enum class eEncoding { Bytes, Utf16Le, Utf16Be };
  struct sLine {
    std::string Text;  // without its line end; UTF-8 when the file is UTF-16
    std::string Eol;   // its own line end: "\n", "\r\n", "\r\r\n" ..., or "" for a last line without one
    std::string Raw;   // a UTF-16 file's line as read, end included; empty once the line changed
  };
  void ChangeLine(sLine& line, std::string text);
  void ReadUtf16(const std::string& bytes);
  // The line end a line inserted before index i takes.
  std::string EolBefore(std::size_t i) const;
  std::string path_;
  std::string bom_;  // the byte-order mark the file starts with, kept as it was
  eEncoding encoding_ = eEncoding::Bytes;
  std::vector<sLine> lines_;
};

// The integer conversion of the settings file and the firmware tag: optional blanks, optional
// sign, decimal digits, or hexadecimal digits after "$", "0x", "0X", "x" or "X"; the digits
// must run to the end. Out-of-range values fail.
bool TryStrToInt(const std::string& text, int& out);
