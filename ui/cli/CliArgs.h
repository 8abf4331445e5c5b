#pragma once
// seedflash-cli's command line read into its options. Apart from main so that it can be tried
// on its own: nothing here touches the disk, a port or the terminal.
#include <string>
#include <vector>

#include "run/RunRecordUnit.h"

struct sCliArgs {
  std::string Config, Port, Firmware;
  std::vector<std::string> Ports;  // every --port, in order
  bool HavePort = false, HaveTo = false, HaveFirmware = false;
  int First = 1, To = 0, Pause = 30, Debug = -1, Fast = -1;
  bool Scan = false, HaveAddress = false, AnyFirmware = false;
  int Tries = 0;
  std::string Report, Trace, RetryReport;
  // --report-format: the machine's CSV (csv) or the spreadsheet's of the user's locale (excel).
  eReportForm ReportForm = eReportForm::Machine;
  bool HaveReportForm = false;
  std::vector<int> List;  // --address as a list
};

enum class eCliArgs { Run, Help, Wrong };
// args as the program got them, its name first. --help ends the reading where it stands;
// Wrong leaves the message (Russian, for Usage) in error.
eCliArgs ParseCliArgs(const std::vector<std::string>& args, sCliArgs& out, std::string& error);

// "OLD=NEW" of --port with --retry-failed: the report's port OLD is run on NEW. False when the
// value is a plain port name.
bool SplitPortMove(const std::string& value, std::string& from, std::string& to);

// The options that may not go together; false with the message. A port named twice is the
// caller's to find: telling two names of one device apart needs the disk.
bool CliArgsCombine(const sCliArgs& a, std::string& error);
