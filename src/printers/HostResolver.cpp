#include "printers/HostResolver.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// Shared by the waiting caller and the lookup's thread; the last one to let go frees it.
struct TLookup {
  std::mutex Mutex;
  std::condition_variable Done;
  bool Finished = false;
  // The caller gave up: the lookup's thread frees what it finds.
  bool Abandoned = false;
  int Status = 0;
  addrinfo* Found = nullptr;
};

// Slices of the wait, so that a stop is seen within a fraction of a second.
constexpr int KSliceMs = 100;

}  // namespace

TResolvedHost ResolvePrinterHost(const QByteArray& host, const QByteArray& port,
                                 const addrinfo& hints, int timeoutMs, std::stop_token stop) {
  TResolvedHost result;
  addrinfo numeric = hints;
  numeric.ai_flags |= AI_NUMERICHOST;
  if (::getaddrinfo(host.constData(), port.constData(), &numeric, &result.Addresses) == 0)
    return result;
  result.Addresses = nullptr;

  auto lookup = std::make_shared<TLookup>();
  std::thread([lookup, host, port, hints] {
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(host.constData(), port.constData(), &hints, &found);
    const std::lock_guard lock(lookup->Mutex);
    if (lookup->Abandoned) {
      if (status == 0) ::freeaddrinfo(found);
      return;
    }
    lookup->Status = status;
    lookup->Found = status == 0 ? found : nullptr;
    lookup->Finished = true;
    lookup->Done.notify_all();
  }).detach();

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::unique_lock lock(lookup->Mutex);
  while (!lookup->Finished) {
    if (stop.stop_requested()) {
      result.Stopped = true;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    lookup->Done.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(KSliceMs)));
  }
  if (!lookup->Finished) {
    lookup->Abandoned = true;
    if (!result.Stopped) {
      result.Error =
          QStringLiteral("the name service did not answer within %1 s").arg(timeoutMs / 1000.0);
    }
    return result;
  }
  if (lookup->Status != 0) {
    result.Error = QString::fromLocal8Bit(::gai_strerror(lookup->Status));
    return result;
  }
  result.Addresses = lookup->Found;
  return result;
}
