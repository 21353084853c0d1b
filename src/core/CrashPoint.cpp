#include "core/CrashPoint.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

void CrashPoint(const char* step) {
  static const char* const chosen = std::getenv("MARJOLA_CRASH_AT");
  if (chosen != nullptr && std::strcmp(chosen, step) == 0) ::kill(::getpid(), SIGKILL);
}
