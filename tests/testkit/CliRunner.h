#pragma once
// Runs seedflash-cli as a child with its standard output captured (so not a terminal).
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

struct CliResult {
  int exitCode = -1;
  std::string out, err;
};

// Standard error goes to errPath when one is given (and is read back into err), else nowhere.
inline CliResult RunCli(const std::string& args, const std::string& errPath = {}) {
  CliResult r;
  const std::string cmd =
      std::string(SEEDFLASH_CLI) + " " + args + " 2>" + (errPath.empty() ? std::string("/dev/null") : errPath);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  const int status = ::pclose(p);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (!errPath.empty()) {
    std::stringstream err;
    err << std::ifstream(errPath).rdbuf();
    r.err = err.str();
  }
  return r;
}
