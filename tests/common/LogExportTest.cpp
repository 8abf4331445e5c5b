/*
 * Tests how a log is collected, turned into a page or plain text and saved. CLogPieces gathers
 * texts with their colour, size and style; LogHtml and LogFileText turn the pieces into the
 * contents of a file, and WriteLogFile puts one or the other on disk. LogSavePath and IsHtmlPath
 * settle the name that goes with the chosen type. Most tests share the log built by SampleLog, so
 * a change there alters several expected texts.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/LogExportUnit.h"
#include "common/PlatformUnit.h"
#include "testkit/FwFiles.h"

namespace {

// Reads in binary mode, so that line ends and the byte order mark arrive as stored. A file that
// does not open gives an empty string.
std::string ReadAll(const std::string& path) {
  std::string s;
  if (std::FILE* f = OpenFile(path, "rb")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
  }
  return s;
}

// Six appends that leave four pieces: the empty red one is dropped, and the black texts on either
// side of it share a look and join into "Датчик № 2\n12:00:01".
CLogPieces SampleLog() {
  CLogPieces log;
  log.Append("---------- Начало процесса ----------\n", clBlack, 10, fsBold);
  log.Append("Датчик № 2\n", clBlack, 8, 0);
  log.Append("", clRed, 8, 0);  // nothing to keep
  log.Append("12:00:01", clBlack, 8, 0);
  log.Append("  Другой тип <A&B> \"x\".\n", clGreen, 8, 0);
  log.Append("grey\n", clBtnShadow, 8, fsItalic | fsUnderline);
  return log;
}

TEST(LogExport, PiecesJoinNeighboursOfTheSameLook) {
  const CLogPieces log = SampleLog();
  ASSERT_EQ(log.Pieces().size(), 4u);
  EXPECT_EQ(log.Pieces()[1].Text, "Датчик № 2\n12:00:01");
  EXPECT_EQ(log.Pieces()[2].Color, clGreen);
  EXPECT_EQ(LogText(log.Pieces()),
            "---------- Начало процесса ----------\nДатчик № 2\n12:00:01  Другой тип <A&B> \"x\".\ngrey\n");
  // A copy is cleared because log is const.
  CLogPieces cleared = log;
  cleared.Clear();
  EXPECT_TRUE(cleared.Pieces().empty());
}

TEST(LogExport, HtmlKeepsColoursSizesAndStylesAndEscapes) {
  const std::string page = LogHtml(SampleLog().Pieces());
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(page.find("<meta charset=\"utf-8\" />"), std::string::npos);
  // Plain pieces carry only colour and size; weight, slant and underline appear only when set.
  // Line feeds stay as they are inside the span.
  const char* wanted[] = {
      "<span style=\"color:#000000; font-size:10pt; font-weight:700\">---------- Начало процесса ----------\n</span>",
      "<span style=\"color:#000000; font-size:8pt\">Датчик № 2\n12:00:01</span>",
      "<span style=\"color:#008000; font-size:8pt\">  Другой тип &lt;A&amp;B&gt; &quot;x&quot;.\n</span>",
      "<span style=\"color:#a0a0a0; font-size:8pt; font-style:italic; text-decoration: underline\">grey\n</span>",
  };
  for (const char* w : wanted) EXPECT_NE(page.find(w), std::string::npos) << w << "\n" << page;
  EXPECT_EQ(page.find("<A&B>"), std::string::npos);
  EXPECT_EQ(LogHtml({}).find("<span"), std::string::npos);
}

TEST(LogExport, HtmlPathsByTheirEnding) {
  // Case does not matter, the dot is required and only the last ending counts, so "html" and
  // "log.html.txt" are not pages.
  struct Case {
    const char* path;
    bool html;
  } cases[] = {{"log.html", true}, {"C:\\Журнал.HTM", true}, {"a.Html", true}, {"log.txt", false},
               {"html", false},    {"log.html.txt", false}, {"", false}};
  for (const Case& c : cases) EXPECT_EQ(IsHtmlPath(c.path), c.html) << c.path;
}

// The type chosen in the Save dialog names the file: a page never goes into a .txt name.
TEST(LogExport, SavePathFollowsTheChosenType) {
  // For a page, .txt in any case is replaced, .htm is kept, and another ending such as .csv stays
  // with .html added after it. The dot in the folder v1.2 is not taken for an ending. For text the
  // path is left alone.
  struct Case {
    const char* path;
    bool htmlChosen;
    const char* saved;
  } cases[] = {
      {"C:\\журнал\\seedflash-log-20261217.txt", true, "C:\\журнал\\seedflash-log-20261217.html"},
      {"/home/t/log.TXT", true, "/home/t/log.html"},
      {"/home/t/log", true, "/home/t/log.html"},
      {"/home/t/v1.2/log", true, "/home/t/v1.2/log.html"},
      {"/home/t/log.htm", true, "/home/t/log.htm"},
      {"/home/t/log.csv", true, "/home/t/log.csv.html"},
      {"/home/t/log.txt", false, "/home/t/log.txt"},
      {"/home/t/log.html", false, "/home/t/log.html"},  // the name asks for a page
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LogSavePath(c.path, c.htmlChosen), c.saved) << c.path;
    EXPECT_EQ(IsHtmlPath(LogSavePath(c.path, c.htmlChosen)), c.htmlChosen || IsHtmlPath(c.path)) << c.path;
  }
}

// Notepad on a Russian system reads a file without the mark in its ANSI code page, and an
// older one shows a file of bare LF as one line.
TEST(LogExport, TheSavedTextHasAByteOrderMarkAndTheLineEndsAsked) {
  const CLogPieces log = SampleLog();
  // The third line is made of two pieces of different colour, so line ends must come from the text
  // and not from the borders between pieces.
  const std::string body[] = {"---------- Начало процесса ----------", "Датчик № 2", "12:00:01  Другой тип <A&B> \"x\".",
                              "grey"};
  for (const char* end : {"\r\n", "\n"}) {
    std::string want = "\xEF\xBB\xBF";
    for (const std::string& line : body) want += line + end;
    EXPECT_EQ(LogFileText(log.Pieces(), end), want) << (end[0] == '\r' ? "CRLF" : "LF");
  }
  // Even an empty log gets the mark.
  EXPECT_EQ(LogFileText({}, "\r\n"), "\xEF\xBB\xBF");
  // A piece that ends mid-line joins the next one's text on the same line.
  CLogPieces split;
  split.Append("12:00:01", clBlack, 8, 0);
  split.Append(" x\n\n", clRed, 8, 0);
  // The literal is split after the mark because a hexadecimal escape takes in all hexadecimal
  // digits that follow, and would swallow the 12.
  EXPECT_EQ(LogFileText(split.Pieces(), "\r\n"), "\xEF\xBB\xBF" "12:00:01 x\r\n\r\n");
}

TEST(LogExport, WritesTextOrHtmlAndFailsWhereItCannot) {
  TempFwDir dir;
  const CLogPieces log = SampleLog();
  // Cyrillic names, so writing, reading back and removing are tried with a path outside ASCII.
  const std::string txt = dir.Path("журнал.txt"), html = dir.Path("журнал.html");
  ASSERT_TRUE(WriteLogFile(txt, log.Pieces(), false));
  EXPECT_EQ(ReadAll(txt), LogFileText(log.Pieces(), NativeLineEnd()));
  // The platform's line ends: CRLF on Windows, LF elsewhere; the mark first either way.
  const std::string saved = ReadAll(txt);
  EXPECT_EQ(saved.rfind("\xEF\xBB\xBF---------- Начало процесса ----------" + std::string(NativeLineEnd()) + "Датчик", 0),
            0u)
      << saved;
  ASSERT_TRUE(WriteLogFile(html, log.Pieces(), true));
  EXPECT_EQ(ReadAll(html), LogHtml(log.Pieces()));
  // The folder does not exist; the call must report failure rather than create it.
  EXPECT_FALSE(WriteLogFile(dir.Path("missing/log.txt"), log.Pieces(), false));
  RemoveFile(txt);
  RemoveFile(html);
}

}  // namespace
