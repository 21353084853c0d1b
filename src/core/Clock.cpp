/*
 * Gives the machine's local time through one shared, lazily created clock.
 */
#include "core/Clock.h"

QDateTime TSystemClock::Now() const {
  return QDateTime::currentDateTime();
}

const IClock& TSystemClock::Instance() {
  static const TSystemClock clock;
  return clock;
}
