#pragma once

#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>

// The longest time the thread that creates it (the window's) went without handling its events,
// measured by a timer that wants to run every 10 ms.
class TStallProbe {
 public:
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
