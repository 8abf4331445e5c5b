/*
 * Keeps the wording and kind of each red log line in one switch and turns a row into finished
 * text. Def gives a row as a head, an optional tail and a kind; RedLineTemplate joins head and
 * tail for all rows on first use, and RedText fills the joined pattern while RedHead fills the
 * head alone. LogRed and LogRedPlain then pass text to the log in the row's kind. Values are
 * matched to the "{}" places purely by position, so a change to the order in a row must be made at
 * its callers too.
 */
#include "common/RedLineUnit.h"

#include <array>

// These three are defined here and used again as table rows, so code that names them and code that
// goes through the table show the same words. The extern declarations in the header give them
// external linkage; a const pointer would otherwise be local to this file.
const char* const kPortFailedText = "Не удалось подключиться к COM-порту! Проверь настройки.";
const char* const kPortAccessHint =
    "Нет прав на доступ к COM-порту: пользователь не входит в группу dialout. Исправить: "
    "sudo usermod -aG dialout $USER, затем выйти из системы и войти снова.";
const char* const kNoAnswerHint =
    " Ни один датчик не ответил. Проверьте: подключён ли адаптер и выбран ли его порт; не перепутаны ли линии A "
    "и B; стоит ли терминатор на конце линии; не занят ли порт другой программой.";

namespace {
// One row of the table. The pointers refer to string literals, so a row can be returned by value
// and its text outlives it.
struct sRedDef {
  eLogKind Kind;
  const char* Head;
  // The part that RedHead leaves out; empty unless the row gives a third value.
  const char* Tail = "";
};

// The kinds of all rows but one: InBootloader is Urgent.
constexpr eLogKind F = eLogKind::Failure;
constexpr eLogKind S = eLogKind::SummaryBad;

// The switch has no default, so a compiler can warn about an enumerator without a row. A new line
// needs its enumerator in the header and a row here; it goes before BusTotal, from which kRedLines
// is counted.
sRedDef Def(eRedLine line) {
  switch (line) {
    case eRedLine::VerdictTimeout: return {F, " [Таймаут]"};
    case eRedLine::VerdictFail: return {F, " [ Сбой  ]"};
    case eRedLine::LateFrame:
      // Neighbouring literals without a comma between them are one string, so this whole text is
      // the head.
      return {F, "Пришёл ответ не на этот запрос (запоздавший или от другого устройства), он отброшен. "
                 "Если ответы опаздывают, увеличьте {}."};
    case eRedLine::LateAnswer:
      return {F, "Ответ на предыдущую попытку пришёл позже таймаута. Если ответы опаздывают, увеличьте {}."};
    case eRedLine::AnswerConflict:
      return {F, "На один и тот же запрос пришли два разных ответа: его результат неизвестен."};
    case eRedLine::TwoAnswers: return {F, "На один запрос пришли два ответа с этого адреса: {}."};
    case eRedLine::LineBabbles: return {F, "Линия не замолкает: байты идут без пауз."};
    case eRedLine::PortStopped: return {F, "COM-порт перестал отвечать на запись или чтение."};
    case eRedLine::PortRecovered: return {F, "Сбой записи или чтения COM-порта; порт на месте."};
    case eRedLine::PortReopenFailed: return {F, "Неудалось подключиться к компорту!"};
    case eRedLine::BadParams: return {F, "Некорректные парамерты ф-ции!"};
    case eRedLine::NoPortObject: return {F, "Неудалось создать объект взаимодействия с компортом!"};
    case eRedLine::NoDevice: return {F, "Установить связь с устройством не удалось!"};
    case eRedLine::NoBootloader: return {F, "Установить связь с загрузчиком не удалось!"};
    case eRedLine::IdNotRead: return {F, " Вычитать идентификатор устройства неудалось!"};
    // The values "0" and "128" give "Недопустимый размер страницы: 0 б. (допустимо от 1 до 128)".
    case eRedLine::BadPageSize: return {F, "Недопустимый размер страницы: {} б. (допустимо от 1 до {})"};
    case eRedLine::PageBufferFailed: return {F, "Сбой при выделении памяти под буфер страницы!"};
    case eRedLine::PageNotSaved: return {F, "Не удалось сохранить странцу прошивки!"};
    case eRedLine::ChecksumNotSet: return {F, "Не удалось установить новую контрольную сумму!"};
    case eRedLine::ExitFailed: return {F, "Неудалось выйти из загрузчика"};
    case eRedLine::EnterRefused: return {F, " Датчик отказался перейти в загрузчик: {}."};
    case eRedLine::PortFailed: return {F, kPortFailedText};
    // The second place follows the closing quote directly, so its value brings its own leading
    // space, or is empty when there is nothing to add.
    case eRedLine::PortSettingsRefused: return {F, " COM-порт «{}»{} открылся, но не принял настройки линии (код {})."};
    // The third place stands right before the full stop; its value brings its own ": " or is
    // empty.
    case eRedLine::PortBusy: return {F, " COM-порт «{}»{} занят другой программой{}. Закройте её и повторите."};
    case eRedLine::PortMissing: return {F, " COM-порт «{}»{} не найден: такого порта в системе нет."};
    case eRedLine::PortDenied: return {F, " COM-порт «{}»{}: доступ запрещён."};
    case eRedLine::PortSystemError: return {F, " COM-порт «{}»{} не открылся: системная ошибка {}."};
    case eRedLine::PortAccessHint: return {F, kPortAccessHint};
    case eRedLine::NoAnswerHint: return {F, kNoAnswerHint};
    case eRedLine::PortGone:
      return {F, " COM-порт {} пропал: адаптер отключён или порт занят другой программой. Процесс остановлен."};
    case eRedLine::NotQuiet:
      return {F, " Линия не замолкает: байты идут без пауз (неисправный датчик или адаптер). Найдите и отключите его."};
    case eRedLine::LateReplies:
      return {F, " Ответы приходили позже таймаута: увеличьте таймауты в настройках (PROTO_DEFAULT_TIMEOUT и другие)."};
    case eRedLine::NoConnection: return {F, " Сбой! Нет связи."};
    case eRedLine::StepFailed: return {F, "Сбой на шаге «{}»."};
    case eRedLine::Doubled:
      return {F, " По адресу {} отвечают два датчика: на один запрос пришли два ответа ({}). Оставьте на линии один "
                 "датчик с этим адресом и повторите загрузку."};
    case eRedLine::LoadFailed: return {F, " Процесс загрузки прошивки в устройство завершен с ошибкой."};
    case eRedLine::ChecksumDiffers:
      // The pattern already has "0x", so both checksums are passed as bare digits.
      return {F, " Контрольная сумма ПО датчика № {} (0x{}) не такая, как у другого датчика этого типа с этим же ПО "
                 "(0x{}). Загрузите ПО ещё раз; если расхождение останется, отложите датчик."};
    case eRedLine::WrittenNotChecked: return {F, " ПО записано, но проверить ответ по адресу {} не удалось."};
    case eRedLine::WrittenOtherType: return {F, " ПО записано, но по адресу {} отвечает датчик другого типа."};
    case eRedLine::WrittenAtStdOtherType:
      // The standard address comes first, then the address being loaded. Both are plain text to
      // Fill, so swapped values would go unnoticed and name the wrong sensor.
      return {F, " ПО записано в датчик, ответивший по стандартному адресу {}, но по адресу {} отвечает датчик "
                 "другого типа."};
    case eRedLine::WrittenAtStdSilent:
      return {F, " ПО записано в датчик, ответивший по стандартному адресу {}, но по адресу {} датчик не отвечает."};
    case eRedLine::NotStarted: return {F, " ПО записано, но датчик не запустил его: по адресу {} он не отвечает."};
    case eRedLine::LeftInBootloader:
      return {F, " Датчик № {}, вероятно, остался в загрузчике; повторная загрузка ПО по этому адресу восстановит его."};
    case eRedLine::SummaryFailed: return {S, "  Неудалось загрузить ПО: {}"};
    case eRedLine::SummaryNotReached: return {S, "  Не обработаны: {}"};
    // The only Urgent row, which LogLookOf shows in bold red.
    case eRedLine::InBootloader: return {eLogKind::Urgent, " Датчик в загрузчике! Восстановите его в первую очередь."};
    case eRedLine::CensusStdGarbled: return {F, "Нет ответа; по стандартному адресу {} ответ с ошибками: {}."};
    // The comma makes the last literal a tail: RedText includes the advice, RedHead stops after
    // "(получено: {}).". Only this row and CensusTwoSensors have one, and neither tail has a place
    // to fill.
    case eRedLine::CensusErrors: return {F, "Отвечает с ошибками: {} (получено: {}).", " Проверьте линию и разъёмы."};
    case eRedLine::CensusTwoSensors:
      return {F, "По адресу {} отвечают два датчика: на один запрос пришли два ответа ({}).",
              " Оставьте на линии один датчик с этим адресом."};
    case eRedLine::CensusStdBootloader:
      return {F, " По стандартному адресу {} отвечает загрузчик: {}. Это датчик в загрузчике, его собственный адрес "
                 "неизвестен."};
    case eRedLine::CensusFoundInBootloader: return {F, " Тип {}, {}. Ответил загрузчик по {} адресу {}, {}."};
    case eRedLine::CensusSummaryInBoot: return {S, "  В загрузчике: {}"};
    case eRedLine::CensusSummaryErrors: return {S, "  Отвечает с ошибками: {}"};
    case eRedLine::CensusSummaryDoubled: return {S, "  Два датчика на адресе: {}"};
    case eRedLine::CensusSummaryStdBootloader: return {S, "  По стандартному адресу {} отвечает загрузчик: {}"};
    case eRedLine::TraceNotCreated: return {F, "Не удалось создать файл трассы обмена: {}"};
    case eRedLine::TraceNotWritten: return {F, "Не удалось записать трассу обмена в файл: {}"};
    case eRedLine::BusLoadSummary:
      // The last two places touch: the final count, then a note that brings its own "; " or is
      // empty. "COM3", "3", "1", "0", "2" and "" end in "не обработано 2".
      return {S, "  {}: загружено {}, не требуется {}, не удалось {}, не обработано {}{}"};
    case eRedLine::BusCensusSummary: return {S, "  {}: найдено {}, подходят {}, с ошибками {}, нет ответа {}{}"};
    case eRedLine::BusTotal: return {S, "  Всего: загружено {}, не требуется {}, не удалось {}, не обработано {}"};
  }
  // Reached only for a value outside the enum: an empty line of the failure kind.
  return {F, ""};
}

// Copies the pattern piece by piece, putting the next value at each "{}". Only the pattern is
// searched, so a "{}" inside a value, such as a file name, is copied as it is.
std::string Fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string out;
  auto value = values.begin();
  for (std::size_t at = 0;;) {
    const std::size_t hole = pattern.find("{}", at);
    if (hole == std::string_view::npos) {
      out += pattern.substr(at);
      return out;
    }
    out += pattern.substr(at, hole - at);
    // With too few values the remaining places come out empty; surplus values are ignored.
    if (value != values.end()) out += *value++;
    // Steps over the two characters of "{}". If they end the pattern, at equals its size, which
    // substr accepts and answers with an empty piece.
    at = hole + 2;
  }
}
}  // namespace

// The returned view points into a static array, so it stays valid after the call. The language
// runs the initialiser once even if several threads arrive together.
std::string_view RedLineTemplate(eRedLine line) {
  // Head and tail joined once.
  static const std::array<std::string, kRedLines> joined = [] {
    std::array<std::string, kRedLines> all;
    for (int i = 0; i < kRedLines; ++i) {
      const sRedDef d = Def(static_cast<eRedLine>(i));
      // The enumerator's number is the index, which relies on the enum running from 0 without
      // gaps.
      all[static_cast<std::size_t>(i)] = std::string(d.Head) + d.Tail;
    }
    return all;
  }();
  // There is no range check, so line must be one of the enumerators.
  return joined[static_cast<std::size_t>(line)];
}

eLogKind RedLineKind(eRedLine line) { return Def(line).Kind; }

std::string RedText(eRedLine line, std::initializer_list<std::string_view> values) {
  return Fill(RedLineTemplate(line), values);
}

// Reads the row directly, since the joined text no longer shows where the head ends. Values beyond
// the places in the head are ignored.
std::string RedHead(eRedLine line, std::initializer_list<std::string_view> values) {
  return Fill(Def(line).Head, values);
}

// tail goes in before the line end that LogStamped adds, so "\n" leaves an empty line after the
// message. It must not be null, as it is appended to a string.
void LogRed(ILogView& view, eRedLine line, std::initializer_list<std::string_view> values, const char* tail) {
  LogStamped(view, RedText(line, values) + tail, RedLineKind(line));
}

// line serves only to choose the kind; text goes out unchanged, so the caller supplies any time
// and line end.
void LogRedPlain(ILogView& view, eRedLine line, const std::string& text) { LogPlain(view, text, RedLineKind(line)); }
