/*
 * A mutex guards the source, since Renew replaces it outright.
 */
#include "core/StopSwitch.h"

void TStopSwitch::RequestStop() {
  std::lock_guard lock(FMutex);
  FSource.request_stop();
}

void TStopSwitch::Renew() {
  std::lock_guard lock(FMutex);
  // Earlier tokens stay stopped, and a source with no stop requested is kept.
  if (FSource.stop_requested()) FSource = std::stop_source();
}

std::stop_token TStopSwitch::Token() const {
  std::lock_guard lock(FMutex);
  return FSource.get_token();
}
