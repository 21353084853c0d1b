// Starting and stopping the service against a real database, the embedded one and the test
// PostgreSQL through ODBC, opened and closed by the real connection control; doubles only for the
// operator and the network search.
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <functional>

#include "../engine/PrintDoubles.h"
#include "core/Clock.h"
#include "data/DbConnectionControl.h"
#include "engine/ActivityLog.h"
#include "engine/PrintCycle.h"
#include "service/ServiceController.h"
#include "service/ServiceInterfaces.h"
#include "support/TestDatabase.h"

namespace {

// The session as the program's service wires it: the real connection control with its lines.
class TSession final : public IDatabaseSession {
 public:
  // The session keeps references only, so the control and the connection must outlive it; TFixture
  // declares both before Session, so they are built first and destroyed after it.
  TSession(TDbConnectionControl& control, const TAdoConnection& connection)
      : FControl(control), FConnection(connection) {}
  bool isConnectDBServer() override { return FControl.isConnectDBServer(); }
  void DisconnectDatabaseServer() override { FControl.DisconnectDatabaseServer(); }
  // Connection state is read straight from the connection rather than through the control, so a
  // test sees what the line really is.
  bool IsConnected() const override { return FConnection.Connected(); }

 private:
  TDbConnectionControl& FControl;
  const TAdoConnection& FConnection;
};

class THealer final : public IAutoHealer {
 public:
  // Records the interactive flag, runs the During hook (where a test can ask for a stop
  // mid-search), then points the connection at FixTarget if one is set; it reports success exactly
  // when FixTarget holds a value, and TFixture sets Connection before any call.
  bool AttemptAutoHeal(bool AInteractive) override {
    Calls << AInteractive;
    if (During) During();
    if (FixTarget) Connection->SetTarget(*FixTarget);
    return FixTarget.has_value();
  }
  // One entry per call, holding the AInteractive argument; a start that fails to connect is
  // expected to leave exactly {true}.
  QList<bool> Calls;
  // What happens while the search runs.
  std::function<void()> During;
  // Empty means the search finds nothing and the connection keeps its lost target.
  std::optional<TDbTarget> FixTarget;
  TAdoConnection* Connection = nullptr;
};

class TDialogs final : public IOperatorDialogs {
 public:
  // Every question is kept in order and answered with the preset Answer, which starts as false, so
  // the operator says No unless a test changes it.
  bool Confirm(const QString& text) override {
    Questions << text;
    return Answer;
  }
  // Counts how often the operator is taken to the database settings, which the tests expect only
  // after a Yes.
  void Menu_DatabaseSettingsClick() override { ++SettingsShown; }
  bool Answer = false;
  QStringList Questions;
  int SettingsShown = 0;
};

// A void step that does nothing and always reports zero voids, so no void processing touches the
// log.
class TNoVoids final : public IVoidStep {
 public:
  void ProcessVoidedItems(TCycleContext&) override {}
  int VoidsNotedInLastRun() const override { return 0; }
};

struct TFixture {
  // Members are built in declaration order, not initialiser order: Folder exists before Log uses
  // its path, and Connection, Statements, Voids, Report, Journal and Printer exist before Cycle
  // and Controller take them.
  explicit TFixture(TTestDatabase::TKind kind)
      : Db(TTestDatabase::Create(kind)),
        Log(Folder.path(), TSystemClock::Instance()),
        Control(Connection, Log),
        Statements(Connection),
        Keeper(Connection, Log),
        Cycle({Connection, Statements, Log, Keeper, Voids, Report, Printer, Journal, Outlet},
              Folder.path()),
        Session(Control, Connection),
        Controller({Cycle, Log, Statements, Session, Healer, Dialogs, Outlet}) {
    // The test database becomes the target only after every member is built; tests that need a
    // dead server replace it afterwards with LostTarget().
    Connection.SetTarget(Db->Target());
    Healer.Connection = &Connection;
    // Stop is declared before Controller, so it is destroyed after it and the pointer stays valid
    // for the controller's whole life.
    Controller.SetStopSwitch(&Stop);
  }
  // The log lines without their times.
  QStringList Lines() const {
    QStringList lines;
    // Strips the leading clock time, e.g. "09:05:07 pm - Timer Stopped" becomes "Timer Stopped";
    // static so the pattern is compiled once.
    static const QRegularExpression time(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d [ap]m - "));
    // Each line is taken by value, so remove() changes the copy and never the log's own lines.
    for (QString line : Log.ScreenLines()) lines << line.remove(time);
    return lines;
  }

  static TOutletIdentity Outlet() {
    // All three values are "1", matching the Customer_ID = 1 rows that the settings tests edit and
    // the outlet named in the refusal message.
    return {QStringLiteral("1"), QStringLiteral("1"), QStringLiteral("1")};
  }
  // The database where no server answers any more: a moved file, a closed port.
  TDbTarget LostTarget() const {
    TDbTarget lost = Db->Target();
    // The embedded database gets a path that does not exist, e.g. "db.sqlite" becomes
    // "db.sqlite.moved".
    if (Db->Kind() == TTestDatabase::TKind::Sqlite)
      lost.Source += QStringLiteral(".moved");
    else
      lost.Source = lost.Source.section(QLatin1Char(','), 0, 0) + QStringLiteral(",1");
    return lost;
  }

  // Declared first, so the temporary folder exists before the log opens in it and is removed only
  // after everything else is gone.
  QTemporaryDir Folder;
  std::unique_ptr<TTestDatabase> Db;
  TActivityLog Log;
  TAdoConnection Connection;
  TDbConnectionControl Control;
  TOrderStatements Statements;
  TConnectionKeeper Keeper;
  TNoVoids Voids;
  TRecordingReport Report;
  TPrintJournal Journal{QString()};
  TRecordingPrinter Printer;
  TPrintCycle Cycle;
  TSession Session;
  THealer Healer;
  TDialogs Dialogs;
  TStopSwitch Stop;
  TServiceController Controller;
};

// The exact screen lines of a successful start with times removed; the search test reuses them
// from index 2, after the connection has been made.
const QStringList KStartLines = {
    QStringLiteral("Trying to Start Printing Server"),
    QStringLiteral("Trying to Connect to DB Server"),
    QStringLiteral("Connection to DB Server is Successful"),
    QStringLiteral("Trying to Read Settings Record"),
    QStringLiteral("Reading Settings Done Successfully"),
    QStringLiteral("Timer Enabled. Checking for new orders every >5< seconds")};

// The five lines every stop writes, whether the service was running, was never started, or lost
// its database.
const QStringList KStopLines = {QStringLiteral("Stopping Timer"), QStringLiteral("Timer Stopped"),
                                QStringLiteral("Disconnecting Database"),
                                QStringLiteral("Database Disconnected"),
                                QStringLiteral("Ready To Start Again")};

}  // namespace

// Runs once on each database kind.
class TServiceControllerTest : public QObject {
  Q_OBJECT

 public:
  explicit TServiceControllerTest(TTestDatabase::TKind kind) : FKind(kind) {}

 private:
  TTestDatabase::TKind FKind;

 private slots:
  void initTestCase() {
    // Runs once before any test function, so the Postgres run is gated by MARJOLA_REQUIRE_POSTGRES
    // as a whole.
    if (FKind == TTestDatabase::TKind::Postgres) MARJOLA_REQUIRE_POSTGRES();
  }

  // A stop asked while the start runs ends the start at its next step: no timer, no question to
  // the operator, the connection closed.
  void aStopDuringTheStartEndsIt_data() {
    QTest::addColumn<bool>("serverLost");
    QTest::addColumn<bool>("searchFinds");
    // The first two rows ask for the stop from inside the search after the first connect has
    // failed; the last asks for it before the start begins.
    QTest::newRow("during a search that finds nothing") << true << false;
    QTest::newRow("during a search that finds the server") << true << true;
    QTest::newRow("while connecting") << false << false;
  }
  void aStopDuringTheStartEndsIt() {
    QFETCH(bool, serverLost);
    QFETCH(bool, searchFinds);
    TFixture f(FKind);
    if (serverLost) {
      f.Connection.SetTarget(f.LostTarget());
      // Captures the fixture by reference; the stop is requested while AttemptAutoHeal runs, so
      // even a search that restores the target must not lead to a running service.
      f.Healer.During = [&f] { f.Stop.RequestStop(); };
      if (searchFinds) f.Healer.FixTarget = f.Db->Target();
    } else {
      f.Stop.RequestStop();
    }
    // The spy must exist before the click, because StartFinished is emitted during
    // btn_StartServiceClick itself.
    QSignalSpy started(&f.Controller, &TServiceController::StartFinished);
    f.Controller.btn_StartServiceClick();
    QCOMPARE(started.size(), 1);
    QCOMPARE(started.first().first().toBool(), false);
    QVERIFY(!f.Controller.IsRunning());
    QVERIFY(f.Controller.StartEnabled());
    QVERIFY(f.Dialogs.Questions.isEmpty());
    QVERIFY(!f.Connection.Connected());
    QCOMPARE(f.Lines().last(), QStringLiteral("Start abandoned: the service was asked to stop"));
  }

  void aStartThatSucceedsRunsTheTimer() {
    TFixture f(FKind);
    // Written only to the file; the exact comparison below expects it not to be among ScreenLines.
    f.Log.WriteToLogFile(QStringLiteral("Printing Server Launched"));
    QSignalSpy started(&f.Controller, &TServiceController::StartFinished);
    f.Controller.btn_StartServiceClick();
    QCOMPARE(f.Lines(), KStartLines);
    QVERIFY(f.Controller.IsRunning());
    QVERIFY(!f.Controller.StartEnabled());
    QVERIFY(f.Controller.StopEnabled());
    QVERIFY(f.Connection.Connected());
    QCOMPARE(started.first().first().toBool(), true);

    // Exit runs the full stop, so the stop lines follow the start lines directly.
    f.Controller.btn_ExitClick();
    QCOMPARE(f.Lines().mid(KStartLines.size()), KStopLines);
    QVERIFY(!f.Controller.IsRunning());
    QVERIFY(f.Controller.StartEnabled());
    QVERIFY(!f.Connection.Connected());
  }

  void printingOptionsDecide_data() {
    QTest::addColumn<QString>("options");
    QTest::addColumn<bool>("runs");
    // Values are SQL literals put into the update; only the exact text 'ScreenOnly' keeps the
    // service from running, while another case, a trailing blank or NULL lets it run.
    QTest::newRow("ScreenOnly") << QStringLiteral("'ScreenOnly'") << false;
    QTest::newRow("other case") << QStringLiteral("'screenonly'") << true;
    QTest::newRow("trailing blank") << QStringLiteral("'ScreenOnly '") << true;
    QTest::newRow("NULL") << QStringLiteral("null") << true;
  }
  void printingOptionsDecide() {
    QFETCH(QString, options);
    QFETCH(bool, runs);
    TFixture f(FKind);
    f.Db->Exec(
        QStringLiteral("update POSGeneralSettings set Printing_Options = %1 where Customer_ID = 1;")
            .arg(options));
    f.Controller.btn_StartServiceClick();
    QCOMPARE(f.Controller.IsRunning(), runs);
    QCOMPARE(f.Controller.StartEnabled(), !runs);
    if (!runs) {
      // Skips the first four start lines, up to "Trying to Read Settings Record".
      QCOMPARE(f.Lines().mid(4),
               (QStringList{
                   QStringLiteral("Reading Settings Done Successfully"),
                   QStringLiteral("Printing Options is >Screen Only<, No Need for Print Server!"),
                   QStringLiteral("Database Disconnected")}));
      QVERIFY(!f.Connection.Connected());
    }
  }

  void aSettingsRecordThatIsNotUniqueOrUnreadableRefusesTheStart_data() {
    QTest::addColumn<QString>("change");
    QTest::addColumn<QStringList>("lines");
    // Three lines after the fourth start line; named() replaces the middle one with the message
    // naming the outlet and the count found.
    const QStringList failed = {QStringLiteral("Database Disconnected"),
                                QStringLiteral("Reading Settings Failed"),
                                QStringLiteral("Could Not Start Printing Server")};
    // A record that is missing or not unique names the outlet looked for.
    const auto named = [&failed](int records) {
      QStringList lines = failed;
      lines[1] = QStringLiteral(
                     "Reading Settings Failed: the database holds %1 settings records "
                     "(POSGeneralSettings) for Customer_ID \"1\", Restaurant_ID \"1\", Outlet_ID "
                     "\"1\" (the values under the Printing Server key of the settings file); it "
                     "needs exactly one")
                     .arg(records);
      return lines;
    };
    QTest::newRow("two rows")
        << QStringLiteral("insert into POSGeneralSettings values (1, 1, 1, 'Print', 0, '');")
        << named(2);
    QTest::newRow("no row") << QStringLiteral("delete from POSGeneralSettings;") << named(0);
    QTest::newRow("column missing")
        << QStringLiteral(
               "drop table POSGeneralSettings;\ncreate table POSGeneralSettings (Customer_ID "
               "bigint, "
               "Restaurant_ID bigint, Outlet_ID bigint, Printing_Options varchar(255));")
        << QStringList{QStringLiteral(
               "POSGeneralSettingsQ: Field 'Use_Packaging_Printer' not found")} +
               failed;
  }
  void aSettingsRecordThatIsNotUniqueOrUnreadableRefusesTheStart() {
    QFETCH(QString, change);
    QFETCH(QStringList, lines);
    TFixture f(FKind);
    f.Db->Exec(change);
    f.Controller.btn_StartServiceClick();
    QCOMPARE(f.Lines().mid(4), lines);
    QVERIFY(!f.Controller.IsRunning());
    QVERIFY(f.Controller.StartEnabled());
    QVERIFY(!f.Connection.Connected());
  }

  void anUnreachableServerIsSearchedForThenTheOperatorIsAsked_data() {
    QTest::addColumn<bool>("found");
    QTest::addColumn<bool>("answer");
    QTest::newRow("found on the network") << true << false;
    QTest::newRow("not found, operator says No") << false << false;
    QTest::newRow("not found, operator says Yes") << false << true;
  }
  void anUnreachableServerIsSearchedForThenTheOperatorIsAsked() {
    QFETCH(bool, found);
    QFETCH(bool, answer);
    TFixture f(FKind);
    f.Connection.SetTarget(f.LostTarget());
    if (found) f.Healer.FixTarget = f.Db->Target();
    f.Dialogs.Answer = answer;
    f.Controller.btn_StartServiceClick();
    // The search runs exactly once, interactively, whatever its result.
    QCOMPARE(f.Healer.Calls, QList<bool>{true});
    // The connection's own error (its heading, then the driver's message, on one line with the
    // line breaks escaped) stands between the attempt and the search.
    const QStringList lines = f.Lines();
    // The doubled backslashes make this a literal backslash-r-backslash-n in the text: the break
    // is escaped, not real.
    QVERIFY2(lines.at(2).startsWith(QStringLiteral("General Database Connection Error \\r\\n")),
             qPrintable(lines.at(2)));
    const qsizetype search = lines.indexOf(QStringLiteral(
        "Initial DB connection failed. Initiating automatic LAN discovery on Port 1433..."));
    // The search line must come right after the connection error, at index 3.
    QVERIFY2(search == 3, qPrintable(lines.join(QLatin1Char('\n'))));
    if (found) {
      QCOMPARE(lines.at(search + 1),
               QStringLiteral("Auto-Discovery succeeded! DB connection established."));
      // After discovery the start goes on as normal, from "Connection to DB Server is Successful"
      // to the timer line.
      QCOMPARE(lines.mid(search + 2), KStartLines.mid(2));
      QVERIFY(f.Dialogs.Questions.isEmpty());
      QVERIFY(f.Controller.IsRunning());
    } else {
      QCOMPARE(lines.last(), QStringLiteral("Could Not Connect to DB Server"));
      QCOMPARE(f.Dialogs.Questions.size(), 1);
      QVERIFY(f.Dialogs.Questions.first().endsWith(
          QStringLiteral("\r\n\r\nWould you like to open Database Connection Settings now?")));
      // The settings dialog opens only when the operator answers Yes.
      QCOMPARE(f.Dialogs.SettingsShown, answer ? 1 : 0);
      QVERIFY(f.Controller.StartEnabled());
      QVERIFY(!f.Controller.IsRunning());
    }
  }

  void startIsRefusedSilentlyWhileTheUpdateCheckRuns() {
    TFixture f(FKind);
    f.Controller.BeginUpdateCheck();
    QVERIFY(!f.Controller.StartEnabled());
    f.Controller.btn_StartServiceClick();
    // Only BeginUpdateCheck's own line is present: the click adds nothing to the log and opens no
    // connection.
    QCOMPARE(f.Lines(), QStringList{QStringLiteral("Checking for new version")});
    QVERIFY(!f.Connection.Connected());
    f.Controller.EndUpdateCheck();
    QVERIFY(f.Controller.StartEnabled());
  }

  void stopAfterAFailedReopenWritesItsFiveLines() {
    TFixture f(FKind);
    f.Controller.btn_StartServiceClick();
    QVERIFY(f.Controller.IsRunning());
    // The connection is given up and the database can no longer be opened: the embedded file
    // now holds something else, the server's port is closed.
    f.Session.DisconnectDatabaseServer();
    if (FKind == TTestDatabase::TKind::Sqlite) {
      QFile file(f.Db->Target().Source);
      QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
      // Replaces the embedded file with 200 copies of a 15-byte line, 3000 bytes that SQLite
      // cannot open.
      file.write(QByteArray("not a database\n").repeated(200));
    } else {
      f.Connection.SetTarget(f.LostTarget());
    }
    // One cycle tries to reopen, fails and writes exactly one connection error.
    f.Cycle.CheckAndPrint();
    QVERIFY(!f.Connection.Connected());
    QCOMPARE(f.Lines().filter(QStringLiteral("General Database Connection Error")).size(), 1);

    f.Controller.btn_StopServiceClick();
    QCOMPARE(f.Lines().mid(f.Lines().size() - KStopLines.size()), KStopLines);
    QVERIFY(f.Controller.StartEnabled());
  }

  void stopOnAStoppedServiceWritesItsFiveLines() {
    TFixture f(FKind);
    // A stop with nothing running still writes all five lines and leaves Start enabled, Stop
    // disabled.
    f.Controller.btn_StopServiceClick();
    QCOMPARE(f.Lines(), KStopLines);
    QVERIFY(f.Controller.StartEnabled());
    QVERIFY(!f.Controller.StopEnabled());
  }
};

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  int failures = 0;
  for (const TTestDatabase::TKind kind :
       {TTestDatabase::TKind::Sqlite, TTestDatabase::TKind::Postgres}) {
    // A fresh test object per kind; both runs receive the same command line.
    TServiceControllerTest test(kind);
    failures += QTest::qExec(&test, argc, argv);
  }
  // The sum of failures over both runs, so any failure in either gives a nonzero exit code.
  return failures;
}
#include "tst_servicecontroller.moc"
