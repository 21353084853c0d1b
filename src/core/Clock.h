#pragma once

#include <QDateTime>

// The wall clock as the program sees it. The activity log changes files at local midnight and
// self-healing rests 30 seconds between searches; tests replace the clock to reach those moments
// without waiting. Implementations must be callable from any thread.
class IClock {
 public:
  virtual ~IClock() = default;
  // Local date and time.
  virtual QDateTime Now() const = 0;
};

// The machine's clock.
class TSystemClock final : public IClock {
 public:
  QDateTime Now() const override;
  // One shared instance for the real program; tests build their own clocks.
  static const IClock& Instance();
};
