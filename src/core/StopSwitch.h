#pragma once

#include <mutex>
#include <stop_token>

// A stop request that can be renewed: the service's waits take its token; another thread (the
// window's Stop, a signal) requests the stop. Thread-safe.
class TStopSwitch {
 public:
  void RequestStop();
  // A fresh switch for the next run of the service.
  void Renew();
  std::stop_token Token() const;
  bool StopRequested() const { return Token().stop_requested(); }

 private:
  mutable std::mutex FMutex;
  std::stop_source FSource;
};
