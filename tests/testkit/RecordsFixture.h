#pragma once
// What the records tests share: the run fixture with the detailed log off and the example bus,
// CSV rows without the machine's seconds, and a trace file read back as frames.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/SeedSim.h"
#include "testkit/RunFixture.h"
#include "testkit/TextFiles.h"

namespace records {

using testkit::ParseTrace;
using testkit::ReadFile;
using testkit::Split;
using testkit::TempPath;
using testkit::TraceLine;


// CSV rows up to load_link, without the seconds column, which depends on the machine (as do
// the run's columns after load_link: see RunColumns).
inline std::vector<std::string> RowsWithoutSeconds(const std::string& csv) {
  std::vector<std::string> rows;
  for (auto line : Split(csv, '\n')) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    auto cells = Split(line, ',');
    if (cells.size() > 11) cells.resize(11);
    if (cells.size() > 7) cells.erase(cells.begin() + 7);
    std::string joined;
    for (std::size_t i = 0; i < cells.size(); ++i) joined += (i ? "," : "") + cells[i];
    rows.push_back(joined);
  }
  return rows;
}

class Records : public RunFixture {
protected:
  void SetUp() override {
    RunFixture::SetUp();
    sProtoSettings.LogDebug = false;
  }
  std::vector<std::string> Bodies() const { return view_.log.bodies(); }
  // A line of the log, whatever empty lines follow it.
  bool Logged(const std::string& body) const {
    for (auto b : Bodies()) {
      while (!b.empty() && b.back() == '\n') b.pop_back();
      if (b == body) return true;
    }
    return false;
  }
  // Address 1 takes the image, 2 is another type, nobody at 3.
  static std::vector<seedsim::SensorConfig> ExampleBus() { return {Sensor(1, 0x0600), Sensor(2, 0x0700)}; }
};



// Every frame of the trace is one the bus saw, in order, under the link settings it crossed at.
inline void ExpectWhatTheBusSaw(const std::string& text, const seedsim::Bus& bus) {
  const auto lines = ParseTrace(text);
  std::vector<std::vector<std::uint8_t>> sent, received;
  std::vector<std::string> linkOfSent;
  std::string link;
  for (const auto& l : lines) {
    if (!l.link.empty()) link = l.link;
    if (l.sent) {
      sent.push_back(l.bytes);
      linkOfSent.push_back(link);
    } else {
      received.push_back(l.bytes);
    }
  }
  std::vector<std::vector<std::uint8_t>> busIn, busOut;
  std::vector<std::string> busLink;
  for (const auto& f : bus.Frames()) {
    if (f.toSensor) {
      busIn.push_back(f.bytes);
      busLink.push_back(std::to_string(f.line.baud) + (f.line.parity == 1 ? " odd " : " ? ") +
                        (f.line.stopBits == 0 ? "1" : "2"));
    } else {
      busOut.push_back(f.bytes);
    }
  }
  EXPECT_EQ(sent, busIn);
  EXPECT_EQ(received, busOut);
  EXPECT_EQ(linkOfSent, busLink);
}

}  // namespace records
