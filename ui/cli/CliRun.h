#pragma once
// seedflash-cli's runner: what the options ask for, from the settings and the image to the
// run, its report and trace, and the exit status.
#include <string>

#include "ui/cli/CliArgs.h"
#include "ui/cli/ConsoleUnit.h"

// Writes the argument error and the pointer to --help; 2, the status of wrong arguments.
int CliUsage(const std::string& error);

// Everything after the options were read: their cross-checks, the settings (config.ini and the
// options on top, the run's own), the image, the outputs' checks, the second pass's report,
// the run on one bus or several, Ctrl-C. Answers the exit status.
int RunCli(const sCliArgs& args, const sConsole& console, bool russian);
