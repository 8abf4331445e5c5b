#pragma once
// Address lists ("1-5,8,12" typed, "4, 12–24" shown) and the second pass over the addresses a
// run left failed or not reached: which ones, the log's marker, when the windows offer it, and
// a report read back for the command line.
#include <string>
#include <vector>

#include "common/UiRulesUnit.h"
#include "run/RunRecordUnit.h"

// "1-5,8,12": numbers and ranges separated by commas (blanks allowed), each within range.
// The result is in ascending order without repeats. False with the reason in Russian.
bool ParseAddressList(const std::string& text, sSpinRange range, std::vector<int>& out, std::string& error);

// The addresses as the log shows them: runs of consecutive ones as ranges, "4, 12–24".
std::string AddressListText(const std::vector<int>& addresses);

// The line that opens a second pass: "Повтор для адресов: 4, 12–24".
std::string RetryMarkerText(const std::vector<int>& addresses);

// The addresses of a load run that failed or were not reached, in the run's order.
std::vector<int> AddressesToRetry(const std::vector<sAddressRecord>& records);

// One bus's addresses for a second pass.
struct sPortRetry {
  std::string Port;
  std::vector<int> Addresses;
};
// The same for a run over one or several buses: per port (the record's run's port), the ports
// in the order they first appear, each port's addresses in its run's order. A port with nothing
// to retry is left out.
std::vector<sPortRetry> AddressesToRetryByPort(const std::vector<sAddressRecord>& records);

// Whether a window offers the second pass after this run: an address failed or was not
// reached, and the run got past the port (a port that could not be opened is the load
// button's case again).
bool RetryApplies(const sRunOutcome& out);

// The summary's line after a run that left something to retry, in a window that offers it.
extern const char* const kRetryAvailableText;

// What a second pass must find unchanged: the port, every setting and the image's bytes.
std::string RetryConditionsKey();

// The windows' "Повторить для неудачных": offered after a run that left addresses behind,
// withdrawn by a new run and by any change of port, settings or firmware.
class CRetryOffer {
public:
  // After a load run: the offer of this run, or none.
  void After(const sRunOutcome& out);
  // After the second pass itself: as After, except that a pass whose port could not be opened
  // (the adapter not plugged back in yet) leaves the offer as it was.
  void AfterPass(const sRunOutcome& out);
  // A census or anything else that is not a load run: no offer.
  void Clear();
  // Offered and nothing changed since the run.
  bool Available() const;
  const std::vector<int>& Addresses() const { return addresses_; }
  // Sensors answered on the line in the run (or any pass of it) the offer comes from.
  bool LineHeard() const { return heard_; }

private:
  std::vector<int> addresses_;
  std::string key_;
  bool heard_ = false;
};

// A report of ours read back for a second pass (--retry-failed).
enum class eReportRetry { Ok, NotOurs, NotALoadRun, NothingToRetry };
// An address is retried once per port however often it is listed, and never where a row of its
// port shows it loaded or skipped (reports joined by hand: a later pass settled it).
struct sReportRetry {
  // Each port's failed and not_run addresses, in the report's order; the ports in the order they
  // first appear, a port with nothing to retry left out.
  std::vector<sPortRetry> Ports;
  // Every port the report names, in the order they first appear.
  std::vector<std::string> ReportPorts;
  // For a report of one port: its addresses (every port's, each address once, otherwise) and the
  // first row's port.
  std::vector<int> Addresses;
  std::string Port;
  std::string FwSha256;
  std::string FwFile;
  // A row shows a sensor that answered (loaded, skipped, or a type read): the line worked.
  bool LineHeard = false;
  // The same for one port of the report: the ports a row shows a sensor answering on.
  std::vector<std::string> HeardPorts;
  bool LineHeardOn(const std::string& port) const;
};
// The text of any report this program writes: the machine CSV of --report (also from before the
// checksum columns) or the spreadsheet's of the window and of --report-format excel (Russian
// names and words, any list separator, with or without its byte-order mark, with or without the
// pass column); CRLF or LF.
eReportRetry ReadReportForRetry(const std::string& text, sReportRetry& out);
