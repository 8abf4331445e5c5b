#pragma once
// The serial upgrade run over an address range, independent of any widget set.
#include <string>
#include <vector>

#include "run/RunRecordUnit.h"
#include "run/RunSessionUnit.h"

int CalcIdProgress(int current, int first, int last, int workerProgress);
int CalcLoadProgress(int current, int first, int last, int workerProgress);

// How a run is started besides its addresses.
struct sRunPass {
  // The line that opens the log, before the start line ("Повтор для адресов: 4, 12–24"); empty:
  // none.
  std::string Marker;
  // The view offers "Повторить для неудачных": the summary says so when a run leaves addresses
  // failed or not reached.
  bool OfferRetry = false;
  // A second pass whose first pass heard sensors answer on this line: silence now says nothing
  // about the adapter or the wiring, so the hint for a silent line is not given.
  bool LineHeard = false;
};

// The whole run. first/last are the address inputs; serial is the "серийно до:" box. A range is
// the list of its addresses.
sRunOutcome RunSerialUpgrade(IRunView& view, int first, int last, bool serial, const sRunTiming& timing,
                             const sRunBus& bus, const sRunPass& pass = {});
// A serial run over the given addresses, in the order given (a typed list, a second pass).
sRunOutcome RunAddressList(IRunView& view, const std::vector<int>& addresses, const sRunTiming& timing,
                           const sRunBus& bus, const sRunPass& pass = {});
