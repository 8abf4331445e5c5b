// seedsim: serves a bus of virtual sensors on a pseudo-terminal until SIGINT or SIGTERM.
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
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
  if (!opt.linkPath.empty()) bus.SetLink(opt.linkPath);
  if (opt.trace) bus.SetTrace([](const std::string& line) { Out(line + "\n"); });
  if (!bus.Start(&error)) {
    std::fprintf(stderr, "seedsim: cannot start the bus: %s\n", error.c_str());
    return 1;
  }
  const std::string port = bus.PortPath();
  Out("seedsim: bus on " + port + "\n");
  // By the link where there is one: a replugged line comes back there.
  std::unique_ptr<seedsim::ParityKeeper> keeper;
  if (opt.anyLine) keeper = std::make_unique<seedsim::ParityKeeper>(opt.linkPath.empty() ? port : opt.linkPath);
  if (!opt.linkPath.empty()) Out("seedsim: link " + opt.linkPath + " -> " + port + "\n");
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
  Out("seedsim: stopped\n");
  return 0;
}
