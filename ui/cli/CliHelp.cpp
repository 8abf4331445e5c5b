/*
 * Builds the command-line help in English or Russian, and a separate text that names the settings
 * file this copy reads. CliUsageText picks one of two builders, and each joins fixed text with the
 * parts that vary: example port names, the report columns and the wording from CliHelpWords. The
 * two builders follow the same order of sections, so a change to an option has to be made in both.
 * Printing is kept to PrintCliConfigPath; the other functions only return strings.
 */
#include "ui/cli/CliHelp.h"

#include "common/GlobalsUnit.h"
#include "common/PlatformUnit.h"
#include "run/RunRecordUnit.h"
#include "ui/cli/ConsoleUnit.h"

namespace {

// The report's columns for the Russian help; the names and values stay the machine's.
const char* const kReportColumnsHelpRussian =
    "  address          адрес датчика\n"
    "  outcome          loaded, skipped, failed или not_run (загрузка); found, errors,\n"
    "                   none или not_run (опрос)\n"
    "  device_type      тип, прочитанный из датчика, 0xNNNN\n"
    "  answered_by      application или bootloader: кто ответил на опознание\n"
    "  answer_address   адрес, по которому он ответил (стандартный, если не свой)\n"
    "  link             настройки линии ответа, например 250000 odd 1\n"
    "  matches_image    опрос: yes или no, тип против образа\n"
    "  seconds          время, затраченное на адрес\n"
    "  reason           слова журнала об ошибке, пропуске, молчании или плохом ответе\n"
    "  load_address     где загрузчик принял образ (стандартный адрес, если датчик\n"
    "                   был найден там)\n"
    "  load_link        настройки линии загрузки\n"
    "  run              load или census\n"
    "  started          местное время начала\n"
    "  port             COM-порт\n"
    "  firmware_type, firmware_version, firmware_size, firmware_sha256\n"
    "                   используемый образ: тип и версия из метки, байты, SHA-256\n"
    "  firmware_file    заданный файл прошивки; пусто для встроенного образа\n";

// The limits and defaults here are plain text, not taken from the parser: addresses 1 to 247,
// tries 1 to 100, a pause of 30 steps, which at 100 ms each is 3 seconds. Changing a range in
// ParseCliArgs or a default in sCliArgs therefore leaves the help as it was until it is edited
// too, in both languages. The exit statuses are likewise repeated by hand and have to agree with
// what the program returns.
std::string UsageTextEnglish() {
  // Three of its pieces go into the text below, each starting on a new line. Stop stands between
  // the report columns and the exit statuses, and TraceNames before the exit status for several
  // buses, so each has to bring its own line end. StopStatus follows a line that ends in a comma:
  // it has to finish that sentence, not start a new one.
  const sCliHelpWords& words = CliHelpWords(false);
  // The first literal is made a std::string because two character pointers cannot be added; from
  // there each + extends a string. Neighbouring literals without a + are joined by the compiler,
  // so every line needs its own \n. Descriptions start after 18 characters; an option too long for
  // that, such as --retry-failed REPORT, stands on a line by itself. The port examples are
  // inserted in the middle of a line, so longer examples make that line wider.
  return std::string("Usage: seedflash-cli [options]\n"
    "Loads the embedded sensor firmware (or --firmware FILE) into the sensors on a serial bus.\n"
    "\n"
    "  --config FILE   read settings from FILE instead of config.ini (see below)\n"
    "                  (read only, never written)\n"
    "  --port NAME     serial port (") + PortNameExamples() + "); replaces COMPORT. Given\n"
    "                  more than once: the same run (or census) on every port at once,\n"
    "                  see \"Several buses\" below\n"
    "  --address N     first (or only) device address, 1..247 (default 1); or a list such\n"
    "                  as 1-5,8,12: a serial run over just those addresses, in ascending order\n"
    "  --to M          serial mode: every address from N up to M (1..247); without it, N alone\n"
    "  --retry-failed REPORT\n"
    "                  a second pass: the addresses whose rows in REPORT (a --report of a\n"
    "                  load run in either form, or the window's saved report) are failed or\n"
    "                  not_run, on REPORT's port or the one --port names. Refused (exit\n"
    "                  status 2): a file that is not such a report, a report with nothing\n"
    "                  to retry, and a report made with other firmware (another SHA-256)\n"
    "                  unless --any-firmware\n"
    "  --any-firmware  with --retry-failed: take a report made with other firmware\n"
    "  --debug         detailed log for this run (LOG_DEBUG=1)\n"
    "  --no-debug      short log for this run (LOG_DEBUG=0)\n"
    "  --pause STEPS   pause before the first address, in 100 ms steps (default 30)\n"
    "  --scan          bus census: identify every address of the range, load nothing\n"
    "                  (exit status 0 when every address answered, 1 otherwise, 3 when\n"
    "                  the port could not be opened or went away)\n"
    "  --tries N       attempts per request, 1..100, for this run (replaces PROTO_TRY_CNT)\n"
    "  --fast          fast mode for this run (FAST_MODE=1): a reply is taken once complete,\n"
    "                  the bootloader is used as soon as it answers (see the README)\n"
    "  --no-fast       the protocol's own timing for this run (FAST_MODE=0)\n"
    "  --report FILE   write a CSV record (RFC 4180, CRLF) of every address of the run or\n"
    "                  census to FILE (columns below)\n"
    "  --report-format FORM\n"
    "                  the report's form: csv (the default) the machine's, for scripts:\n"
    "                  commas, a decimal point, the columns below; excel the window's\n"
    "                  \"Сохранить отчёт…\", for people: a UTF-8 byte-order mark, Russian names\n"
    "                  and words, the locale's list and decimal separators and a last\n"
    "                  column, the pass. --retry-failed takes both\n"
    "  --trace FILE    write every frame sent and received to FILE, with each exchange's\n"
    "                  verdict (ok, timeout, bad checksum, exception N, late reply, ...)\n"
    "                  and a \"# address N\" line where each address's exchanges begin\n"
    "  --firmware FILE load FILE instead of the embedded image; it must be a regular file,\n"
    "                  carry the identity tag (IDSTRING DEVID:... VERSION:...) and be at\n"
    "                  most 1 MiB\n"
    "  --help          this text\n"
    "\n"
    "An option's value never starts with \"--\" (write ./--name for such a file). The\n"
    "report and the trace may not be the firmware file, the config.ini in use or each\n"
    "other, and the report's folder must be writable: all is checked before anything\n"
    "is sent (exit status 2 otherwise). Errors are written in Russian, as the log.\n"
    "\n"
    "Census (--scan): each address is asked over Modbus, then its bootloader at the\n"
    "address itself, then at the standard address. An answer from the standard address\n"
    "while another address is asked is one sensor in its bootloader there, named once\n"
    "in the summary and counted at no address. An address whose answers are garbled\n"
    "(bad checksum, Modbus exception, another address, noise) is listed as\n"
    "\"Отвечает с ошибками\" with what was wrong: look at the wiring there.\n"
    "\n"
    "Report columns:\n" + kReportColumnsHelp + "\n" + words.Stop +
    "Exit status: 0 every address loaded or skipped, 1 an address failed, the firmware\n"
    "file was refused or the report or the trace could not be written, 2 wrong\n"
    "arguments, 3 a port problem: the port could not be opened, or it went away under\n"
    "the run or census (adapter pulled; the addresses after it were not run),\n" + words.StopStatus +
    "With --scan: 0 every address answered, 1 otherwise; 2, 3 and 130 as above.\n"
    "\n"
    "Several buses (--port more than once, each port once): every bus runs at once and\n"
    "alone; a lost or busy port stops only its own bus. The log prints each address's\n"
    "block whole, headed by its port in brackets; the progress shows a line per port.\n"
    "The summary is given per port, then in total. --report writes one file with every\n"
    "port's rows (the port column tells them apart).\n" + words.TraceNames +
    "Exit status: the worst port's, by the same rule as one port's: 3 a port could not\n"
    "be opened or went away, 1 an address failed, 0 otherwise; 2 and 130 as above.\n";
}


// Takes its report columns from kReportColumnsHelpRussian above, while the English text uses the
// shared kReportColumnsHelp. A new or renamed column must therefore be entered here separately.
// The column names and values stay in English inside the Russian text because that is how they
// appear in the report, and a script has to match them exactly.
std::string UsageTextRussian() {
  // The argument has to match the language of this builder: the pieces complete sentences begun in
  // the Russian text, so the English set would switch language halfway through a sentence.
  const sCliHelpWords& words = CliHelpWords(true);
  // Keeps the same 18-character margin as the English text. Count characters, not bytes, when
  // aligning a line: a Cyrillic letter takes two bytes in UTF-8, so an editor or tool that
  // measures bytes shows these lines as longer than they appear on the terminal.
  return std::string("Запуск: seedflash-cli [параметры]\n"
    "Загружает встроенное ПО датчиков (или --firmware ФАЙЛ) в датчики на последовательной шине.\n"
    "\n"
    "  --config ФАЙЛ   брать настройки из ФАЙЛА, а не из config.ini (см. ниже);\n"
    "                  файл только читается\n"
    "  --port ИМЯ      COM-порт (") + PortNameExamples() + "); вместо COMPORT. Если указан\n"
    "                  несколько раз: та же загрузка (или опрос) на всех портах сразу,\n"
    "                  см. \"Несколько линий\" ниже\n"
    "  --address N     первый (или единственный) адрес датчика, 1..247 (по умолчанию 1); или\n"
    "                  список вроде 1-5,8,12: серия только по этим адресам, по возрастанию\n"
    "  --to M          серийный режим: все адреса от N до M (1..247); без него только N\n"
    "  --retry-failed ОТЧЁТ\n"
    "                  повтор: адреса, строки которых в ОТЧЁТЕ (--report загрузки в любом\n"
    "                  виде или «Сохранить отчёт…» окна) - failed или not_run, на порту\n"
    "                  отчёта или на порту из --port. Отклоняются (код выхода 2): файл,\n"
    "                  который не такой отчёт, отчёт, где нечего повторять, и отчёт с\n"
    "                  другой прошивкой (другой SHA-256), если не указан --any-firmware\n"
    "  --any-firmware  с --retry-failed: принять отчёт, сделанный с другой прошивкой\n"
    "  --debug         подробный журнал в этом запуске (LOG_DEBUG=1)\n"
    "  --no-debug      краткий журнал в этом запуске (LOG_DEBUG=0)\n"
    "  --pause ШАГИ    пауза перед первым адресом, шаги по 100 мс (по умолчанию 30)\n"
    "  --scan          опрос шины: опознать каждый адрес диапазона, ничего не загружая\n"
    "                  (код выхода 0, если ответили все адреса, иначе 1; 3, если порт\n"
    "                  не открылся или пропал)\n"
    "  --tries N       попыток на запрос, 1..100, в этом запуске (вместо PROTO_TRY_CNT)\n"
    "  --fast          быстрый режим в этом запуске (FAST_MODE=1): ответ принимается, как\n"
    "                  только он полон, загрузчик используется, как только ответил (см. README)\n"
    "  --no-fast       собственные интервалы протокола в этом запуске (FAST_MODE=0)\n"
    "  --report ФАЙЛ   записать в ФАЙЛ отчёт CSV (RFC 4180, CRLF) по каждому адресу\n"
    "                  загрузки или опроса (столбцы ниже)\n"
    "  --report-format ВИД\n"
    "                  вид отчёта: csv (по умолчанию) машинный, для сценариев: запятые,\n"
    "                  десятичная точка, столбцы ниже; excel как «Сохранить отчёт…» окна,\n"
    "                  для людей: метка UTF-8, русские названия и слова, разделители списка\n"
    "                  и дробной части этого компьютера и последний столбец - проход.\n"
    "                  --retry-failed принимает оба\n"
    "  --trace ФАЙЛ    записать в ФАЙЛ все отправленные и принятые кадры с итогом каждого\n"
    "                  обмена (ok, timeout, bad checksum, exception N, late reply, ...)\n"
    "                  и строкой \"# address N\" там, где начинаются обмены адреса\n"
    "  --firmware ФАЙЛ загрузить ФАЙЛ вместо встроенного образа; это должен быть обычный\n"
    "                  файл с меткой (IDSTRING DEVID:... VERSION:...) не больше 1 МиБ\n"
    "  --help          эта справка\n"
    "\n"
    "Значение параметра не начинается с \"--\" (для такого файла пишите ./--имя).\n"
    "Отчёт и трасса не могут быть файлом прошивки, используемым config.ini или друг\n"
    "другом, а папка отчёта должна быть доступна для записи: всё проверяется до\n"
    "отправки первого кадра (иначе код выхода 2).\n"
    "\n"
    "Опрос (--scan): каждый адрес опрашивается по Modbus, затем его загрузчик по самому\n"
    "адресу, затем по стандартному адресу. Ответ со стандартного адреса на запрос\n"
    "к другому адресу - это один датчик в загрузчике там; он называется в итоге один раз\n"
    "и не засчитывается ни одному адресу. Адрес с искажёнными ответами (неверная\n"
    "контрольная сумма, исключение Modbus, чужой адрес, шум) указывается как\n"
    "\"Отвечает с ошибками\" с описанием ошибки: проверьте там проводку.\n"
    "\n"
    "Столбцы отчёта (машинный формат, значения по-английски):\n" + kReportColumnsHelpRussian + "\n" +
    words.Stop +
    "Код выхода: 0 все адреса загружены или пропущены, 1 адрес не загружен, файл\n"
    "прошивки отклонён или отчёт либо трасса не записаны, 2 неверные параметры,\n"
    "3 беда с портом: порт не открылся или пропал во время загрузки или опроса\n"
    "(адаптер отключён; следующие адреса не обработаны),\n" + words.StopStatus +
    "С --scan: 0 ответили все адреса, иначе 1; 2, 3 и 130 - как выше.\n"
    "\n"
    "Несколько линий (--port несколько раз, каждый порт один раз): все линии работают\n"
    "одновременно и независимо; пропавший или занятый порт останавливает только свою\n"
    "линию. Журнал выводит блок каждого адреса целиком, с портом в квадратных скобках\n"
    "перед ним; ход работы - строка на порт. Сводка - по каждому порту, затем общая.\n"
    "--report пишет один файл со строками всех портов (их различает столбец port).\n" + words.TraceNames +
    "Код выхода - худший из портов, по тому же правилу, что и для одного порта:\n"
    "3 порт не открылся или пропал, 1 адрес не загружен, иначе 0; 2 и 130 - как выше.\n";
}

}  // namespace

// Builds the text anew at each call and keeps nothing between calls. The path of the settings file
// is not part of it; a caller that wants both adds CliConfigPathText or calls PrintCliConfigPath.
// Both builders end with a line end, so that text can follow directly.
std::string CliUsageText(bool russian) { return russian ? UsageTextRussian() : UsageTextEnglish(); }

// Which config.ini this copy reads: beside the program when its folder is writable, otherwise
// the user's settings folder (an installed copy); the folder's name is the platform's.
std::string CliConfigPathText(bool russian) {
  // The settings wording comes first, then the sentence with the path. The brackets around the
  // choice of language are needed because + binds tighter than ?:, which would otherwise draw the
  // joined string into the condition. The path is worked out at the time of the call from the
  // program's folder and the user's settings folder. A file named with --config does not change
  // it, since the function is given nothing but the language.
  return std::string(CliHelpWords(russian).Settings) + (russian ? "Эта копия читает: " : "This copy reads: ") +
         ConfigFilePathFor(ExeDir(), UserConfigDir()) + "\n";
}

// Goes to stdout, as output the user asked for, while the error messages of a run on several ports
// go to stderr. The text is complete before it is written, so it goes out in a single ConsoleWrite
// call.
void PrintCliConfigPath(bool russian) { ConsoleWrite(stdout, CliConfigPathText(russian)); }

