#pragma once
// Runs seedflash-cli as a child with its standard output captured (so not a terminal).
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

// A config.ini with the quick timings of the bus fixture (SimBusTest) and the detailed log off.
struct QuickIni {
  std::string comPort;  // COMPORT, when the test needs one
  int modbusEof = 30;
  int writeProgMemTimeout = 1000;
  std::string extra;  // further lines, each ending in "\n"
};

inline std::string QuickIniText(const QuickIni& q = {}) {
  std::string t = "[PROTO_SETTINGS]\n";
  if (!q.comPort.empty()) t += "COMPORT=" + q.comPort + "\n";
  t += "MODBUS_END_OF_FRAME_TIMEOUT=" + std::to_string(q.modbusEof) +
       "\nBOOTLOADER_END_OF_FRAME_TIMEOUT=30\nPROTO_DEFAULT_TIMEOUT=150\nPROTO_WRITE_PROG_MEM_TIMEOUT=" +
       std::to_string(q.writeProgMemTimeout) + "\nPROTO_CALC_FW_CRC_TIMEOUT=400\nLOG_DEBUG=0\nPROTO_TRY_CNT=3\n";
  return t + q.extra;
}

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
