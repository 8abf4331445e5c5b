#pragma once
// seedflash-cli with several --port: the same range on every bus at once, one log of whole
// address blocks headed by their port, progress per port, one report, a trace per port
// (BusExitStatus and TracePathForPort are the core's, run/BusSetUnit.h).
#include <atomic>
#include <string>
#include <vector>

#include "run/BusSetUnit.h"
#include "run/CensusUnit.h"
#include "run/RunRecordUnit.h"
#include "run/UpgradeRunUnit.h"

struct sBusesRun {
  std::vector<std::string> Ports;
  const IProtoSettings* Settings = nullptr;  // every bus's, read only
  sRunFirmware Firmware;
  std::string ChecksumBook;  // where the checksums images gave are kept
  int First = 1, Last = 1;
  bool Serial = false, Scan = false;
  std::vector<int> List;  // a typed list of addresses, run instead of First..Last
  // A second pass: each port's own addresses and pass, beside Ports; empty: List or the range on
  // every port.
  std::vector<std::vector<int>> PortLists;
  std::vector<sRunPass> PortPasses;
  int Tries = 0;
  sRunTiming Timing;
  std::string Report, Trace;  // Trace: the name each port's own file is made from
  eReportForm ReportForm = eReportForm::Machine;
  bool Color = false, Bar = false;
};

// Runs every port and returns the exit status: the worst port's BusExitStatus, at least 1 when
// the report or a trace could not be written; the caller makes it 130 after Ctrl-C. interrupts: Ctrl-C's count; the first asks every bus to
// stop after its address in progress.
int RunBuses(const sBusesRun& run, std::atomic<int>& interrupts);

// For a stop at once: whether buses run, every bus's records so far, and their traces to disk.
bool BusesRunning();
std::vector<sAddressRecord> BusesSnapshot();
void FlushBusTraces();
