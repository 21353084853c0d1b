#include "engine/CycleScheduler.h"

#include <exception>

TCycleScheduler::TCycleScheduler(TCollaborators collaborators, QObject* parent)
    : QObject(parent), FParts(std::move(collaborators)) {
  FTimer.setInterval(1000);
  connect(&FTimer, &QTimer::timeout, this, &TCycleScheduler::Tick);
}

void TCycleScheduler::Start() {
  // The first cycle runs at the first tick: a service that starts prints what waits at once.
  FTicks = KTicksPerCycle - 1;
  FProbed.clear();
  FTimer.start();
}

void TCycleScheduler::Stop() {
  FTimer.stop();
  FTicks = 0;
  emit ProgressChanged(0);
}

void TCycleScheduler::Tick() {
  ++FTicks;
  emit ProgressChanged(FTicks);
  // Every sixth tick whatever happens, and at once when the queue or the voids changed.
  if (FTicks >= KTicksPerCycle || (FProbing && QueueChanged())) FParts.RunCycle();
}

void TCycleScheduler::CycleBegins() {
  FTimer.stop();
}

void TCycleScheduler::CycleEnded() {
  FTicks = 0;
  emit ProgressChanged(0);
  FTimer.start();
}

bool TCycleScheduler::QueueChanged() {
  // Only between cycles that print here, on a connection that is open: healing and standing by
  // keep the six-tick pace.
  if (FProbed.isEmpty() || !FParts.Connected()) return false;
  try {
    return FParts.Probe() != FProbed;
  } catch (const std::exception&) {
    // The cycle finds out what is wrong with the connection, at its own time.
    FProbed.clear();
    return false;
  }
}
