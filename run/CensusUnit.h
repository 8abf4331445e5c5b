#pragma once
// The bus census: who answers at each address of a range, without loading anything.
#include <vector>

#include "run/RunRecordUnit.h"
#include "run/UpgradeRunUnit.h"

struct sCensusOutcome {
  bool PortFailed = false;
  bool Cancelled = false;
  int Found = 0, Matching = 0, OtherType = 0, InBootloader = 0, Silent = 0;
  double Seconds = 0.0;
  // One record per address, found or none; not_run for those a cancel left out.
  std::vector<sAddressRecord> Records;
  bool AllAnswered() const { return !PortFailed && !Cancelled && Silent == 0; }
};

// Identifies every address from first to last (first alone when last is below it) through the
// same view as a load run: progress, cancel button, log. tries > 0 replaces ProtoTryCnt for
// this census only.
sCensusOutcome RunBusCensus(IUpgradeView& view, int first, int last, int tries = 0, const sRunTiming& timing = {});
