// Starting and stopping the service against a real database, with doubles for the operator and
// the network search.
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "../print/PrintDoubles.h"
#include "app/ServiceController.h"
#include "app/ServiceInterfaces.h"
#include "core/Clock.h"
#include "print/ActivityLog.h"
#include "print/PrintCycle.h"
#include "support/TestDatabase.h"

namespace {

// The session over the same keeper the print cycle uses: a real open, and a close with its line.
class TSession final : public IDatabaseSession {
 public:
  // Forwards the connection test and the disconnect to the same keeper the print cycle holds, so
  // the controller and the cycle share one connection state.
  explicit TSession(TConnectionKeeper& keeper) : FKeeper(keeper) {}
  bool isConnectDBServer() override { return FKeeper.isConnectDBServer(); }
  void DisconnectDatabaseServer() override { FKeeper.HandleDatabaseDisconnection(); }
  // Always reports connected, whatever the keeper's state.
  bool IsConnected() const override { return true; }

 private:
  TConnectionKeeper& FKeeper;
};

// Records each call's interactive flag. When FixTarget is set, it points the connection at that
// target and reports success; otherwise it leaves the connection alone and reports failure.
class THealer final : public IAutoHealer {
 public:
  bool AttemptAutoHeal(bool AInteractive) override {
    Calls << AInteractive;
    // Connection must be set before the first call; TFixture sets it in its constructor.
    if (FixTarget) Connection->SetTarget(*FixTarget);
    return FixTarget.has_value();
  }
  QList<bool> Calls;
  std::optional<TDbTarget> FixTarget;
  TAdoConnection* Connection = nullptr;
};

// Records every question asked, answers each one with Answer, and counts how often the database
// settings were opened.
class TDialogs final : public IOperatorDialogs {
 public:
  bool Confirm(const QString& text) override {
    Questions << text;
    return Answer;
  }
  void Menu_DatabaseSettingsClick() override { ++SettingsShown; }
  bool Answer = false;
  QStringList Questions;
  int SettingsShown = 0;
};

// A void step that does nothing and always reports zero voided items.
class TNoVoids final : public IVoidStep {
 public:
  void ProcessVoidedItems() override {}
  int VoidsNotedInLastRun() const override { return 0; }
};

// Members are built in declaration order, which the initialiser list follows. Folder comes before
// Log so the log can use its path, every part of the cycle comes before Cycle, and Controller
// comes last, after everything it refers to.
struct TFixture {
  TFixture()
      : Db(TTestDatabase::Create(TTestDatabase::TKind::Sqlite)),
        Log(Folder.path(), TSystemClock::Instance()),
        Statements(Connection),
        Keeper(Connection, Log),
        Cycle({Connection, Statements, Log, Keeper, Voids, Report, Printer, Journal, Outlet},
              Folder.path()),
        Session(Keeper),
        Controller({Cycle, Log, Statements, Session, Healer, Dialogs, Outlet}) {
    // The target is set after all members exist; a start click later connects to it.
    Connection.SetTarget(Db->Target());
    // The healer needs the connection so it can point it at a found target.
    Healer.Connection = &Connection;
  }
  // The log lines without their times.
  QStringList Lines() const {
    QStringList lines;
    // Strips a leading 12-hour time stamp; for example, "02:15:07 pm - Timer Stopped" becomes
    // "Timer Stopped". Lines without a stamp stay whole.
    static const QRegularExpression time(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d [ap]m - "));
    // The line is taken by value, so removing the stamp leaves the log's own lines untouched.
    for (QString line : Log.ScreenLines()) lines << line.remove(time);
    return lines;
  }

  // All three ids are "1", the same Customer_ID the settings updates below target.
  static TOutletIdentity Outlet() {
    return {QStringLiteral("1"), QStringLiteral("1"), QStringLiteral("1")};
  }

  QTemporaryDir Folder;
  std::unique_ptr<TTestDatabase> Db;
  TActivityLog Log;
  TAdoConnection Connection;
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
  TServiceController Controller;
};

// The full screen log of a successful start, in order.
const QStringList KStartLines = {
    QStringLiteral("Trying to Start Printing Server"),
    QStringLiteral("Trying to Connect to DB Server"),
    QStringLiteral("Connection to DB Server is Successful"),
    QStringLiteral("Trying to Read Settings Record"),
    QStringLiteral("Reading Settings Done Successfully"),
    QStringLiteral("Timer Enabled. Checking for new orders every >5< seconds")};

// The stop sequence. It is written even when nothing runs, as
// stopOnAStoppedServiceWritesItsFiveLines shows.
const QStringList KStopLines = {QStringLiteral("Stopping Timer"), QStringLiteral("Timer Stopped"),
                                QStringLiteral("Disconnecting Database"),
                                QStringLiteral("Database Disconnected"),
                                QStringLiteral("Ready To Start Again")};

}  // namespace

class TServiceControllerTest : public QObject {
  Q_OBJECT

 private slots:
  void aStartThatSucceedsRunsTheTimer() {
    TFixture f;
    // This goes to the log file only. Comparing Lines with KStartLines proves it never reaches the
    // screen lines.
    f.Log.WriteToLogFile(QStringLiteral("Printing Server Launched"));
    QSignalSpy started(&f.Controller, &TServiceController::StartFinished);
    f.Controller.btn_StartServiceClick();
    QCOMPARE(f.Lines(), KStartLines);
    QVERIFY(f.Controller.IsRunning());
    QVERIFY(!f.Controller.StartEnabled());
    QVERIFY(f.Controller.StopEnabled());
    QVERIFY(f.Connection.Connected());
    // The first argument of the first StartFinished signal is true on success.
    QCOMPARE(started.first().first().toBool(), true);

    // Exit stops a running service, so the five stop lines follow the start lines.
    f.Controller.btn_ExitClick();
    QCOMPARE(f.Lines().mid(KStartLines.size()), KStopLines);
    QVERIFY(!f.Controller.IsRunning());
    QVERIFY(f.Controller.StartEnabled());
    QVERIFY(!f.Connection.Connected());
  }

  void printingOptionsDecide_data() {
    QTest::addColumn<QString>("options");
    QTest::addColumn<bool>("runs");
    // Only this exact value refuses the start. The rows below show that a different case, a
    // trailing blank or NULL all let it run.
    QTest::newRow("ScreenOnly") << QStringLiteral("'ScreenOnly'") << false;
    QTest::newRow("other case") << QStringLiteral("'screenonly'") << true;
    QTest::newRow("trailing blank") << QStringLiteral("'ScreenOnly '") << true;
    QTest::newRow("NULL") << QStringLiteral("null") << true;
  }
  void printingOptionsDecide() {
    QFETCH(QString, options);
    QFETCH(bool, runs);
    TFixture f;
    // The value is spliced into the SQL as it stands, so each row carries its own quotes or the
    // bare null.
    f.Db->Exec(
        QStringLiteral("update POSGeneralSettings set Printing_Options = %1 where Customer_ID = 1;")
            .arg(options));
    f.Controller.btn_StartServiceClick();
    QCOMPARE(f.Controller.IsRunning(), runs);
    QCOMPARE(f.Controller.StartEnabled(), !runs);
    if (!runs) {
      // mid(4) skips the first four start lines. After the read, the refusal and the disconnect
      // follow, with no timer or stop lines.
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
    const QStringList failed = {QStringLiteral("Database Disconnected"),
                                QStringLiteral("Reading Settings Failed"),
                                QStringLiteral("Could Not Start Printing Server")};
    // Adds a second settings row next to the existing one, so the read finds more than one record.
    QTest::newRow("two rows")
        << QStringLiteral("insert into POSGeneralSettings values (1, 1, 1, 'Print', 0, '');")
        << failed;
    QTest::newRow("no row") << QStringLiteral("delete from POSGeneralSettings;") << failed;
    // Rebuilds the table without Use_Packaging_Printer, so the read first logs the missing field
    // and then the same three failure lines.
    QTest::newRow("column missing")
        << QStringLiteral(
               "drop table POSGeneralSettings;\ncreate table POSGeneralSettings (Customer_ID "
               "bigint, "
               "Restaurant_ID bigint, Outlet_ID bigint, Printing_Options nvarchar(255));")
        << QStringList{QStringLiteral(
               "POSGeneralSettingsQ: Field 'Use_Packaging_Printer' not found")} +
               failed;
  }
  void aSettingsRecordThatIsNotUniqueOrUnreadableRefusesTheStart() {
    QFETCH(QString, change);
    QFETCH(QStringList, lines);
    TFixture f;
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
    TFixture f;
    // Changing the source makes the first connection attempt fail.
    TDbTarget lost = f.Db->Target();
    lost.Source += QStringLiteral(".moved");
    f.Connection.SetTarget(lost);
    // Only in this row does the healer point the connection back at the real database.
    if (found) f.Healer.FixTarget = f.Db->Target();
    f.Dialogs.Answer = answer;
    f.Controller.btn_StartServiceClick();
    // The healer is called exactly once, in interactive mode, in every row.
    QCOMPARE(f.Healer.Calls, QList<bool>{true});
    // The connection's own two-line error stands between the attempt and the search.
    const QStringList lines = f.Lines();
    // Index 2 is the first of the connection's two error lines, trailing blank included. The
    // search line follows at index 4.
    QCOMPARE(lines.at(2), QStringLiteral("General Database Connection Error "));
    QCOMPARE(
        lines.at(4),
        QStringLiteral(
            "Initial DB connection failed. Initiating automatic LAN discovery on Port 1433..."));
    if (found) {
      QCOMPARE(lines.at(5), QStringLiteral("Auto-Discovery succeeded! DB connection established."));
      // After a successful search, the log resumes from "Connection to DB Server is Successful" as
      // in a normal start, and no question is asked.
      QCOMPARE(lines.mid(6), KStartLines.mid(2));
      QVERIFY(f.Dialogs.Questions.isEmpty());
      QVERIFY(f.Controller.IsRunning());
    } else {
      QCOMPARE(lines.last(), QStringLiteral("Could Not Connect to DB Server"));
      QCOMPARE(f.Dialogs.Questions.size(), 1);
      // One question is asked, and settings open only when the operator answers Yes.
      QVERIFY(f.Dialogs.Questions.first().endsWith(
          QStringLiteral("\r\n\r\nWould you like to open Database Connection Settings now?")));
      QCOMPARE(f.Dialogs.SettingsShown, answer ? 1 : 0);
      QVERIFY(f.Controller.StartEnabled());
      QVERIFY(!f.Controller.IsRunning());
    }
  }

  void startIsRefusedSilentlyWhileTheUpdateCheckRuns() {
    TFixture f;
    // While the update check runs, Start is disabled and a click only logs the version check,
    // without connecting.
    f.Controller.BeginUpdateCheck();
    QVERIFY(!f.Controller.StartEnabled());
    f.Controller.btn_StartServiceClick();
    QCOMPARE(f.Lines(), QStringList{QStringLiteral("Checking for new version")});
    QVERIFY(!f.Connection.Connected());
    f.Controller.EndUpdateCheck();
    QVERIFY(f.Controller.StartEnabled());
  }

  void stopOnAStoppedServiceWritesItsFiveLines() {
    TFixture f;
    // Stopping a service that never started still writes all five lines and leaves Start enabled
    // and Stop disabled.
    f.Controller.btn_StopServiceClick();
    QCOMPARE(f.Lines(), KStopLines);
    QVERIFY(f.Controller.StartEnabled());
    QVERIFY(!f.Controller.StopEnabled());
  }
};

// Runs without a GUI application, since every operator dialog here is a double.
QTEST_GUILESS_MAIN(TServiceControllerTest)
#include "tst_servicecontroller.moc"
