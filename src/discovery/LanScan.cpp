#include "discovery/LanScan.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <vector>

namespace {

using TClock = std::chrono::steady_clock;

constexpr int KMaxConcurrent = 254;

// One connect under way.
struct TPendingConnect {
  int Fd = -1;
  QString Candidate;
  TClock::time_point Deadline;
};

enum class TConnectStart { Pending, Open, Closed, OutOfSockets };

TConnectStart StartConnect(const QString& candidate, quint16 port, int& fd) {
  fd = -1;
  // The classic parser, as for a single probe: a name never costs a socket or a lookup.
  const in_addr_t address = ::inet_addr(candidate.toLatin1().constData());
  if (address == INADDR_NONE) return TConnectStart::Closed;
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    const bool exhausted =
        errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
    return exhausted ? TConnectStart::OutOfSockets : TConnectStart::Closed;
  }
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  target.sin_addr.s_addr = address;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) {
    ::close(fd);
    fd = -1;
    return TConnectStart::Open;
  }
  // A non-blocking connect interrupted by a signal goes on in the background, like EINPROGRESS.
  if (errno == EINPROGRESS || errno == EINTR) return TConnectStart::Pending;
  // Refused or unreachable at once: a closed port.
  ::close(fd);
  fd = -1;
  return TConnectStart::Closed;
}

bool ConnectSucceeded(const pollfd& watched) {
  if (!(watched.revents & POLLOUT) || (watched.revents & (POLLERR | POLLHUP | POLLNVAL))) {
    return false;
  }
  int pending = 0;
  socklen_t length = sizeof pending;
  return ::getsockopt(watched.fd, SOL_SOCKET, SO_ERROR, &pending, &length) == 0 && pending == 0;
}

void Report(const TDiscoveryProgressProc& progress, int scanned, int total,
            const QString& candidate) {
  if (!progress) return;
  try {
    progress(scanned, total, candidate);
  } catch (...) {
    // The caller's display must not end the search.
  }
}

bool Check(const TCandidateCheck& check, const QString& candidate, QString& url) {
  try {
    return check(candidate, url);
  } catch (...) {
    // A candidate whose check fails this way is simply not found.
  }
  return false;
}

// Waits until a connect ends or the earliest time-out is due, and sorts out the connects that
// ended: those whose port accepted go to `answered` in host order, the others are closed.
void AwaitConnects(std::vector<TPendingConnect>& pending, std::deque<QString>& answered) {
  std::vector<pollfd> watched;
  watched.reserve(pending.size());
  TClock::time_point soonest = pending.front().Deadline;
  for (const TPendingConnect& connect : pending) {
    watched.push_back({connect.Fd, POLLOUT, 0});
    soonest = std::min(soonest, connect.Deadline);
  }
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(soonest - TClock::now()).count();
  // poll rather than select: a busy process may hold descriptors beyond FD_SETSIZE.
  int ready = ::poll(watched.data(), nfds_t(watched.size()), int(std::max<long long>(wait, 0)));
  if (ready < 0 && errno == EINTR) return;
  const bool failed = ready < 0;
  const TClock::time_point now = TClock::now();

  std::vector<TPendingConnect> running;
  for (size_t i = 0; i < pending.size(); ++i) {
    const TPendingConnect& connect = pending[i];
    if (!failed && watched[i].revents != 0) {
      if (ConnectSucceeded(watched[i])) answered.push_back(connect.Candidate);
      ::close(connect.Fd);
    } else if (failed || now >= connect.Deadline) {
      ::close(connect.Fd);
    } else {
      running.push_back(connect);
    }
  }
  pending.swap(running);
}

}  // namespace

TLanScanOutcome RunLanScan(const QList<TLanSubnet>& ASubnets, const TLanScanPlan& APlan,
                           const TDiscoveryProgressProc& AProgress, const TCandidateCheck& ACheck) {
  TLanScanOutcome outcome;
  int total = 0;
  for (const TLanSubnet& subnet : ASubnets) total += subnet.HostCount();
  int scanned = 0;
  const size_t maxConcurrent = size_t(std::clamp(APlan.MaxConcurrent, 1, KMaxConcurrent));
  const std::chrono::milliseconds portTimeout(std::max(APlan.PortTimeoutMs, 0));

  const std::stop_token& stop = APlan.Stop;
  for (const TLanSubnet& subnet : ASubnets) {
    if (outcome.Found || stop.stop_requested()) break;
    int nextHost = subnet.FirstHost();
    const int lastHost = subnet.LastHost();
    std::vector<TPendingConnect> pending;
    // Candidates whose port accepted, waiting for their check in the order they answered.
    std::deque<QString> answered;

    while (!outcome.Found && !stop.stop_requested()) {
      // A candidate waiting for its check still counts as under way, as it would on a pool.
      while (nextHost <= lastHost && pending.size() + answered.size() < maxConcurrent &&
             !stop.stop_requested()) {
        const QString candidate = subnet.Prefix + QString::number(nextHost);
        int fd = -1;
        const TConnectStart start = StartConnect(candidate, APlan.Port, fd);
        // Out of descriptors: wait for a running connect to end and try this one again then.
        if (start == TConnectStart::OutOfSockets && !pending.empty()) break;
        ++nextHost;
        Report(AProgress, ++scanned, total, candidate);
        if (start == TConnectStart::Pending) {
          pending.push_back({fd, candidate, TClock::now() + portTimeout});
        } else if (start == TConnectStart::Open) {
          answered.push_back(candidate);
        }
      }
      if (!answered.empty()) {
        // The check may take seconds (a login); the connects still under way go on meanwhile,
        // and the next wait collects whatever they did.
        const QString candidate = answered.front();
        answered.pop_front();
        QString url;
        if (Check(ACheck, candidate, url)) {
          outcome.Found = true;
          outcome.DiscoveredIp = candidate;
          outcome.DiscoveredUrl = url;
        }
        continue;
      }
      if (pending.empty()) {
        if (nextHost > lastHost) break;
        continue;
      }
      AwaitConnects(pending, answered);
    }
    // A winner ends the subnet: connects still under way are dropped unanswered.
    for (const TPendingConnect& connect : pending) ::close(connect.Fd);
  }
  return outcome;
}
