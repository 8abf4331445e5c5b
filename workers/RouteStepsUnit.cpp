/*
 * Builds the ordered lists of places to look for a device, without touching a port. LinkSteps
 * supplies one or two link settings for one address, and FallbackSteps takes that list plus the
 * index now in use and combines it with the standard address.
 */
#include "workers/RouteStepsUnit.h"

std::vector<sRouteStep> LinkSteps(std::uint8_t address, const sProtoConParams& given) {
  sRouteStep first;
  first.Route = {address, given.BaudRate, given.Parity, given.StopBits};
  sRouteStep standard;
  standard.Route = {address, kStdBaudRate, kStdParity, kStdStopBits};
  standard.OtherLink = true;
  const bool sameLink = first.Route.BaudRate == standard.Route.BaudRate &&
                        first.Route.Parity == standard.Route.Parity && first.Route.StopBits == standard.Route.StopBits;
  if (sameLink) return {first};
  return {first, standard};
}

std::vector<sRouteStep> FallbackSteps(const std::vector<sRouteStep>& links, std::size_t inUse, sRouteOrder order) {
  if (links.empty() || inUse >= links.size()) return {};
  const bool haveOther = links.size() > 1;
  const sAnswerRoute here = links[inUse].Route;
  // With inUse 1 the roles swap: links[1] is here and links[0] is there.
  const sAnswerRoute there = haveOther ? links[inUse == 0 ? 1 : 0].Route : here;
  auto at = [&](bool stdAddress, bool otherLink) {
    sRouteStep step;
    step.Route = otherLink ? there : here;
    if (stdAddress) step.Route.Address = kStdDevAddress;
    step.StdAddress = stdAddress;
    step.OtherLink = otherLink;
    return step;
  };

  std::vector<sRouteStep> steps{at(false, false)};
  if (!order.OwnAddressFirst) {
    steps.push_back(at(true, false));
    if (haveOther) {
      steps.push_back(at(false, true));
      steps.push_back(at(true, true));
    }
    return steps;
  }
  if (haveOther) steps.push_back(at(false, true));
  if (!order.SkipStdAddress && here.Address != kStdDevAddress) {
    // The step before left the port on the other link, so asking the standard address there first
    // saves one switch of settings.
    if (haveOther) steps.push_back(at(true, true));
    steps.push_back(at(true, false));
  }
  return steps;
}
