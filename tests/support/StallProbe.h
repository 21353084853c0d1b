#pragma once

#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>

// The longest time the thread that creates it (the window's) went without handling its events,
// measured by a timer that wants to run every 10 ms.
class TStallProbe {
 public:
  // What a test allows: the waits it looks for (a printer, a login, a search) hold for 1.5 s and
  // more, while a loaded machine (the tests run side by side) may leave a thread unscheduled for a
  // few hundred milliseconds.
  static constexpr qint64 KLimitMs = 500;

  TStallProbe() {
    FTimer.setInterval(10);
    QObject::connect(&FTimer, &QTimer::timeout,
                     [this] { FLongest = std::max(FLongest, FSince.restart()); });
    FSince.start();
    FTimer.start();
  }
  qint64 LongestMs() const { return FLongest; }

 private:
  QTimer FTimer;
  QElapsedTimer FSince;
  qint64 FLongest = 0;
};
