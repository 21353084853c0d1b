#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <optional>

#include "service/UnixSocket.h"

class QSocketNotifier;
class QTimer;
class IPrintingService;

// An administrator's command for the running service: --status, --reprint ORDER [--station
// NAME], --test-print STATION.
struct TAdminCommand {
  enum class TKind { Status, Reprint, TestPrint };
  TKind Kind = TKind::Status;
  qint64 Order = 0;
  QString Station;

  QByteArray ToJson() const;
  static std::optional<TAdminCommand> FromJson(const QByteArray& json);
  // As it was typed, for the log: "--reprint 1001 --station Grill".
  QString ToCommandLine() const;
};

// What a command produced: the exit status of the command line and its two outputs.
struct TAdminResult {
  int Status = 0;
  QString Output;
  QString Errors;
  // The service takes no more commands at the moment: nothing was done, the command line may
  // try again.
  bool Busy = false;

  QByteArray ToJson() const;
  static std::optional<TAdminResult> FromJson(const QByteArray& json);

  // The result as a terminal may show it: every line of both texts with its control characters
  // escaped as the log escapes them (a carriage return as "\r", an escape as "\x1b"), so a
  // station's name from the database can neither drive the terminal nor forge a line of its own.
  // The texts' line feeds stay: whoever builds a line escapes the outside text in it first.
  TAdminResult ForTerminal() const;
};

// The exit statuses of the commands (see the README's command-line section).
inline constexpr int KExitDone = 0;
// The command was carried out and failed, or --status found problems.
inline constexpr int KExitFailed = 1;
inline constexpr int KExitUsage = 2;
// --status when no service runs (as systemctl's for an inactive unit).
inline constexpr int KExitServiceNotRunning = 3;
// The service runs but did not carry the command out: it does not answer in time, or it is
// busy with as many commands as it takes at once. Nothing was done.
inline constexpr int KExitServiceNotAnswering = 4;
// The service runs and refuses commands from this user. Nothing was done.
inline constexpr int KExitNotAllowed = 5;

// Where the running service listens for commands: $MARJOLA_CONTROL_SOCKET when set; under
// systemd "control" in the unit's runtime folder ($RUNTIME_DIRECTORY); else
// "$XDG_RUNTIME_DIR/marjola-printing-server/control".
QString ControlSocketPath();
// Where a command line looks for a running service, in order: the override alone when set, else
// the system service's socket, then this user's own.
QStringList ControlSocketCandidates();

// The service's side of the control socket. The conversation is one JSON document per line each
// way: the command line sends the command; the service answers --status at once with its
// result, and a command that prints with {"ready":true}, after which the command line's
// {"go":true} starts it and the result follows when it is done. So a command line that gave up
// waiting (it says nothing was done) never has its command carried out later. A connection that
// finds as many open as the channel serves at once is answered {"busy":true} with a result that
// says so, and closed.
//
// Bounded like the monitoring endpoint: a request (and the go) must arrive within a few seconds
// and stay below a few kilobytes; at most MaxConnections() are served at once, fewer when the
// process's descriptor limit is low, so that a flood of connections always leaves the
// descriptors printing and monitoring need; one more descriptor is kept in reserve to tell a
// connection "busy" should the limit be reached anyway. Commands are carried out in the order
// they arrive: reprints and test prints on the service thread, one after another with the print
// cycles, so one process writes the print journal; --status from the monitoring snapshot at once,
// also beyond the limit when the request came with the connection, since it is answered and
// closed then and there.
//
// Every local user may connect, so that the service knows who tried: it takes commands from its
// own user, root and the members of the group named by $MARJOLA_CONTROL_GROUP (which the package
// creates for administrators), judged by the connection's peer credentials, and refuses everybody
// else at once. The log names the sender of every command it carries out ("Command from alice
// (uid 1001, pid 4242): --reprint 1001") and of every refused attempt (a few a minute, the rest
// counted). Lives on the thread that owns the host (the headless runner's main thread).
class TControlChannel : public QObject {
  Q_OBJECT

 public:
  static constexpr int KRequestTimeoutMs = 5000;
  static constexpr qsizetype KMaxRequestBytes = 8 * 1024;
  static constexpr int KMaxConnections = 32;
  // Connections the system queues before the channel takes them.
  static constexpr int KBacklog = 256;
  // Descriptors left for the service's own work when the limit is low: the database, the
  // journal, printers, PDF files, the monitoring endpoint's connections.
  static constexpr int KReservedDescriptors = 96;

  explicit TControlChannel(IPrintingService& service, QObject* parent = nullptr);
  ~TControlChannel() override;

  // Listens on `path`. A socket left by a service that ended is replaced; one that another
  // running service answers on is not, nor is anything else at the path (a file, a folder).
  // False with the reason when it cannot listen.
  bool Listen(const QString& path, QString* error);
  int MaxConnections() const { return FMaxConnections; }

  // Runs a command in the service (on its thread where it needs the service) and hands the
  // result to `done` on this object's thread.
  void Execute(const TAdminCommand& command, std::function<void(const TAdminResult&)> done);

 private:
  class TConnection;

  void AcceptPending();
  bool Allows(const UnixSocket::TPeer& peer) const;
  // Tells a connection from a user who may not send commands so, logs who tried, and closes it.
  void Refuse(int fd, const std::optional<UnixSocket::TPeer>& peer);
  void LogCommand(const UnixSocket::TPeer& peer, const TAdminCommand& command);
  // Tells a connection the channel is busy and closes it.
  static void AnswerBusy(int fd);
  // Whether a whole --status request has come with the connection already.
  static bool StatusWaiting(int fd);

  IPrintingService& FService;
  int FListenFd = -1;
  QSocketNotifier* FNotifier = nullptr;
  QTimer* FResume = nullptr;
  int FSpareFd = -1;
  QString FPath;
  // The socket file this channel made, so that it removes only its own.
  quint64 FSocketInode = 0;
  int FMaxConnections = KMaxConnections;
  int FOpen = 0;
  // The administrators' group, when there is one.
  QString FAdminGroupName;
  std::optional<gid_t> FAdminGroup;
  // Refused attempts logged in the current minute, and those only counted.
  static constexpr int KRefusalsLoggedPerMinute = 10;
  int FRefusalsLogged = 0;
  int FRefusalsCounted = 0;
  QTimer* FRefusalMinute = nullptr;
};

// Who is at the other end of a connection, for the log: "alice (uid 1001, pid 4242)".
QString DescribePeer(const UnixSocket::TPeer& peer);

// The commands without a running service, as the program carries them out on its own:
// --reprint with the print journal and printers of this user's settings, --test-print likewise.
// --status answers that the service does not run. Needs a QGuiApplication.
TAdminResult RunAdminCommandAlone(const TAdminCommand& command);
