#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <optional>

class QLocalServer;
class QLocalSocket;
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
};

// What a command produced: the exit status of the command line and its two outputs.
struct TAdminResult {
  int Status = 0;
  QString Output;
  QString Errors;

  QByteArray ToJson() const;
  static std::optional<TAdminResult> FromJson(const QByteArray& json);

  // The result as a terminal may show it: every line of both texts with its control characters
  // escaped as the log escapes them (a carriage return as "\r", an escape as "\x1b"), so a
  // station's name from the database can neither drive the terminal nor forge a line of its own.
  // The texts' line feeds stay: whoever builds a line escapes the outside text in it first.
  TAdminResult ForTerminal() const;
};

// The exit status of --status when no service runs (as systemctl's for an inactive unit).
inline constexpr int KExitServiceNotRunning = 3;

// Where the running service listens for commands: $MARJOLA_CONTROL_SOCKET when set; under
// systemd "control" in the unit's runtime folder ($RUNTIME_DIRECTORY); else
// "$XDG_RUNTIME_DIR/marjola-printing-server/control".
QString ControlSocketPath();
// Where a command line looks for a running service, in order: the override alone when set, else
// the system service's socket, then this user's own.
QStringList ControlSocketCandidates();

// The command line's side: sends the command to the running service and waits for its result.
// std::nullopt when no service runs (no socket, or nobody listening on it); a service that runs
// but refuses this user answers a result with the reason, never std::nullopt, so the command is
// not carried out a second time by another process.
std::optional<TAdminResult> SendToRunningService(const TAdminCommand& command);

// The service's side: a local socket in the runtime folder that takes one command per
// connection and answers its result. The socket admits its owner and its group (the group named
// by $MARJOLA_CONTROL_GROUP, which the package creates for administrators), nobody else.
// Reprints and test prints run on the service thread, one after another with the print cycles,
// so one process writes the print journal; --status is answered from the monitoring snapshot at
// once. Lives on the thread that owns the host (the headless runner's main thread).
class TControlChannel : public QObject {
  Q_OBJECT

 public:
  explicit TControlChannel(IPrintingService& service, QObject* parent = nullptr);
  ~TControlChannel() override;

  // Listens on `path`. A socket left by a service that ended is replaced; one that another
  // running service answers on is not. False with the reason when it cannot listen.
  bool Listen(const QString& path, QString* error);

  // Runs a command in the service (on its thread where it needs the service) and hands the
  // result to `done` on this object's thread.
  void Execute(const TAdminCommand& command, std::function<void(const TAdminResult&)> done);

 private:
  void Serve(QLocalSocket* socket);

  IPrintingService& FService;
  QLocalServer* FServer = nullptr;
  QString FPath;
};

// The commands without a running service, as the program carries them out on its own:
// --reprint with the print journal and printers of this user's settings, --test-print likewise.
// --status answers that the service does not run. Needs a QGuiApplication.
TAdminResult RunAdminCommandAlone(const TAdminCommand& command);
