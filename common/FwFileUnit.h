#pragma once
// A firmware image chosen at run time from a file. It is read once, checked and identified
// exactly as the embedded image is, and then kept in memory: what is loaded into a sensor is
// what was read when the file was chosen, whatever happens to the file afterwards.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/LogUnit.h"

// Sensor flash is tens of kilobytes; a file beyond this limit is certainly not sensor
// firmware (a wrong file picked), and reading it would only waste time and memory.
constexpr std::int32_t kMaxFwFileSize = 1024 * 1024;

struct sFwFile {
  std::string Path;                // as given (UTF-8)
  std::vector<std::uint8_t> Bytes;  // as read when the file was chosen
  std::uint16_t DevId = 0;
  std::uint16_t Version = 0;
  std::string Sha256;  // lower-case hex digest of Bytes
};

// Reads and identifies a file. False, with a message naming the file and the reason, when it
// is not a regular file (a pipe or a device is refused without being opened: it could block),
// missing or unreadable, empty, larger than kMaxFwFileSize, or its identity tag is absent
// or unparsable.
bool ReadFwFile(const std::string& path, sFwFile& out, std::string& error);

// Makes the file the image in use: sFwImageInfo then describes its bytes, so the run's
// device-type check and the load both take it. caption (the load button's text) is extended
// with the version as for the embedded image and marked as coming from a file. On any refusal
// nothing changes.
bool UseFwFile(const std::string& path, std::string& caption, std::string& error);
// Back to the embedded image, caption extended as at start-up.
bool UseEmbeddedFw(std::string& caption, std::string& error);

// The file in use; null while the embedded image (or any image prepared otherwise) is.
const sFwFile* FwFileInUse();

// A firmware version as people read it: "1.2 (0x0102)".
std::string FwVersionText(std::uint16_t version);
// One line: path, device type, version, size and SHA-256.
std::string DescribeFwFile(const sFwFile& file);

// The image a run loads, as a value: a file's bytes live as long as some run still has them,
// whatever is chosen in the window meanwhile.
struct sRunFirmware {
  const std::uint8_t* Data = nullptr;
  std::int32_t Size = 0;
  std::uint16_t DevId = 0;
  std::uint16_t Version = 0;
  std::shared_ptr<const sFwFile> File;  // the file Data lies in; null: the embedded image
};
// The image in use now: the one sFwImageInfo describes, with its file if it came from one.
sRunFirmware FwImageForRun();
// A file the caller has read (ReadFwFile), as a run's image.
sRunFirmware RunFirmwareOf(std::shared_ptr<const sFwFile> file);

// Taken by a run for its whole length: the window offers no other image meanwhile. Taking it
// writes to the log which file the run loads; with the embedded image it writes nothing.
class CFwImageHold {
public:
  CFwImageHold();
  ~CFwImageHold();
  CFwImageHold(const CFwImageHold&) = delete;
  CFwImageHold& operator=(const CFwImageHold&) = delete;
};
[[nodiscard]] CFwImageHold HoldFwImageForRun(ILogView& log, const sRunFirmware& image);
