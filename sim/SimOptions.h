#pragma once
// Command line of the seedsim executable.
#include <string>
#include <vector>

#include "sim/SeedSim.h"

namespace seedsim {

struct Options {
  std::string linkPath;      // --link PATH: symlink to the slave, empty for none
  bool trace = false;        // --trace
  bool reportOnExit = true;  // the report is printed on exit; --report-on-exit says so
  bool help = false;         // --help
  bool anyLine = false;      // --any-line: every sensor hears every link setting
  std::vector<SensorConfig> sensors;  // empty: DefaultBus()
  LineEffects line;          // --line EFFECT, repeatable
};

// A --sensor DESC, e.g. "addr=3,type=0x0600,baud=19200,fault=delay:300". Unset bootloader
// link settings follow the application's.
bool ParseSensorDesc(const std::string& desc, SensorConfig* out, std::string* error);
// One --line EFFECT, e.g. "echo", "lead:0x00:7", "late:250", "chunk:16:16", "vanish:20",
// "replug:5".
bool ParseLineEffect(const std::string& text, LineEffects* line, std::string* error);
// Arguments without the program name. False with a message on a bad argument.
bool ParseArgs(const std::vector<std::string>& args, Options* out, std::string* error);
// A one-line description of a sensor's configuration.
std::string Describe(const SensorConfig& c);
std::string UsageText();

}  // namespace seedsim
