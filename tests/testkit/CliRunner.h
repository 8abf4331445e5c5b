#pragma once
// Runs seedflash-cli as a child with its standard output captured (so not a terminal).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

// Starts seedflash-cli with its stdout on a pipe (for a test that signals it while it runs);
// the caller reads and waits.
struct Child {
  pid_t pid = -1;
  int out = -1;
};

inline Child Spawn(const std::vector<std::string>& args) {
  Child c;
  int fds[2];
  if (::pipe(fds) != 0) return c;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv{const_cast<char*>(SEEDFLASH_CLI)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  if (posix_spawn(&c.pid, SEEDFLASH_CLI, &fa, nullptr, argv.data(), environ) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  c.out = fds[0];
  return c;
}

// Reads until text has appeared (or the end); what was read stays in s.
inline bool ReadUntil(int fd, const std::string& text, std::string& s) {
  char buf[256];
  ssize_t n;
  while (s.find(text) == std::string::npos && (n = ::read(fd, buf, sizeof buf)) > 0)
    s.append(buf, static_cast<std::size_t>(n));
  return s.find(text) != std::string::npos;
}

inline std::string ReadAll(int fd, std::string s = {}) {
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return s;
}
