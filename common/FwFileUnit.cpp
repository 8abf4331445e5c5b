#include "common/FwFileUnit.h"

#include <atomic>
#include <cstdio>
#include <memory>

#include "common/GlobalsUnit.h"
#include "common/PlatformUnit.h"
#include "common/Sha256Unit.h"

namespace {
// Changed on the user-interface thread only; a run keeps its own share of the bytes.
std::shared_ptr<const sFwFile> gInUse;
// Runs on several buses take and give back their holds at once.
std::atomic<int> gRunHolds{0};

std::string Quoted(const std::string& path) { return "«" + path + "»"; }

std::string BaseName(const std::string& path) {
  const std::size_t p = path.find_last_of("/\\");
  return p == std::string::npos ? path : path.substr(p + 1);
}

std::string TagError(int code, const std::string& path) {
  switch (code) {
    case kTagNoMarker: return "В файле прошивки " + Quoted(path) + " нет метки \"IDSTRING \".";
    case kTagNoDevId: return "В метке файла прошивки " + Quoted(path) + " нет поля \"DEVID:\".";
    case kTagNoVersion: return "В метке файла прошивки " + Quoted(path) + " нет поля \"VERSION:\".";
    default:
      return "Метка файла прошивки " + Quoted(path) +
             " не читается: поле \"DEVID:\" или \"VERSION:\" не является числом.";
  }
}

// The file counts as in use only while sFwImageInfo points at its bytes: a preparation of
// another image elsewhere (start-up, a test) quietly ends it.
const sFwFile* Current() {
  if (gInUse && gRunHolds == 0 && sFwImageInfo.Data != gInUse->Bytes.data()) gInUse.reset();
  return gInUse.get();
}

const char* const kHeldMessage = "Идет загрузка ПО: прошивку можно сменить после окончания процесса.";
}  // namespace

bool ReadFwFile(const std::string& path, sFwFile& out, std::string& error) {
  error.clear();
  // Opening a pipe or a device to read it may wait for ever: only plain files are read.
  switch (FileKind(path)) {
    case eFileKind::Missing: error = "Файл прошивки " + Quoted(path) + " не найден."; return false;
    case eFileKind::Directory: error = "Файл прошивки " + Quoted(path) + " не удалось открыть: это папка."; return false;
    case eFileKind::Other:
      error = "Файл прошивки " + Quoted(path) +
              " не удалось открыть: это не обычный файл (канал, устройство или сокет), а прошивка читается только из "
              "файла.";
      return false;
    case eFileKind::Regular: break;
  }
  FILE* f = OpenFile(path, "rb");
  if (!f) {
    error = FileExists(path) ? "Файл прошивки " + Quoted(path) + " не удалось открыть."
                             : "Файл прошивки " + Quoted(path) + " не найден.";
    return false;
  }
  // Read one byte past the limit rather than asking for the size: works for any kind of file
  // and never pulls a huge one into memory.
  std::vector<std::uint8_t> bytes;
  std::uint8_t buf[65536];
  bool failed = false;
  while (bytes.size() <= static_cast<std::size_t>(kMaxFwFileSize)) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, f);
    bytes.insert(bytes.end(), buf, buf + n);
    if (n < sizeof buf) {
      failed = std::ferror(f) != 0;
      break;
    }
  }
  std::fclose(f);
  if (failed) {
    error = "Файл прошивки " + Quoted(path) + " не удалось прочитать.";
    return false;
  }
  if (bytes.empty()) {
    error = "Файл прошивки " + Quoted(path) + " пуст.";
    return false;
  }
  if (bytes.size() > static_cast<std::size_t>(kMaxFwFileSize)) {
    error = "Файл прошивки " + Quoted(path) + " больше " + std::to_string(kMaxFwFileSize) +
            " байт: это не прошивка датчика.";
    return false;
  }
  sFwFile file;
  const int tag = ParseFwIdTag(bytes.data(), static_cast<std::int32_t>(bytes.size()), file.DevId, file.Version);
  if (tag != kTagOk) {
    error = TagError(tag, path);
    return false;
  }
  file.Path = path;
  file.Sha256 = Sha256Hex(bytes.data(), bytes.size());
  file.Bytes = std::move(bytes);
  out = std::move(file);
  return true;
}

bool UseFwFile(const std::string& path, std::string& caption, std::string& error) {
  if (gRunHolds > 0) {
    error = kHeldMessage;
    return false;
  }
  auto file = std::make_shared<sFwFile>();
  if (!ReadFwFile(path, *file, error)) return false;
  // The same preparation as the embedded image's, over the bytes now owned here.
  std::string extended = caption;
  if (!PrepareFwImageFrom(file->Bytes.data(), static_cast<std::int32_t>(file->Bytes.size()), extended, nullptr)) {
    error = TagError(kTagBadNumber, path);
    return false;
  }
  caption = extended + "\nиз файла " + BaseName(path);
  gInUse = std::move(file);  // the previous file's bytes are no longer pointed at
  return true;
}

bool UseEmbeddedFw(std::string& caption, std::string& error) {
  if (gRunHolds > 0) {
    error = kHeldMessage;
    return false;
  }
  std::string shown;
  if (!PrepareFwImage(caption, [&](const std::string& m) { shown = m; })) {
    error = shown;
    return false;
  }
  gInUse.reset();
  error.clear();
  return true;
}

const sFwFile* FwFileInUse() { return Current(); }

std::string FwVersionText(std::uint16_t v) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(v));
  return std::to_string(v >> 8) + "." + std::to_string(v & 0xFF) + " (0x" + hex + ")";
}

std::string DescribeFwFile(const sFwFile& file) {
  char type[8];
  std::snprintf(type, sizeof type, "%04X", static_cast<unsigned>(file.DevId));
  return "Файл прошивки " + file.Path + ": тип датчика 0x" + type + ", версия " + FwVersionText(file.Version) + ", " +
         std::to_string(file.Bytes.size()) + " байт, SHA-256 " + file.Sha256;
}

CFwImageHold::CFwImageHold() { ++gRunHolds; }
CFwImageHold::~CFwImageHold() { --gRunHolds; }

sRunFirmware FwImageForRun() {
  sRunFirmware fw;
  fw.Data = sFwImageInfo.Data;
  fw.Size = sFwImageInfo.Size;
  fw.DevId = sFwImageInfo.DevId;
  fw.Version = sFwImageInfo.Version;
  if (Current()) fw.File = gInUse;
  return fw;
}

sRunFirmware RunFirmwareOf(std::shared_ptr<const sFwFile> file) {
  sRunFirmware fw;
  if (!file) return fw;
  fw.Data = file->Bytes.data();
  fw.Size = static_cast<std::int32_t>(file->Bytes.size());
  fw.DevId = file->DevId;
  fw.Version = file->Version;
  fw.File = std::move(file);
  return fw;
}

CFwImageHold HoldFwImageForRun(ILogView& log, const sRunFirmware& image) {
  if (image.File)
    LogStamped(log, DescribeFwFile(*image.File) + "; загружаются байты, прочитанные при выборе файла.", eLogKind::Info);
  return CFwImageHold();
}
