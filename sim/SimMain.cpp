// seedsim: serves a bus of virtual sensors on a pseudo-terminal until SIGINT or SIGTERM.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sim/ParityKeeper.h"
#include "sim/SeedSim.h"
#include "sim/SimOptions.h"

namespace {

void Out(const std::string& s) {
  std::fputs(s.c_str(), stdout);
  std::fflush(stdout);
}

// The link still names our port: it is ours to remove.
bool LinkIsOurs(const std::string& link, const std::string& target) {
  char buf[4096];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n < 0) return false;
  buf[n] = '\0';
  return target == buf;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  seedsim::Options opt;
  std::string error;
  if (!seedsim::ParseArgs(args, &opt, &error)) {
    std::fprintf(stderr, "seedsim: %s\n(seedsim --help tells the options)\n", error.c_str());
    return 2;
  }
  if (opt.help) {
    Out(seedsim::UsageText());
    return 0;
  }
  if (!opt.linkPath.empty()) {
    struct stat st;
    if (::lstat(opt.linkPath.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
      std::fprintf(stderr, "seedsim: %s exists and is not a symlink; not replacing it\n",
                   opt.linkPath.c_str());
      return 2;
    }
  }

  // A reader of our output that goes away must not take the bus down with it.
  signal(SIGPIPE, SIG_IGN);
  // The bus thread inherits this mask, so the signals reach only sigwait below.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  seedsim::Bus bus;
  std::vector<seedsim::SensorConfig> sensors =
      opt.sensors.empty() ? seedsim::DefaultBus() : opt.sensors;
  for (auto& c : sensors) c.anyLine = c.anyLine || opt.anyLine;
  for (const auto& c : sensors) bus.AddSensor(c);
  bus.SetLine(opt.line);
  if (opt.trace) bus.SetTrace([](const std::string& line) { Out(line + "\n"); });
  if (!bus.Start(&error)) {
    std::fprintf(stderr, "seedsim: cannot open a pseudo-terminal: %s\n", error.c_str());
    return 1;
  }
  const std::string port = bus.PortPath();
  Out("seedsim: bus on " + port + "\n");
  std::unique_ptr<seedsim::ParityKeeper> keeper;
  if (opt.anyLine) keeper = std::make_unique<seedsim::ParityKeeper>(port);

  bool linked = false;
  if (!opt.linkPath.empty()) {
    struct stat st;
    if (::lstat(opt.linkPath.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      ::unlink(opt.linkPath.c_str());
    if (::symlink(port.c_str(), opt.linkPath.c_str()) != 0) {
      std::fprintf(stderr, "seedsim: cannot link %s -> %s: %s\n", opt.linkPath.c_str(),
                   port.c_str(), std::strerror(errno));
      bus.Stop();
      return 1;
    }
    linked = true;
    Out("seedsim: link " + opt.linkPath + " -> " + port + "\n");
  }
  for (const auto& c : sensors) Out("seedsim: " + seedsim::Describe(c) + "\n");

  for (;;) {
    int sig = 0;
    if (sigwait(&sigs, &sig) != 0) continue;
    if (sig == SIGUSR1) {
      Out(bus.ReportText());
      continue;
    }
    break;
  }
  keeper.reset();
  bus.Stop();
  if (opt.reportOnExit) Out(bus.ReportText());
  if (linked && LinkIsOurs(opt.linkPath, port)) ::unlink(opt.linkPath.c_str());
  Out("seedsim: stopped\n");
  return 0;
}
