#include "printers/PrinterSearch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

namespace {

using TClock = std::chrono::steady_clock;

constexpr int KMaxConcurrent = 1024;
// The longest poll: a stop request is seen within this.
constexpr int KStopSliceMs = 25;

enum class TStep { Connecting, Status, Identity };

// One host's conversation.
struct TProbe {
  int Fd = -1;
  // The host's place in the search, for answering in address order.
  int Order = 0;
  TStep Step = TStep::Connecting;
  TClock::time_point Deadline;
  QByteArray Answer;
  TFoundPrinter Printer;
};

enum class TConnectStart { Pending, Open, Closed, OutOfSockets };

TConnectStart StartConnect(const QString& host, quint16 port, int& fd) {
  fd = -1;
  // The classic parser: a host of a subnet is an address, never a name to look up.
  const in_addr_t address = ::inet_addr(host.toLatin1().constData());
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
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0)
    return TConnectStart::Open;
  if (errno == EINPROGRESS || errno == EINTR) return TConnectStart::Pending;
  ::close(fd);
  fd = -1;
  return TConnectStart::Closed;
}

bool ConnectSucceeded(int fd, short revents) {
  if (!(revents & POLLOUT) || (revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
  int pending = 0;
  socklen_t length = sizeof pending;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) == 0 && pending == 0;
}

bool SendAll(int fd, const QByteArray& bytes) {
  // A few bytes on a fresh connection: the kernel takes them at once or the host is gone.
  const ssize_t sent =
      ::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
  return sent == bytes.size();
}

// Reads what has arrived; false when the host closed the connection or it broke.
bool ReadAvailable(TProbe& probe) {
  char buffer[512];
  for (;;) {
    const ssize_t got = ::recv(probe.Fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got > 0) {
      // A host that talks on and on is no printer answering a request: enough is kept to tell.
      if (probe.Answer.size() < 4096) probe.Answer.append(buffer, got);
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

int AnswerByte(const QByteArray& answer, int i) {
  return i < answer.size() ? static_cast<unsigned char>(answer.at(i)) : 0;
}

// Whether the bytes so far are answers to the status request: the status, when they are.
bool StatusAnswered(const QByteArray& answer, int count) {
  if (answer.isEmpty()) return false;
  for (int i = 0; i < count && i < answer.size(); ++i) {
    if (!EscPosProbe::IsStatusByte(static_cast<unsigned char>(answer.at(i)))) return false;
  }
  return true;
}

void TakeStatus(TProbe& probe) {
  const QByteArray& a = probe.Answer;
  probe.Printer.EscPos = true;
  probe.Printer.Status =
      EscPosProbe::StatusOf(AnswerByte(a, 0), AnswerByte(a, 1), AnswerByte(a, 2), AnswerByte(a, 3));
}

template <typename TCall>
void Tell(const TCall& call) {
  try {
    call();
  } catch (...) {
    // The caller's display must not end the search.
  }
}

}  // namespace

QString TFoundPrinter::Address() const {
  return QStringLiteral("%1:%2").arg(Host, QString::number(Port));
}

QString TFoundPrinter::Describe() const {
  if (!EscPos) {
    return QStringLiteral("answers on %1, not as an ESC/POS printer").arg(QString::number(Port));
  }
  const QString identity = Identity.Describe();
  const QString status = Status.Describe();
  return identity.isEmpty() ? status : identity + QStringLiteral(": ") + status;
}

QList<TFoundPrinter> SearchPrinters(const QStringList& hosts, const TPrinterSearchPlan& plan,
                                    const std::function<void(int done, int total)>& progress,
                                    const std::function<void(const TFoundPrinter&)>& found) {
  const int total = int(hosts.size());
  const size_t maxConcurrent = size_t(std::clamp(plan.MaxConcurrent, 1, KMaxConcurrent));
  const auto connectTimeout = std::chrono::milliseconds(std::max(plan.Timeouts.ConnectMs, 0));
  const auto statusTimeout = std::chrono::milliseconds(std::max(plan.Timeouts.StatusMs, 0));
  const auto identityTimeout = std::chrono::milliseconds(std::max(plan.Timeouts.IdentityMs, 0));

  QList<QPair<int, TFoundPrinter>> results;
  std::vector<TProbe> probes;
  int next = 0;
  int done = 0;

  const auto finish = [&](TProbe& probe, bool tookConnection) {
    ::close(probe.Fd);
    probe.Fd = -1;
    ++done;
    if (tookConnection) {
      results.append({probe.Order, probe.Printer});
      if (found) Tell([&] { found(probe.Printer); });
    }
    if (progress) Tell([&] { progress(done, total); });
  };
  // Connected: the status request goes out, and its answers are waited for.
  const auto askStatus = [&](TProbe& probe, TClock::time_point now) {
    probe.Step = TStep::Status;
    probe.Deadline = now + statusTimeout;
    if (!SendAll(probe.Fd, EscPosProbe::StatusRequest())) finish(probe, true);
  };
  // Whatever the host said so far, at the end of its conversation (`closed`: it hung up).
  const auto conclude = [&](TProbe& probe, bool closed, TClock::time_point now) {
    if (probe.Step == TStep::Status) {
      // A printer whose automatic status back is on may send its four bytes first, unasked.
      while (!probe.Answer.isEmpty() &&
             EscPosProbe::IsAutomaticStatusByte(static_cast<unsigned char>(probe.Answer.at(0)))) {
        if (probe.Answer.size() < EscPosProbe::KAutomaticStatusBytes) {
          if (!closed && now < probe.Deadline) return;
          probe.Answer.clear();
          break;
        }
        probe.Answer.remove(0, EscPosProbe::KAutomaticStatusBytes);
      }
      const bool wrongByte =
          !probe.Answer.isEmpty() && !StatusAnswered(probe.Answer, EscPosProbe::KStatusAnswers);
      if (wrongByte) return finish(probe, true);
      if (probe.Answer.size() >= EscPosProbe::KStatusAnswers) {
        TakeStatus(probe);
        probe.Answer.remove(0, EscPosProbe::KStatusAnswers);
        probe.Step = TStep::Identity;
        probe.Deadline = now + identityTimeout;
        if (closed || !SendAll(probe.Fd, EscPosProbe::IdentityRequest())) finish(probe, true);
        return;
      }
      if (closed || now >= probe.Deadline) {
        // Some of the status came: an ESC/POS printer that answered slowly or in part.
        if (!probe.Answer.isEmpty()) TakeStatus(probe);
        finish(probe, true);
      }
      return;
    }
    const QStringList answers = EscPosProbe::IdentityAnswers(probe.Answer);
    if (closed || now >= probe.Deadline || answers.size() >= EscPosProbe::KIdentityAnswers) {
      probe.Printer.Identity = EscPosProbe::IdentityOf(answers);
      finish(probe, true);
    }
  };

  while (!plan.Stop.stop_requested()) {
    TClock::time_point now = TClock::now();
    while (next < total && probes.size() < maxConcurrent) {
      TProbe probe;
      probe.Order = next;
      probe.Printer.Host = hosts.at(next);
      probe.Printer.Port = plan.Port;
      const TConnectStart start = StartConnect(probe.Printer.Host, plan.Port, probe.Fd);
      // Out of descriptors: the host is tried again once a conversation under way has ended.
      if (start == TConnectStart::OutOfSockets && !probes.empty()) break;
      ++next;
      if (start == TConnectStart::Closed || start == TConnectStart::OutOfSockets) {
        ++done;
        if (progress) Tell([&] { progress(done, total); });
        continue;
      }
      probe.Deadline = now + connectTimeout;
      probes.push_back(std::move(probe));
      if (start == TConnectStart::Open) askStatus(probes.back(), now);
    }
    probes.erase(std::remove_if(probes.begin(), probes.end(),
                                [](const TProbe& probe) { return probe.Fd < 0; }),
                 probes.end());
    if (probes.empty()) {
      if (next >= total) break;
      continue;
    }

    std::vector<pollfd> watched;
    watched.reserve(probes.size());
    TClock::time_point soonest = probes.front().Deadline;
    for (const TProbe& probe : probes) {
      watched.push_back(
          {probe.Fd, short(probe.Step == TStep::Connecting ? POLLOUT : POLLIN), short(0)});
      soonest = std::min(soonest, probe.Deadline);
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(soonest - now).count();
    // poll rather than select: a busy process may hold descriptors beyond FD_SETSIZE.
    const int ready = ::poll(watched.data(), nfds_t(watched.size()),
                             int(std::clamp<long long>(wait, 0, KStopSliceMs)));
    if (ready < 0 && errno != EINTR) break;
    now = TClock::now();
    for (size_t i = 0; i < probes.size(); ++i) {
      TProbe& probe = probes[i];
      const short revents = ready > 0 ? watched[i].revents : short(0);
      if (probe.Step == TStep::Connecting) {
        if (revents != 0) {
          if (ConnectSucceeded(probe.Fd, revents)) {
            askStatus(probe, now);
          } else {
            finish(probe, false);
          }
        } else if (now >= probe.Deadline) {
          finish(probe, false);
        }
        continue;
      }
      bool closed = false;
      if (revents != 0) closed = !ReadAvailable(probe);
      conclude(probe, closed, now);
    }
  }
  for (TProbe& probe : probes) {
    if (probe.Fd >= 0) ::close(probe.Fd);
  }

  std::sort(results.begin(), results.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  QList<TFoundPrinter> printers;
  for (const auto& result : std::as_const(results)) printers << result.second;
  return printers;
}
