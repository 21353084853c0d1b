// A disk that syncs slowly, for the throughput figures: loaded with LD_PRELOAD into the program,
// it delays every fsync and fdatasync of a file whose path contains MARJOLA_SLOW_SYNC_MATCH (every
// file when unset) by MARJOLA_SLOW_SYNC_MS milliseconds (none when unset), counts them, and at the
// program's end writes the count to the file MARJOLA_SLOW_SYNC_COUNT names.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

std::atomic<long> GSyncs{0};

bool Matches(int fd) {
  const char* match = std::getenv("MARJOLA_SLOW_SYNC_MATCH");
  if (match == nullptr || *match == '\0') return true;
  char link[64];
  char path[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = ::readlink(link, path, sizeof path - 1);
  if (length <= 0) return false;
  path[length] = '\0';
  return std::strstr(path, match) != nullptr;
}

void Slow(int fd) {
  if (!Matches(fd)) return;
  ++GSyncs;
  const char* ms = std::getenv("MARJOLA_SLOW_SYNC_MS");
  const long delay = ms ? std::atol(ms) : 0;
  if (delay <= 0) return;
  timespec pause{delay / 1000, (delay % 1000) * 1000000L};
  while (::nanosleep(&pause, &pause) != 0) {
  }
}

using TSync = int (*)(int);

TSync Next(const char* name) {
  return reinterpret_cast<TSync>(::dlsym(RTLD_NEXT, name));
}

struct TCountWriter {
  ~TCountWriter() {
    const char* name = std::getenv("MARJOLA_SLOW_SYNC_COUNT");
    if (name == nullptr || *name == '\0') return;
    if (FILE* file = std::fopen(name, "w")) {
      std::fprintf(file, "%ld\n", GSyncs.load());
      std::fclose(file);
    }
  }
} GCountWriter;

}  // namespace

extern "C" int fsync(int fd) {
  static const TSync real = Next("fsync");
  const int result = real(fd);
  Slow(fd);
  return result;
}

extern "C" int fdatasync(int fd) {
  static const TSync real = Next("fdatasync");
  const int result = real(fd);
  Slow(fd);
  return result;
}
