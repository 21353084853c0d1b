#pragma once

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

class QObject;
class QTcpServer;

// A socket printer (the JetDirect protocol that CUPS's socket:// backend speaks) on 127.0.0.1:
// it accepts connections and keeps everything a connection sends as one document, complete once
// the sender has finished. It runs its own thread, so it keeps receiving while the test thread
// waits inside a print call. All members may be called from any thread.
class TSocketPrinterDevice {
 public:
  TSocketPrinterDevice();
  ~TSocketPrinterDevice();
  TSocketPrinterDevice(const TSocketPrinterDevice&) = delete;
  TSocketPrinterDevice& operator=(const TSocketPrinterDevice&) = delete;

  // Starts accepting on 127.0.0.1: a free port when port is 0, else that port (so a device that
  // was closed can come back where its queue expects it).
  bool Listen(quint16 port = 0);
  // Stops accepting: connections are refused until Listen is called again.
  void Close();
  // How long a connection waits before the device takes it: a printer busy printing. The backend
  // finishes the job only once the device has taken and ended the connection; a negative delay
  // never takes it (a printer that accepts and never finishes).
  void SetAnswerDelay(int milliseconds);
  // The port of the last successful Listen.
  quint16 Port() const;

  QList<QByteArray> Documents() const;
  int DocumentCount() const;

 private:
  void AcceptPending();
  bool TakeConnection();
  void PrintNext();

  QThread FThread;
  QObject* FContext = nullptr;    // lives in FThread
  QTcpServer* FServer = nullptr;  // lives in FThread
  mutable QMutex FMutex;
  QList<QByteArray> FDocuments;
  quint16 FPort = 0;
  int FAnswerDelay = 0;
  bool FPrinting = false;  // FThread only
};

// One job of a sandbox queue as CUPS reports it.
struct TSandboxJob {
  int Id = 0;
  int State = 0;  // IPP job-state: 3 pending ... 7 canceled, 8 aborted, 9 completed
  QString Media;
};

// A private CUPS server for one test process: cupsd runs in the foreground as a child process,
// with its configuration, spool, cache, state, logs and its listening Unix socket in a temporary
// folder; the programs and filters come from the installed CUPS. Nothing of the machine's own
// CUPS is read or changed. The daemon stops when the sandbox goes, and also when the test process
// dies without running destructors.
//
// Point libcups at it by setting CUPS_SERVER to ServerSocket() before the first libcups call of
// the process. Queues are raw (no PPD, no filters), so a device receives the submitted bytes
// untouched. Used from the test's main thread.
class TCupsSandbox {
 public:
  TCupsSandbox();
  ~TCupsSandbox();
  TCupsSandbox(const TCupsSandbox&) = delete;
  TCupsSandbox& operator=(const TCupsSandbox&) = delete;

  // Empty when cupsd and lpadmin are installed; otherwise what is missing.
  static QString MissingTools();

  // Starts cupsd and waits until it accepts connections. False with ErrorString() on failure.
  bool Start();
  QString ErrorString() const { return FError; }
  QString ServerSocket() const;
  // The daemon's error log, for failure messages.
  QString ErrorLog() const;
  // The daemon's process, for tests that freeze it.
  qint64 DaemonPid() const { return FDaemon.processId(); }

  // Adds an enabled, accepting raw queue whose device is socket://127.0.0.1:<port>.
  bool AddRawQueue(const QString& name, quint16 port, const QString& description = QString());
  bool DisableQueue(const QString& name);  // cupsdisable: the queue is stopped
  bool EnableQueue(const QString& name);
  bool RejectJobs(const QString& name);  // cupsreject: the queue refuses new jobs
  bool AcceptJobs(const QString& name);

  // Every job of the queue, finished ones too, oldest first. Empty on failure (see ErrorString).
  QList<TSandboxJob> Jobs(const QString& queue);

 private:
  bool RunTool(const QString& program, const QStringList& arguments);
  bool WaitUntilAccepting();

  QTemporaryDir FDir;
  QProcess FDaemon;
  QString FError;
};
