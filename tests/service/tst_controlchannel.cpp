// The administrator's commands (--reprint, --test-print, --status) reach the running headless
// service through its control socket: the service prints, and the command's own process opens no
// journal of its own.
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDirIterator>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include "HeadlessProgram.h"
#include "support/TestDatabase.h"

namespace {

// Runs one command line of the program with the service's settings, logs and control socket but
// a state folder of its own, so a journal it opened itself would show there.
struct TCommand {
  // ExitCode stays -1 when the process does not finish within the timeout. No exit status can be
  // -1, so every check against 0, 1, 3, 4 or 5 then fails.
  int ExitCode = -1;
  QString Output;
  QString Errors;
};

// Starts the program found next to the test binary, with the service's settings file, log folder
// and control socket passed through the environment. The state folder is the caller's own, so any
// journal the command opened itself would appear there. The function waits up to 120 s, and on
// timeout returns empty output with ExitCode -1.
TCommand RunCommand(const THeadlessProgram& program, const QString& ownState,
                    const QStringList& arguments) {
  QProcess process;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("MARJOLA_SETTINGS_FILE"), program.SettingsFile());
  environment.insert(QStringLiteral("MARJOLA_LOG_DIR"), program.LogFolder());
  environment.insert(QStringLiteral("MARJOLA_STATE_DIR"), ownState);
  environment.insert(QStringLiteral("MARJOLA_CONTROL_SOCKET"), program.ControlSocket());
  process.setProcessEnvironment(environment);
  process.start(QCoreApplication::applicationDirPath() + QStringLiteral("/marjola-printing-server"),
                arguments);
  TCommand command;
  if (!process.waitForFinished(120000)) return command;
  command.ExitCode = process.exitCode();
  command.Output = QString::fromUtf8(process.readAllStandardOutput());
  command.Errors = QString::fromUtf8(process.readAllStandardError());
  return command;
}

// A connection of the test's own to the control socket, non-blocking; -1 while the service's
// queue of connections is full (EAGAIN), -2 on any other error.
int ConnectRaw(const QString& path) {
  // SOCK_NONBLOCK makes connect return EAGAIN at once when the listening queue is full, instead of
  // blocking. SOCK_CLOEXEC keeps the descriptor out of processes the test starts later.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const QByteArray name = QFile::encodeName(path);
  std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
  // A connection that was accepted, even one only queued by the kernel, returns the descriptor and
  // leaves it open for the caller to close.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
  const int error = errno;
  ::close(fd);
  // The descriptor is closed on every failure. EAGAIN is reported apart from other errors so
  // callers can retry it.
  return error == EAGAIN ? -1 : -2;
}

// What became of many connections at once: each ends with a line from the service, or with the
// service closing it without one. Waits for as long as something happens.
struct TConnectionEnds {
  // Connections whose first line did not have "busy" set to true, including lines that are not
  // JSON objects.
  int Answered = 0;
  // Connections whose first line carried "busy": true.
  int Busy = 0;
  // Connections that reached end of stream, or a read error other than EAGAIN or EINTR, before any
  // complete line.
  int ClosedWithoutAnswer = 0;
  // Connections still unsettled when the quiet period ran out.
  int StillOpen = 0;
  // The "output" field of each answered connection, in the order the answers arrived.
  QStringList Answers;
};

// A connection is settled by its first complete line or by its end, and is then no longer polled.
// Each round polls the unsettled descriptors for up to 200 ms. Any real read, even a partial one,
// restarts the quiet timer, so the wait ends 20 s after the last activity or once everything is
// settled. For example, with three connections where one says busy, one closes and one stays
// silent, the result is Busy 1, ClosedWithoutAnswer 1 and StillOpen 1.
TConnectionEnds WaitForEnds(const std::vector<int>& fds) {
  TConnectionEnds ends;
  std::vector<QByteArray> received(fds.size());
  std::vector<bool> done(fds.size(), false);
  size_t left = fds.size();
  QElapsedTimer quiet;
  quiet.start();
  // Nothing new for this long means nothing more will come.
  constexpr int KQuietMs = 20000;
  while (left > 0 && quiet.elapsed() < KQuietMs) {
    // The list is rebuilt each round so that settled descriptors drop out. index maps each poll
    // slot back to its position in fds.
    std::vector<pollfd> waiting;
    std::vector<size_t> index;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (done[i]) continue;
      waiting.push_back({fds[i], POLLIN, 0});
      index.push_back(i);
    }
    // A timeout or a poll error simply loops again, and the quiet timer still bounds the whole
    // wait.
    if (::poll(waiting.data(), nfds_t(waiting.size()), 200) <= 0) continue;
    for (size_t k = 0; k < waiting.size(); ++k) {
      // revents also reports POLLHUP and POLLERR. These reach recv, which then returns 0 or an
      // error and settles the connection as closed.
      if (waiting[k].revents == 0) continue;
      const size_t i = index[k];
      char buffer[4096];
      const ssize_t count = ::recv(fds[i], buffer, sizeof buffer, 0);
      // A wakeup with nothing to read leaves the connection pending and does not count as
      // activity.
      if (count < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      quiet.restart();
      if (count > 0) {
        received[i].append(buffer, count);
        // A partial line keeps the connection open and its bytes accumulate until a newline
        // arrives.
        if (!received[i].contains('\n')) continue;
        // Only the first line decides the outcome. Anything after its newline is ignored.
        const QByteArray line = received[i].left(received[i].indexOf('\n'));
        // A line that is not a JSON object gives an empty object, so it is counted as answered
        // with empty output.
        const QJsonObject answer = QJsonDocument::fromJson(line).object();
        if (answer[QStringLiteral("busy")].toBool()) {
          ++ends.Busy;
        } else {
          ++ends.Answered;
          ends.Answers << answer[QStringLiteral("output")].toString();
        }
      } else {
        // recv returned 0, meaning the service closed the connection, or it returned an error
        // other than EAGAIN or EINTR.
        ++ends.ClosedWithoutAnswer;
      }
      // Whatever the outcome, the connection is settled and drops out of later polls.
      done[i] = true;
      --left;
    }
  }
  ends.StillOpen = int(left);
  return ends;
}

// A new order of outlet 1 for the pastry station.
const char* const KNewPastryOrder =
    "insert into OrdersMaster (Customer_ID, Restaurant_ID, Outlet_ID, Master_ID, Order_Seq, "
    "Order_Kind_Desc, Open_DateTime, Waiter_Name, Order_Upper_Line, Order_Downer_Line, "
    "Master_Remarks, Close_DateTime, Order_PayOption) values (1, 1, 1, 1004, 20, 'Dine In', "
    "'2026-12-12 19:40:00', 'Sami Haddad', 'Main Hall', 'Table 7', '', null, 'Cash');\n"
    "insert into OrdersDetails (Detail_ID, Customer_ID, Restaurant_ID, Outlet_ID, Master_ID, "
    "Item_ID, Displayed_Name_PL, Displayed_Name_SL, Remarks, Category_ID, Item_QTY, isPrinted) "
    "values (11, 1, 1, 1, 1004, 301, 'Kunafa', 'Kunafa', '', 3, 1, 0);\n"
    "insert into ReadyToPrint (RTP_ID, Master_ID, Customer_ID, Restaurant_ID, Outlet_ID) values "
    "(5, 1004, 1, 1, 1)";

// Waits for the service's first cycle: the voided-items log line within 60 s, then two Pastry
// tickets within 30 s. Tests that call this take two Pastry tickets as their starting count.
void WaitUntilPrinted(THeadlessProgram& program) {
  QTRY_VERIFY_WITH_TIMEOUT(program.LogLines().contains(QStringLiteral("Found 1 voided items.")),
                           60000);
  QTRY_COMPARE_WITH_TIMEOUT(program.TicketsPerStation().value(QStringLiteral("Pastry")), 2, 30000);
}

}  // namespace

class TControlChannelTest : public QObject {
  Q_OBJECT

 private slots:
  // The baseline is two Grill tickets from the first cycle. Every ticket count checked later adds
  // to that.
  void commandsReachTheRunningService() {
    auto db = TTestDatabase::Create(TTestDatabase::TKind::Sqlite);
    THeadlessProgram program(db->Target());
    program.Start();
    QTRY_VERIFY_WITH_TIMEOUT(program.LogLines().contains(QStringLiteral("Found 1 voided items.")),
                             60000);
    QTRY_COMPARE_WITH_TIMEOUT(program.TicketsPerStation().value(QStringLiteral("Grill")), 2, 30000);
    QTemporaryDir ownState;

    // Every station's ticket of the order, then one station's.
    TCommand reprint =
        RunCommand(program, ownState.path(), {QStringLiteral("--reprint"), QStringLiteral("1001")});
    // QVERIFY2 shows the command's error output if the exit code is not 0.
    QVERIFY2(reprint.ExitCode == 0, qPrintable(reprint.Errors));
    // Without --station, every station that holds part of order 1001 reprints; the test data give
    // three such lines.
    QCOMPARE(reprint.Output.count(QLatin1String("Reprinted Order #1001 on ")), 3);
    QVERIFY(reprint.Output.contains(QLatin1String("Reprinted Order #1001 on Grill\n")));
    reprint = RunCommand(program, ownState.path(),
                         {QStringLiteral("--reprint"), QStringLiteral("1001"),
                          QStringLiteral("--station"), QStringLiteral("Grill")});
    QVERIFY2(reprint.ExitCode == 0, qPrintable(reprint.Errors));
    // With --station, only Grill reprints. Grill then has 2 from the first cycle, plus 1 from the
    // full reprint, plus 1 from this one, which makes 4.
    QCOMPARE(reprint.Output, QStringLiteral("Reprinted Order #1001 on Grill\n"));
    QCOMPARE(program.TicketsPerStation().value(QStringLiteral("Grill")), 4);
    // The service's log, not the command's, records each reprint: one line per Grill reprint, so
    // two in total.
    QCOMPARE(program.LogLines().count(
                 QStringLiteral("Reprinting Order #1001 Using Printer: Grill (REPRINT)")),
             2);
    const TCommand unknown =
        RunCommand(program, ownState.path(), {QStringLiteral("--reprint"), QStringLiteral("4242")});
    // An order that does not exist gives exit code 1 and a message on stderr.
    QCOMPARE(unknown.ExitCode, 1);
    QVERIFY(!unknown.Errors.isEmpty());

    // Pastry's count is read now because the reprints above already changed it. The test print
    // must add exactly one ticket.
    const int pastry = program.TicketsPerStation().value(QStringLiteral("Pastry"));
    const TCommand test = RunCommand(program, ownState.path(),
                                     {QStringLiteral("--test-print"), QStringLiteral("Pastry")});
    QVERIFY2(test.ExitCode == 0, qPrintable(test.Errors));
    QCOMPARE(program.TicketsPerStation().value(QStringLiteral("Pastry")), pastry + 1);
    QVERIFY(program.LogLines().contains(QStringLiteral("Test print for station Pastry")));

    const TCommand status = RunCommand(program, ownState.path(), {QStringLiteral("--status")});
    // The summary line comes first. On failure the whole output is shown.
    QVERIFY2(status.Output.startsWith(
                 QLatin1String("Service: running; database: connected; queued orders: 0\n")),
             qPrintable(status.Output));
    QVERIFY(status.Output.contains(QLatin1String("Station Grill (PDF folder): printing")));
    QCOMPARE(status.ExitCode, 0);

    // The commands' own processes opened no journal: the service wrote it.
    QCOMPARE(QDir(ownState.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList());
    // The journal exists in the service's state folder, so the service recorded the work.
    QVERIFY(QFile::exists(program.StateFolder() + QStringLiteral("/print-journal.sqlite")));

    // Once the service has ended, --status says so and the socket is gone.
    ::kill(static_cast<pid_t>(program.Process.processId()), SIGTERM);
    // SIGTERM must end the service within 30 s, and the service must remove its socket as it
    // exits.
    QVERIFY(program.Process.waitForFinished(30000));
    QVERIFY(!QFile::exists(program.ControlSocket()));
    const TCommand stopped = RunCommand(program, ownState.path(), {QStringLiteral("--status")});
    // Exit code 3 means no service is running. It is distinct from 1, an error, and 4, a service
    // that cannot be reached.
    QCOMPARE(stopped.ExitCode, 3);
    QCOMPARE(stopped.Output, QStringLiteral("The printing service is not running.\n"));
  }

  // Names from the database reach the administrator's terminal escaped, as they reach the log: a
  // station's name can neither set the terminal's title nor forge a line of --status. A "%1" in
  // a name stays as written. A station that does not exist prints nothing and is answered with
  // those that do, with and without the service.
  void outsideTextReachesNoTerminal() {
    auto db = TTestDatabase::Create(TTestDatabase::TKind::Sqlite);
    // Station 1's name embeds char(27) ... char(7), a terminal control sequence, followed by
    // char(13) and char(10) and text shaped like the service's own status lines. Station 2's name
    // contains %1 and %2, so a second QString::arg applied to names would show up.
    db->Exec(QStringLiteral(
        "update KitchenStations set Station_Name = 'Grill' || char(27) || ']0;owned' || char(7) "
        "|| char(13) || 'Station Fake (PDF folder): printing' || char(10) || 'Problem: none' "
        "where Station_ID = 1;\n"
        "update KitchenStations set Station_Name = 'Bar %1 %2' where Station_ID = 2"));
    // grill is the name exactly as stored. grillShown is how it must appear: each control
    // character is written as its backslash escape (\x1b, \x07, \r, \n) and the printable text is
    // unchanged.
    const QString grill =
        QStringLiteral("Grill\x1b]0;owned\x07\rStation Fake (PDF folder): printing\nProblem: none");
    const QString grillShown = QStringLiteral(
        "Grill\\x1b]0;owned\\x07\\rStation Fake (PDF folder): printing\\nProblem: none");
    THeadlessProgram program(db->Target());
    program.Start();
    QTRY_VERIFY_WITH_TIMEOUT(program.LogLines().contains(QStringLiteral("Found 1 voided items.")),
                             60000);
    // All three stations have tickets, so the first cycle has reached each of them.
    QTRY_VERIFY_WITH_TIMEOUT(program.TicketsPerStation().size() == 3, 30000);
    QTemporaryDir ownState;
    // Fails on any character below 0x20 other than a newline, in either stdout or stderr.
    const auto verifyClean = [](const TCommand& command) {
      for (const QString& text : {command.Output, command.Errors}) {
        for (const QChar c : text) {
          QVERIFY2(c == QLatin1Char('\n') || c.unicode() >= 0x20,
                   qPrintable(QStringLiteral("a control character %1 in: %2")
                                  .arg(QString::number(c.unicode()), text)));
        }
      }
    };

    const TCommand status = RunCommand(program, ownState.path(), {QStringLiteral("--status")});
    verifyClean(status);
    // arg puts the escaped name into the expected line. The Bar line below is compared as a plain
    // literal, so its %1 %2 must survive unsubstituted.
    QVERIFY2(status.Output.contains(QStringLiteral("Station %1 (PDF folder): printing, 0 orders "
                                                   "waiting\n")
                                        .arg(grillShown)),
             qPrintable(status.Output));
    QVERIFY(status.Output.contains(
        QLatin1String("Station Bar %1 %2 (PDF folder): printing, 0 orders waiting\n")));
    // No line may begin with the forged text. Escaped, the \r and \n leave it inside the Grill
    // line.
    for (const QString& line : status.Output.split(QLatin1Char('\n'))) {
      QVERIFY2(!line.startsWith(QLatin1String("Station Fake")) &&
                   !line.startsWith(QLatin1String("Problem: none")),
               qPrintable(status.Output));
    }

    // The raw name, control characters included, is passed as the argument. The service matches it
    // against the stored name and escapes it only for display.
    const TCommand test =
        RunCommand(program, ownState.path(), {QStringLiteral("--test-print"), grill});
    verifyClean(test);
    QVERIFY2(test.ExitCode == 0, qPrintable(test.Errors));
    QCOMPARE(test.Output,
             QStringLiteral("Test ticket for %1 printed on the PDF folder\n").arg(grillShown));
    // "Bar %1 %2" must be matched literally and echoed unchanged.
    const TCommand reprint = RunCommand(program, ownState.path(),
                                        {QStringLiteral("--reprint"), QStringLiteral("1001"),
                                         QStringLiteral("--station"), QStringLiteral("Bar %1 %2")});
    QVERIFY2(reprint.ExitCode == 0, qPrintable(reprint.Errors));
    QCOMPARE(reprint.Output, QStringLiteral("Reprinted Order #1001 on Bar %1 %2\n"));
    const TCommand all =
        RunCommand(program, ownState.path(), {QStringLiteral("--reprint"), QStringLiteral("1001")});
    verifyClean(all);
    QVERIFY(all.Output.contains(QStringLiteral("Reprinted Order #1001 on %1\n").arg(grillShown)));

    // Unknown stations: nothing prints, and the answer names the stations there are.
    const QMap<QString, int> before = program.TicketsPerStation();
    // Every station is named in quotes, escaped the same way, followed by the note that nothing
    // was printed.
    const QString expectedList =
        QStringLiteral("the stations are: \"") + grillShown +
        QStringLiteral("\", \"Bar %1 %2\", \"Pastry\". Nothing was printed.");
    // The unknown name itself carries ESC [2J, and the answer must echo it escaped rather than
    // raw.
    const TCommand unknownTest = RunCommand(
        program, ownState.path(), {QStringLiteral("--test-print"), QStringLiteral("Gril\x1b[2J")});
    verifyClean(unknownTest);
    QCOMPARE(unknownTest.ExitCode, 1);
    QVERIFY2(unknownTest.Errors.endsWith(
                 QStringLiteral("There is no kitchen station \"Gril\\x1b[2J\"; ") + expectedList +
                 QLatin1Char('\n')),
             qPrintable(unknownTest.Errors));
    // Plain "Grill" no longer matches, because station 1's name only begins with it: matching is
    // on the full name.
    const TCommand unknownReprint =
        RunCommand(program, ownState.path(),
                   {QStringLiteral("--reprint"), QStringLiteral("1001"),
                    QStringLiteral("--station"), QStringLiteral("Grill")});
    QCOMPARE(unknownReprint.ExitCode, 1);
    QVERIFY2(
        unknownReprint.Errors.endsWith(QStringLiteral("There is no kitchen station \"Grill\"; ") +
                                       expectedList + QLatin1Char('\n')),
        qPrintable(unknownReprint.Errors));
    // Neither unknown station printed anything: every station's count is unchanged.
    QCOMPARE(program.TicketsPerStation(), before);

    ::kill(static_cast<pid_t>(program.Process.processId()), SIGTERM);
    // Waiting for the exit ensures the next command finds no service and reads the database
    // itself.
    QVERIFY(program.Process.waitForFinished(30000));
    // Without the service the command reads the stations itself.
    const TCommand alone = RunCommand(program, ownState.path(),
                                      {QStringLiteral("--test-print"), QStringLiteral("Nowhere")});
    // The command run alone fails the same way and lists the same stations.
    QCOMPARE(alone.ExitCode, 1);
    QVERIFY2(alone.Errors.endsWith(expectedList + QLatin1Char('\n')), qPrintable(alone.Errors));
    QCOMPARE(program.TicketsPerStation(), before);
    // The log escapes the same name.
    QVERIFY(program.LogLines().contains(
        QStringLiteral("Printing Order #1001 Using Printer: %1").arg(grillShown)));
  }

  // A file that stands where the control socket goes is somebody's: the service leaves it and
  // says why commands cannot reach it.
  void fileAtTheSocketPathIsLeftAlone() {
    auto db = TTestDatabase::Create(TTestDatabase::TKind::Sqlite);
    THeadlessProgram program(db->Target());
    // A regular file is written where the socket goes before the service starts, so the service
    // finds the path occupied.
    QFile file(program.ControlSocket());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("notes\n");
    file.close();
    program.Start();
    const QString expected =
        QStringLiteral(
            "Commands cannot reach this service (%1 is a regular file, not a control "
            "socket; it is left as it is (remove it to let commands reach the "
            "service)); --reprint and --test-print find its claim on the outlet and do "
            "nothing")
            .arg(program.ControlSocket());
    // The whole log line must match, with the socket path substituted for %1.
    QTRY_VERIFY_WITH_TIMEOUT(program.LogLines().contains(expected), 60000);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The file's content is unchanged: the service neither removed nor replaced it.
    QCOMPARE(file.readAll(), QByteArray("notes\n"));
    file.close();

    // A service runs without its socket: the outlet's claim says so, and a command does nothing
    // rather than print beside it.
    QTemporaryDir ownState;
    const TCommand reprint =
        RunCommand(program, ownState.path(), {QStringLiteral("--reprint"), QStringLiteral("1001")});
    // Exit code 4: a service holds the outlet but cannot be reached, so the command refuses to
    // print.
    QCOMPARE(reprint.ExitCode, 4);
    QVERIFY2(reprint.Errors.contains(QStringLiteral("prints for this outlet but takes no commands "
                                                    "at %1; nothing was done.")
                                         .arg(program.ControlSocket())),
             qPrintable(reprint.Errors));
    // The refusing command opened no journal of its own.
    QCOMPARE(QDir(ownState.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList());

    ::kill(static_cast<pid_t>(program.Process.processId()), SIGTERM);
    QVERIFY(program.Process.waitForFinished(30000));
    // The file is still a regular file after the service ended, so the service did not remove it
    // on exit either.
    QVERIFY(QFileInfo(program.ControlSocket()).isFile());
    // Once it has ended the claim is free: no service runs.
    const TCommand status = RunCommand(program, ownState.path(), {QStringLiteral("--status")});
    // The file alone is not taken as a running service once the claim is free.
    QCOMPARE(status.ExitCode, 3);
    QCOMPARE(status.Output, QStringLiteral("The printing service is not running.\n"));
  }

  // Connections that hold the socket and send nothing, more than the service takes and with the
  // service's descriptors limited: the service goes on printing, tells every connection beyond
  // its limit that it is busy, drops the idle ones after a few seconds, and carries out a command
  // sent meanwhile itself; the command line never takes the work over.
  void floodOfConnectionsTakesNothingOver() {
    auto db = TTestDatabase::Create(TTestDatabase::TKind::Sqlite);
    THeadlessProgram program(db->Target());
    // The shell lowers the limit on open descriptors to 128, then execs whatever follows the
    // script ($0 and "$@"). The service therefore runs under that limit, in place of the shell.
    program.Launcher = {QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                        QStringLiteral("ulimit -n 128 && exec \"$0\" \"$@\"")};
    program.Start();
    WaitUntilPrinted(program);
    QTemporaryDir ownState;

    std::vector<int> flood;
    // 400 attempts. Those refused by a full queue or by another error are dropped, and more than
    // 64 must get through to make a flood.
    for (int i = 0; i < 400; ++i) {
      const int fd = ConnectRaw(program.ControlSocket());
      if (fd >= 0) flood.push_back(fd);
    }
    QVERIFY(flood.size() > 64);
    // Started without waiting, so the reprint competes with the flood for the service's
    // connections.
    QProcess reprint;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("MARJOLA_SETTINGS_FILE"), program.SettingsFile());
    environment.insert(QStringLiteral("MARJOLA_LOG_DIR"), program.LogFolder());
    environment.insert(QStringLiteral("MARJOLA_STATE_DIR"), ownState.path());
    environment.insert(QStringLiteral("MARJOLA_CONTROL_SOCKET"), program.ControlSocket());
    reprint.setProcessEnvironment(environment);
    reprint.start(
        QCoreApplication::applicationDirPath() + QStringLiteral("/marjola-printing-server"),
        {QStringLiteral("--reprint"), QStringLiteral("1001"), QStringLiteral("--station"),
         QStringLiteral("Pastry")});
    // The new order is inserted during the flood. Order #1004 printing later shows the cycle kept
    // running.
    db->Exec(QString::fromLatin1(KNewPastryOrder));

    const TConnectionEnds ends = WaitForEnds(flood);
    for (const int fd : flood) ::close(fd);
    // Every connection must settle. The flood sends no command, so none is answered. Both busy
    // replies and silent drops must occur, and their counts are shown on failure.
    QCOMPARE(ends.StillOpen, 0);
    QCOMPARE(ends.Answered, 0);
    QVERIFY2(ends.Busy > 0 && ends.ClosedWithoutAnswer > 0,
             qPrintable(
                 QStringLiteral("%1 told busy, %2 dropped")
                     .arg(QString::number(ends.Busy), QString::number(ends.ClosedWithoutAnswer))));
    // The idle ones the service took were dropped; no more than it serves at once.
    QVERIFY(ends.ClosedWithoutAnswer <= 32);

    // The reprint is carried out by the service: exit 0, the exact output line, and no state files
    // of the command's own.
    QVERIFY(reprint.waitForFinished(120000));
    QVERIFY2(reprint.exitCode() == 0, reprint.readAllStandardError().constData());
    QCOMPARE(reprint.readAllStandardOutput(), QByteArray("Reprinted Order #1001 on Pastry\n"));
    QCOMPARE(QDir(ownState.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList());
    // The order inserted during the flood is printed within 30 s.
    QTRY_VERIFY_WITH_TIMEOUT(
        program.LogLines().contains(QStringLiteral("Printing Order #1004 Using Printer: Pastry")),
        30000);
    const TCommand status = RunCommand(program, ownState.path(), {QStringLiteral("--status")});
    QCOMPARE(status.ExitCode, 0);
    QVERIFY(status.Output.startsWith(QLatin1String("Service: running; database: connected")));
  }

  // A thousand status requests at once: each is answered or told that the service is busy,
  // none is dropped without a word.
  void thousandStatusRequestsAreEachAnswered() {
    // The soft limit on open descriptors is raised to 1200, capped by the hard limit, to hold 1000
    // client sockets. The service started below inherits the raised limit.
    rlimit limit{};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < 1200) {
      limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 1200);
      QCOMPARE(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    auto db = TTestDatabase::Create(TTestDatabase::TKind::Sqlite);
    THeadlessProgram program(db->Target());
    program.Start();
    WaitUntilPrinted(program);

    // Each request is one JSON line, sent straight after connecting.
    const QByteArray request = QByteArrayLiteral("{\"command\":\"status\"}\n");
    std::vector<int> clients;
    QElapsedTimer quiet;
    quiet.start();
    // Connections the service's queue cannot hold yet are tried again, as the command line does.
    while (clients.size() < 1000 && quiet.elapsed() < 20000) {
      const int fd = ConnectRaw(program.ControlSocket());
      // -1 means the service's queue is full. The loop waits 5 ms and retries without restarting
      // the quiet timer, so 20 s with no new connection ends the loop.
      if (fd == -1) {
        QThread::msleep(5);
        continue;
      }
      // Any error other than a full queue fails the test.
      QVERIFY(fd >= 0);
      // MSG_NOSIGNAL makes a connection the peer has already closed return an error instead of
      // raising SIGPIPE, which would end the test process.
      QCOMPARE(::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL),
               ssize_t(request.size()));
      clients.push_back(fd);
      quiet.restart();
    }
    QCOMPARE(clients.size(), size_t(1000));
    const TConnectionEnds ends = WaitForEnds(clients);
    for (const int fd : clients) ::close(fd);
    qInfo("%d answered, %d told busy", ends.Answered, ends.Busy);
    // Busy replies count as answers here. Only a connection closed with no line at all, or one
    // still open, fails.
    QCOMPARE(ends.ClosedWithoutAnswer, 0);
    QCOMPARE(ends.StillOpen, 0);
    // Every request is accounted for, and at least one received a real status.
    QCOMPARE(ends.Answered + ends.Busy, 1000);
    QVERIFY(ends.Answered > 0);
    // Each real answer carries the same opening as --status.
    for (const QString& answer : ends.Answers)
      QVERIFY2(answer.startsWith(QLatin1String("Service: running")), qPrintable(answer));
  }

  // A service that runs but does not answer (stopped here) is not replaced by the command line:
  // the command says so and nothing is done, neither then nor once the service goes on.
  void serviceThatDoesNotAnswerIsNotReplaced() {
    auto db = TTestDatabase::Create(TTestDatabase::TKind::Sqlite);
    THeadlessProgram program(db->Target());
    program.Start();
    WaitUntilPrinted(program);
    QTemporaryDir ownState;
    const pid_t pid = static_cast<pid_t>(program.Process.processId());

    // SIGSTOP freezes the service while its socket stays in place, so the kernel still queues
    // connections that nobody reads.
    QCOMPARE(::kill(pid, SIGSTOP), 0);
    const TCommand reprint = RunCommand(program, ownState.path(),
                                        {QStringLiteral("--reprint"), QStringLiteral("1001"),
                                         QStringLiteral("--station"), QStringLiteral("Pastry")});
    // Both commands run while the service is frozen, and each must give up after 10 s.
    const TCommand status = RunCommand(program, ownState.path(), {QStringLiteral("--status")});
    // The service is resumed before any check, because a failing check returns at once and would
    // leave the process stopped.
    QCOMPARE(::kill(pid, SIGCONT), 0);
    QCOMPARE(reprint.ExitCode, 4);
    QVERIFY2(reprint.Errors.contains(QStringLiteral("The printing service does not answer on %1 "
                                                    "(no answer within 10 s); nothing was done.")
                                         .arg(program.ControlSocket())),
             qPrintable(reprint.Errors));
    // --status also gives 4, not 3: the service is running but silent.
    QCOMPARE(status.ExitCode, 4);
    QCOMPARE(QDir(ownState.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList());

    // Running again, it answers, and the reprint it received meanwhile was never started.
    const TCommand again = RunCommand(program, ownState.path(), {QStringLiteral("--status")});
    // Once resumed, the service answers status again.
    QCOMPARE(again.ExitCode, 0);
    const TCommand test = RunCommand(program, ownState.path(),
                                     {QStringLiteral("--test-print"), QStringLiteral("Bar")});
    QCOMPARE(test.ExitCode, 0);
    // Pastry still has only its two startup tickets, and no reprint line appears: the request
    // queued while the service was stopped never ran.
    QCOMPARE(program.TicketsPerStation().value(QStringLiteral("Pastry")), 2);
    QVERIFY(!program.LogLines().contains(
        QStringLiteral("Reprinting Order #1001 Using Printer: Pastry (REPRINT)")));
  }

  // --status fails while a station's printer fails with orders waiting, from its first failure
  // on: the monitoring's threshold (two minutes here) is for /health alone.
  void statusCountsAFreshFailure() {
    auto db = TTestDatabase::Create(TTestDatabase::TKind::Sqlite);
    THeadlessProgram program(db->Target());
    // Listening on port 0 obtains a free port. Closing the server again leaves a port where
    // connections are refused.
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 port = closed.serverPort();
    closed.close();
    QFile settings(program.SettingsFile());
    QVERIFY(settings.open(QIODevice::Append));
    // An INI section is appended that sends Bar to a network printer at that closed port. The
    // doubled backslashes produce single backslashes in the group name.
    settings.write(QStringLiteral("\n[\\Software\\Kelvane Solutions\\Marjola RMS\\Printing "
                                  "Server\\Printers]\nBar=escpos://127.0.0.1:%1\n")
                       .arg(port)
                       .toUtf8());
    settings.close();
    program.Start();
    // Two Pastry tickets show that the first cycle has run.
    QTRY_COMPARE_WITH_TIMEOUT(program.TicketsPerStation().value(QStringLiteral("Pastry")), 2,
                              60000);
    QTemporaryDir ownState;
    TCommand status;
    const QString bar = QStringLiteral(
                            "Station Bar (network printer 127.0.0.1:%1): failing, 2 orders "
                            "waiting; last failure: ")
                            .arg(port);
    // --status is rerun until the Bar line appears. The assignment inside the condition keeps the
    // last result for the checks below.
    QTRY_VERIFY_WITH_TIMEOUT(
        (status = RunCommand(program, ownState.path(), {QStringLiteral("--status")}))
            .Output.contains(bar),
        60000);
    // Exit code 1 is expected as soon as the failure appears in the output.
    QCOMPARE(status.ExitCode, 1);
    QVERIFY2(status.Output.contains(
                 QLatin1String("\nProblem: Station Bar is failing with 2 orders waiting: ")),
             qPrintable(status.Output));
    // Exactly one Problem line: Bar's.
    QCOMPARE(status.Output.count(QLatin1String("Problem: ")), 1);
  }

  // The log names who sent each command the service carried out, and who tried in vain: every
  // local user may reach the socket, only the service's user, root and the administrators'
  // group are served.
  void commandsAreLoggedWithTheirSender() {
    // Switching a child process to another user requires root.
    if (::geteuid() != 0) QSKIP("needs root, to send a command as another user");
    auto db = TTestDatabase::Create(TTestDatabase::TKind::Sqlite);
    THeadlessProgram program(db->Target());
    program.Start();
    WaitUntilPrinted(program);
    QTemporaryDir ownState;
    const TCommand status = RunCommand(program, ownState.path(), {QStringLiteral("--status")});
    QCOMPARE(status.ExitCode, 0);
    const TCommand reprint = RunCommand(program, ownState.path(),
                                        {QStringLiteral("--reprint"), QStringLiteral("1001"),
                                         QStringLiteral("--station"), QStringLiteral("Bar")});
    QCOMPARE(reprint.ExitCode, 0);

    // The folders on the way to the socket may be passed through, as the packaged runtime
    // folder may.
    QVERIFY(QFile::setPermissions(program.Folder.path(),
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                      QFileDevice::ExeOwner | QFileDevice::ExeGroup |
                                      QFileDevice::ExeOther));
    // The stranger gets only the socket path through the environment. Its own refusal text is
    // checked below.
    QProcess stranger;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("MARJOLA_CONTROL_SOCKET"), program.ControlSocket());
    stranger.setProcessEnvironment(environment);
    // This runs in the child before exec. Supplementary groups are dropped, then the group, then
    // the user; once the user is switched, the first two calls would no longer be permitted. Exit
    // code 99 marks a failed switch, apart from the program's own codes.
    stranger.setChildProcessModifier([] {
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(99);
    });
    stranger.start(
        QCoreApplication::applicationDirPath() + QStringLiteral("/marjola-printing-server"),
        {QStringLiteral("--reprint"), QStringLiteral("1001")});
    QVERIFY(stranger.waitForFinished(60000));
    // Exit code 5 is the refusal for a sender the service does not serve.
    QCOMPARE(stranger.exitCode(), 5);
    QCOMPARE(stranger.readAllStandardError(),
             QByteArray("The printing service takes commands only from its own user and root; "
                        "nothing was done.\n"));
    // The refused reprint printed nothing: Pastry still has its startup count.
    QCOMPARE(program.TicketsPerStation().value(QStringLiteral("Pastry")), 2);

    // Collects, in log order, the command lines the service carried out for root. The pid is
    // matched loosely because it changes between runs.
    const QRegularExpression sender(
        QStringLiteral("^Command from root \\(uid 0, pid \\d+\\): (.*)$"));
    QStringList carried;
    for (const QString& line : program.LogLines()) {
      const QRegularExpressionMatch match = sender.match(line);
      if (match.hasMatch()) carried << match.captured(1);
    }
    // Only the two commands this test ran as root appear. The stranger's reprint is not among
    // them.
    QCOMPARE(carried, (QStringList{QStringLiteral("--status"),
                                   QStringLiteral("--reprint 1001 --station Bar")}));
    const QRegularExpression refused(QStringLiteral(
        "^Refused a command from nobody \\(uid 65534, pid \\d+\\): the service takes commands "
        "only from its own user and root$"));
    // Retried until it appears, since the refusal may reach the log after the stranger's process
    // has exited.
    QTRY_VERIFY(!program.LogLines().filter(refused).isEmpty());
  }

  // Every ticket on paper is counted once in /metrics: the cycle's, the reprints' and the test
  // prints', each in a family of its own; and the start time says when the counting began.
  void countersAddUpToThePaper() {
    auto db = TTestDatabase::Create(TTestDatabase::TKind::Sqlite);
    THeadlessProgram program(db->Target());
    // Port 0 lets the system choose the port. The variable is set only around Start, so the
    // service inherits it and later commands do not.
    qputenv("MARJOLA_MONITORING_LISTEN", "127.0.0.1:0");
    // Taken before the start, as the lower bound for the start time the service reports.
    const QDateTime started = QDateTime::currentDateTime();
    program.Start();
    qunsetenv("MARJOLA_MONITORING_LISTEN");
    WaitUntilPrinted(program);
    QTemporaryDir ownState;
    QCOMPARE(RunCommand(program, ownState.path(),
                        {QStringLiteral("--reprint"), QStringLiteral("1001"),
                         QStringLiteral("--station"), QStringLiteral("Grill")})
                 .ExitCode,
             0);
    QCOMPARE(RunCommand(program, ownState.path(),
                        {QStringLiteral("--test-print"), QStringLiteral("Pastry")})
                 .ExitCode,
             0);

    // The chosen port is read from the service's log line.
    const QRegularExpression listening(
        QStringLiteral("^Monitoring endpoint listening on http://127\\.0\\.0\\.1:(\\d+) "));
    const QStringList lines = program.LogLines().filter(listening);
    QCOMPARE(lines.size(), 1);
    QTcpSocket scrape;
    scrape.connectToHost(QHostAddress::LocalHost,
                         quint16(listening.match(lines.first()).captured(1).toUInt()));
    QVERIFY(scrape.waitForConnected(10000));
    // With Connection: close, the server ends the response by closing. Reading continues until
    // then or until 10 s pass with no data, and whatever remains is collected after the loop.
    scrape.write("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    QByteArray response;
    while (scrape.state() == QAbstractSocket::ConnectedState && scrape.waitForReadyRead(10000))
      response += scrape.readAll();
    response += scrape.readAll();
    QMap<QByteArray, double> samples;
    // Each sample line is "name{labels} value". Splitting at the last space separates the series
    // key from its number, and lines outside marjola_ are skipped.
    for (const QByteArray& line : response.split('\n')) {
      const qsizetype space = line.lastIndexOf(' ');
      if (!line.startsWith("marjola_") || space < 0) continue;
      samples.insert(line.left(space), line.mid(space + 1).toDouble());
    }
    // A default of -1 tells a missing series from one at zero, so the zero series for Bar and for
    // Grill must exist.
    QCOMPARE(samples.value(R"(marjola_reprints_printed_total{station="Grill"})", -1), 1.0);
    QCOMPARE(samples.value(R"(marjola_reprints_printed_total{station="Bar"})", -1), 0.0);
    QCOMPARE(samples.value(R"(marjola_test_tickets_printed_total{station="Pastry"})", -1), 1.0);
    QCOMPARE(samples.value(R"(marjola_test_tickets_printed_total{station="Grill"})", -1), 0.0);
    // The three families together must equal the number of PDF files across all stations, so each
    // ticket is counted exactly once.
    double paper = 0;
    for (auto it = samples.cbegin(); it != samples.cend(); ++it) {
      if (it.key().startsWith("marjola_tickets_printed_total") ||
          it.key().startsWith("marjola_reprints_printed_total") ||
          it.key().startsWith("marjola_test_tickets_printed_total"))
        paper += it.value();
    }
    int files = 0;
    for (const int count : program.TicketsPerStation()) files += count;
    QCOMPARE(paper, double(files));
    const double since = samples.value("marjola_start_time_seconds", -1);
    // The reported start lies between one second before the launch (to allow for rounding to whole
    // seconds) and now.
    QVERIFY2(since >= double(started.toSecsSinceEpoch() - 1) &&
                 since <= double(QDateTime::currentSecsSinceEpoch()),
             qPrintable(QString::number(since, 'f', 3)));
  }

  // Root, without settings of its own, while the packaged service is stopped: --reprint and
  // --test-print use the service's settings, journal and log (they say so), as the service's own
  // user, so every file they write stays the service's, and nothing goes into root's home. In a
  // throwaway root, whose service folders belong to "nobody" as they would to the service user.
  void rootStandsInForTheStoppedService() {
    if (::geteuid() != 0) QSKIP("needs root, to stand in for the service's user");
    // The service's folders are given to this account to stand in for the service's user.
    const passwd* nobody = ::getpwnam("nobody");
    QVERIFY(nobody);
    QTemporaryDir root;
    // The throwaway root gets mode 0705, so other users, including nobody, can enter it.
    QVERIFY(QFile::setPermissions(root.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                   QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                                   QFileDevice::ExeOther));
    const QString etc = root.filePath(QStringLiteral("etc/marjola-printing-server"));
    const QString state = root.filePath(QStringLiteral("var/lib/marjola-printing-server"));
    const QString logs = root.filePath(QStringLiteral("var/log/marjola-printing-server"));
    const QString cache = root.filePath(QStringLiteral("var/cache/marjola-printing-server"));
    const QString run = root.filePath(QStringLiteral("run/marjola-printing-server"));
    const QString home = root.filePath(QStringLiteral("root-home"));
    const QString rootRuntime = root.filePath(QStringLiteral("root-runtime"));
    // Each folder sits at its packaged path under the throwaway root, plus separate folders
    // standing in for root's home and runtime directory.
    for (const QString& folder : {etc, state, logs, cache, run, home, rootRuntime})
      QVERIFY(QDir().mkpath(folder));
    // The demo restaurant in the service's state folder, its settings where the package puts them.
    QCOMPARE(
        QProcess::execute(QStringLiteral("bash"),
                          {QStringLiteral("-c"),
                           QStringLiteral("source \"$0/tools/lib/demo-restaurant.sh\" && "
                                          "make_demo_restaurant \"$1\""),
                           QStringLiteral(MARJOLA_SOURCE_DIR), state + QStringLiteral("/demo")}),
        0);
    const QString settings = etc + QStringLiteral("/settings.ini");
    // The settings move to where the package keeps them; the demo data stays in the state folder.
    QVERIFY(QFile::rename(state + QStringLiteral("/demo/settings.ini"), settings));
    // Each service folder and everything under it, hidden files included, is handed to nobody.
    for (const QString& top : {etc, state, logs, cache, run}) {
      QVERIFY(::chown(QFile::encodeName(top).constData(), nobody->pw_uid, nobody->pw_gid) == 0);
      QDirIterator it(top, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                      QDirIterator::Subdirectories);
      while (it.hasNext())
        QVERIFY(::chown(QFile::encodeName(it.next()).constData(), nobody->pw_uid, nobody->pw_gid) ==
                0);
    }
    // Only the owner may enter the settings folder.
    QVERIFY(::chmod(QFile::encodeName(etc).constData(), 0700) == 0);

    // MARJOLA_ and XDG_ variables from the test's own environment are removed, so neither process
    // picks up overrides meant for the test.
    QProcessEnvironment clean = QProcessEnvironment::systemEnvironment();
    for (const QString& name : clean.keys()) {
      if (name.startsWith(QLatin1String("MARJOLA_")) || name.startsWith(QLatin1String("XDG_")))
        clean.remove(name);
    }
    const QString program =
        QCoreApplication::applicationDirPath() + QStringLiteral("/marjola-printing-server");
    // The packaged service prints the demo once, as its own user, and stops.
    QProcess service;
    // The four *_DIRECTORY variables point at the service folders, and HOME points at the state
    // folder.
    QProcessEnvironment serviceEnvironment = clean;
    serviceEnvironment.insert(QStringLiteral("MARJOLA_SETTINGS_FILE"), settings);
    serviceEnvironment.insert(QStringLiteral("STATE_DIRECTORY"), state);
    serviceEnvironment.insert(QStringLiteral("LOGS_DIRECTORY"), logs);
    serviceEnvironment.insert(QStringLiteral("CACHE_DIRECTORY"), cache);
    serviceEnvironment.insert(QStringLiteral("RUNTIME_DIRECTORY"), run);
    serviceEnvironment.insert(QStringLiteral("HOME"), state);
    service.setProcessEnvironment(serviceEnvironment);
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    // Drops to nobody in the same order as the stranger above.
    service.setChildProcessModifier([uid, gid] {
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) _exit(99);
    });
    // The service's stderr goes straight to the test's own output.
    service.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // --exit-when-idle lets the run end once the demo is printed, so waitForFinished returns.
    service.start(program, {QStringLiteral("--headless"), QStringLiteral("--tick-ms"),
                            QStringLiteral("50"), QStringLiteral("--exit-when-idle")});
    QVERIFY(service.waitForFinished(120000));
    QCOMPARE(service.exitCode(), 0);
    // Lists a station's PDF tickets in the demo's folder, newest first.
    const auto ticketsOf = [&](const QString& station) {
      return QDir(state + QStringLiteral("/demo/tickets/") + station)
          .entryInfoList({QStringLiteral("*.pdf")}, QDir::Files, QDir::Time);
    };
    QCOMPARE(ticketsOf(QStringLiteral("Grill")).size(), 2);

    // MARJOLA_SYSTEM_ROOT points the commands at the throwaway root. HOME and XDG_RUNTIME_DIR are
    // empty folders of their own, so any write there is detected.
    QProcessEnvironment rootEnvironment = clean;
    rootEnvironment.insert(QStringLiteral("MARJOLA_SYSTEM_ROOT"), root.path());
    rootEnvironment.insert(QStringLiteral("HOME"), home);
    rootEnvironment.insert(QStringLiteral("XDG_RUNTIME_DIR"), rootRuntime);
    const auto asRoot = [&](const QStringList& arguments) {
      QProcess command;
      command.setProcessEnvironment(rootEnvironment);
      command.start(program, arguments);
      TCommand result;
      // Works like RunCommand but with root's environment, and gives the same -1 result on
      // timeout.
      if (!command.waitForFinished(120000)) return result;
      result.ExitCode = command.exitCode();
      result.Output = QString::fromUtf8(command.readAllStandardOutput());
      result.Errors = QString::fromUtf8(command.readAllStandardError());
      return result;
    };
    // Both commands must open their stderr with this notice, naming the settings file and the
    // service's user.
    const QString notice =
        QStringLiteral(
            "The printing service is not running: this command uses its settings %1, "
            "its print journal and its log, as its user nobody.\n")
            .arg(settings);
    const TCommand reprint = asRoot({QStringLiteral("--reprint"), QStringLiteral("1001"),
                                     QStringLiteral("--station"), QStringLiteral("Grill")});
    QVERIFY2(reprint.ExitCode == 0, qPrintable(reprint.Errors));
    QCOMPARE(reprint.Output, QStringLiteral("Reprinted Order #1001 on Grill\n"));
    QVERIFY2(reprint.Errors.startsWith(notice), qPrintable(reprint.Errors));
    const TCommand test = asRoot({QStringLiteral("--test-print"), QStringLiteral("Pastry")});
    QVERIFY2(test.ExitCode == 0, qPrintable(test.Errors));
    QVERIFY2(test.Errors.startsWith(notice), qPrintable(test.Errors));

    const QFileInfoList grill = ticketsOf(QStringLiteral("Grill"));
    // Grill has 2 from the service's run plus 1 reprint, which makes 3. Pastry must also reach 3,
    // by the same count.
    QCOMPARE(grill.size(), 3);
    QCOMPARE(ticketsOf(QStringLiteral("Pastry")).size(), 3);
    // Every file of the service's is still the service user's.
    for (const QString& top : {etc, state, logs, cache}) {
      // Every entry in these folders, including those the root commands created, must be owned by
      // nobody.
      QDirIterator it(top, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                      QDirIterator::Subdirectories);
      while (it.hasNext()) {
        const QFileInfo file(it.next());
        QVERIFY2(file.ownerId() == uid, qPrintable(file.filePath()));
      }
    }
    // A single log file remains: the commands wrote to the service's log rather than starting one
    // of their own.
    QVERIFY(QDir(logs).entryList({QStringLiteral("Log_*.txt")}, QDir::Files).size() == 1);
    // Nothing was written into root's home.
    QCOMPARE(QDir(home).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList());
  }
};

QTEST_MAIN(TControlChannelTest)

#include "tst_controlchannel.moc"
