#pragma once
// Where a sensor is looked for, in order: its own address and the standard one, the given
// link settings and the standard ones. Identification, the load's link check and the address
// check all walk these lists.
#include <cstddef>
#include <cstdint>
#include <vector>
#include "common/GlobalsUnit.h"

// An address and the link settings to reach it with; after a job, where a device answered.
struct sAnswerRoute {
  std::uint8_t Address = 0;  // 0: nobody answered
  std::int32_t BaudRate = 0;
  std::uint8_t Parity = 0;
  std::uint8_t StopBits = 0;
};

// One place to ask. The flags say what the log calls it.
struct sRouteStep {
  sAnswerRoute Route;
  bool StdAddress = false;  // the standard address in place of the job's own
  bool OtherLink = false;   // not the link settings the list started from
};

// At the job's own address: the given link settings, then the standard ones where they differ.
std::vector<sRouteStep> LinkSteps(std::uint8_t address, const sProtoConParams& given);

struct sRouteOrder {
  // The census's order: both link settings at the own address before the standard address.
  bool OwnAddressFirst = false;
  // The standard address is left out (a bootloader there is already accounted for).
  bool SkipStdAddress = false;
};

// Where a bootloader may still answer once the application has not, starting from links[inUse],
// the link step the port runs now; the other link step, if any, is the other link settings.
// By default: own address, standard address (even when it is the own one), then the same two
// with the other link settings.
std::vector<sRouteStep> FallbackSteps(const std::vector<sRouteStep>& links, std::size_t inUse, sRouteOrder order = {});
