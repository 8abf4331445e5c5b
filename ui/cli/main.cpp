// seedflash-cli: the upgrade run from a terminal, with the same log as the window.
#include "ui/cli/CliArgs.h"
#include "ui/cli/CliHelp.h"
#include "ui/cli/CliRun.h"
#include "ui/cli/ConsoleUnit.h"

int main(int argc, char** argv) {
  // Before any text, the help and the firmware file's lines included: they may be Russian.
  const sConsole console = PrepareConsole();
  const bool russian = UserLanguageRussian();
  sCliArgs args;
  std::string error;
  switch (ParseCliArgs(ProgramArgs(argc, argv), args, error)) {
    case eCliArgs::Help:
      ConsoleWrite(stdout, CliUsageText(russian));
      PrintCliConfigPath(russian);
      return 0;
    case eCliArgs::Wrong: return CliUsage(error);
    case eCliArgs::Run: break;
  }
  return RunCli(args, console, russian);
}
