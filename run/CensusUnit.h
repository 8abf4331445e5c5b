#pragma once
// The bus census: who answers at each address of a range, without loading anything.
#include <vector>

#include "run/RunRecordUnit.h"
#include "run/RunSessionUnit.h"

struct sCensusOutcome {
  bool PortFailed = false;
  bool PortLost = false;  // the port went away under the census: it stopped there
  bool Cancelled = false;
  // Found: answered at its own address; Errors: something answered there, garbled or wrong.
  int Found = 0, Matching = 0, OtherType = 0, InBootloader = 0, Errors = 0, Silent = 0;
  int Doubled = 0;  // two sensors answer at the address
  // A bootloader answered at the standard address while another address was asked: one sensor
  // there, whichever address it has, counted once and at no address of the range.
  bool StdBootloader = false;
  sAddressRecord StdBootloaderAnswer;
  double Seconds = 0.0;
  // One record per address, found, errors or none; not_run for those a cancel left out.
  std::vector<sAddressRecord> Records;
  bool AllAnswered() const { return !PortFailed && !PortLost && !Cancelled && Silent == 0 && Errors == 0 && Doubled == 0; }
};

// Identifies every address from first to last (first alone when last is below it) through the
// same view as a load run: progress, cancel button, log. tries > 0 replaces the settings'
// ProtoTryCnt for this census only.
sCensusOutcome RunBusCensus(IRunView& view, int first, int last, int tries, const sRunTiming& timing,
                            const sRunBus& bus);
