/*
 * Ends the process at a named step: any hook that is set runs first, then SIGKILL follows when
 * MARJOLA_CRASH_AT names the step.
 */
#include "core/CrashPoint.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<TCrashPointHook> GHook{nullptr};

}  // namespace

void CrashPoint(const char* step) {
  if (const TCrashPointHook hook = GHook.load(std::memory_order_relaxed)) hook(step);
  // Read once, at the first call.
  static const char* const chosen = std::getenv("MARJOLA_CRASH_AT");
  if (chosen != nullptr && std::strcmp(chosen, step) == 0) ::kill(::getpid(), SIGKILL);
}

void SetCrashPointHook(TCrashPointHook hook) {
  GHook.store(hook, std::memory_order_relaxed);
}
