#pragma once
// seedflash-cli's help: the options, the report's columns, the exit statuses, which
// config.ini is read.
#include <string>

// The help in the user's language.
std::string CliUsageText(bool russian);
// Which config.ini this copy reads, after the help.
std::string CliConfigPathText(bool russian);
void PrintCliConfigPath(bool russian);
