#include <QElapsedTimer>
#include <QScopeGuard>
#include <QtTest>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "core/Errors.h"
#include "printers/CupsPrinter.h"
#include "printers/TicketDouble.h"
#include "support/CupsSandbox.h"
#include "support/FakeEscPosPrinter.h"

namespace {

constexpr int ShortTimeoutSeconds = 3;
constexpr int IppJobCanceled = 7;
constexpr int IppJobAborted = 8;
constexpr int IppJobCompleted = 9;

}  // namespace

// Tickets through a private cupsd to socket printers on 127.0.0.1 that keep what they receive.
// Every queue has a device of its own, so a ticket that went to the wrong queue shows.
class TestCupsPrinter : public QObject {
  Q_OBJECT

 private:
  TCupsSandbox FSandbox;
  std::map<QString, std::unique_ptr<TSocketPrinterDevice>> FDevices;  // by queue name

  TSocketPrinterDevice& Device(const QString& queue) { return *FDevices.at(queue); }

  std::map<QString, int> DocumentCounts() const {
    std::map<QString, int> counts;
    for (const auto& [queue, device] : FDevices) counts[queue] = device->DocumentCount();
    return counts;
  }

  int JobCount() {
    int count = 0;
    for (const auto& entry : FDevices) count += static_cast<int>(FSandbox.Jobs(entry.first).size());
    return count;
  }

  // Raises nothing itself: returns the printer's message, or an empty text when it printed.
  static QString TryPrint(TCupsPrinter& printer, const IReport& ticket, const QString& station) {
    try {
      printer.PrintTicket(ticket, station);
      return {};
    } catch (const EPrinterError& error) {
      return error.Message();
    }
  }

 private slots:
  void initTestCase() {
    if (const QString missing = TCupsSandbox::MissingTools(); !missing.isEmpty()) {
      QSKIP(qPrintable(missing));
    }
    QVERIFY2(FSandbox.Start(), qPrintable(FSandbox.ErrorString()));
    qputenv("CUPS_SERVER", QFile::encodeName(FSandbox.ServerSocket()));

    // Queue name, description. Fryer's description is the name of another queue; Cold can only
    // be found by its description, as CUPS forbids blanks in queue names.
    const QList<QPair<QString, QString>> queues{{"Grill", "Grill Station"},
                                                {"Fryer", "Grill"},
                                                {"Cold", "Cold Kitchen"},
                                                {"Dessert", "Dessert"},
                                                {"BarLeft", "Bar"},
                                                {"BarRight", "Bar"},
                                                {"Slow", "Slow"}};
    for (const auto& [name, description] : queues) {
      auto device = std::make_unique<TSocketPrinterDevice>();
      QVERIFY(device->Listen());
      QVERIFY2(FSandbox.AddRawQueue(name, device->Port(), description),
               qPrintable(FSandbox.ErrorString()));
      FDevices[name] = std::move(device);
    }
  }

  void printsOnTheMatchingQueue_data() {
    QTest::addColumn<QString>("station");
    QTest::addColumn<QString>("queue");
    QTest::newRow("queue name wins over another's description") << "Grill"
                                                                << "Grill";
    QTest::newRow("description") << "Cold Kitchen"
                                 << "Cold";
    QTest::newRow("description of a named queue") << "Grill Station"
                                                  << "Grill";
  }

  void printsOnTheMatchingQueue() {
    QFETCH(QString, station);
    QFETCH(QString, queue);
    auto expectedCounts = DocumentCounts();
    ++expectedCounts[queue];
    const TTicketDouble ticket(QStringLiteral("Order 305 for ") + station, QSizeF(72, 150.5));

    TCupsPrinter printer(ShortTimeoutSeconds);
    printer.PrintTicket(ticket, station);

    QTRY_COMPARE(Device(queue).DocumentCount(), expectedCounts[queue]);
    QCOMPARE(DocumentCounts(), expectedCounts);
    const QByteArray received = Device(queue).Documents().last();
    QCOMPARE(received, ticket.ExportPdf());
    QVERIFY(PdfText(received).contains(QStringLiteral("Order 305 for ") + station));

    const QList<TSandboxJob> jobs = FSandbox.Jobs(queue);
    QVERIFY2(!jobs.isEmpty(), qPrintable(FSandbox.ErrorString()));
    QCOMPARE(jobs.last().State, IppJobCompleted);
    QCOMPARE(jobs.last().Media, QStringLiteral("custom_72x150.5mm_72x150.5mm"));
  }

  void noMatchingQueueIsAnError_data() {
    QTest::addColumn<QString>("station");
    QTest::addColumn<QString>("reason");
    QTest::newRow("unknown") << "Pastry"
                             << "not found";
    QTest::newRow("name differs in case") << "GRILL"
                                          << "not found";
    QTest::newRow("description differs in case") << "cold kitchen"
                                                 << "not found";
    QTest::newRow("empty") << ""
                           << "not found";
    QTest::newRow("description shared") << "Bar"
                                        << "is ambiguous";
  }

  void noMatchingQueueIsAnError() {
    QFETCH(QString, station);
    QFETCH(QString, reason);
    const auto counts = DocumentCounts();
    const int jobs = JobCount();

    TCupsPrinter printer(ShortTimeoutSeconds);
    const QString message = TryPrint(printer, TTicketDouble(QStringLiteral("lost")), station);

    QVERIFY2(message.startsWith(QStringLiteral("Printer \"%1\" %2").arg(station, reason)),
             qPrintable(message));
    QCOMPARE(JobCount(), jobs);
    QCOMPARE(DocumentCounts(), counts);
  }

  // Failing at once means submitting nothing, which the job list shows: a job that was sent and
  // cancelled after the time-out would still be listed.
  void unavailableQueueFailsAtOnce_data() {
    QTest::addColumn<std::function<bool(TCupsSandbox&)>>("makeUnavailable");
    QTest::addColumn<std::function<bool(TCupsSandbox&)>>("restore");
    QTest::addColumn<QString>("reason");
    QTest::newRow("stopped") << std::function([](TCupsSandbox& s) {
      return s.DisableQueue("Dessert");
    }) << std::function([](TCupsSandbox& s) { return s.EnableQueue("Dessert"); })
                             << "is stopped";
    QTest::newRow("rejecting") << std::function([](TCupsSandbox& s) {
      return s.RejectJobs("Dessert");
    }) << std::function([](TCupsSandbox& s) { return s.AcceptJobs("Dessert"); })
                               << "is not accepting jobs";
  }

  void unavailableQueueFailsAtOnce() {
    QFETCH(std::function<bool(TCupsSandbox&)>, makeUnavailable);
    QFETCH(std::function<bool(TCupsSandbox&)>, restore);
    QFETCH(QString, reason);
    QVERIFY2(makeUnavailable(FSandbox), qPrintable(FSandbox.ErrorString()));
    const auto restoreQueue = qScopeGuard([&] { restore(FSandbox); });
    const auto counts = DocumentCounts();

    TCupsPrinter printer(ShortTimeoutSeconds);
    const QString message = TryPrint(printer, TTicketDouble(QStringLiteral("x")), "Dessert");

    QVERIFY2(message.startsWith(QStringLiteral("Printer \"Dessert\" ") + reason),
             qPrintable(message));
    QVERIFY(FSandbox.Jobs(QStringLiteral("Dessert")).isEmpty());
    QCOMPARE(DocumentCounts(), counts);
  }

  // The device refuses connections, so the job cannot finish. After the time-out the job must be
  // gone for good: when the device comes back, only the next ticket arrives. CUPS works through a
  // queue in order, so a job left alive would have reached the device first.
  void deviceThatNeverAnswersTimesOutAndCancels() {
    TSocketPrinterDevice& device = Device(QStringLiteral("Slow"));
    const quint16 port = device.Port();
    device.Close();
    TCupsPrinter printer(ShortTimeoutSeconds);

    const QString message = TryPrint(printer, TTicketDouble(QStringLiteral("stale")), "Slow");
    QVERIFY2(message.startsWith(
                 QStringLiteral("Printer \"Slow\" did not finish the job within 3 seconds")),
             qPrintable(message));
    QList<TSandboxJob> jobs = FSandbox.Jobs(QStringLiteral("Slow"));
    QCOMPARE(jobs.size(), 1);
    QCOMPARE(jobs.first().State, IppJobCanceled);

    QVERIFY(device.Listen(port));
    const TTicketDouble fresh(QStringLiteral("fresh"));
    printer.PrintTicket(fresh, QStringLiteral("Slow"));
    QTRY_COMPARE(device.DocumentCount(), 1);
    QCOMPARE(device.Documents().first(), fresh.ExportPdf());
    jobs = FSandbox.Jobs(QStringLiteral("Slow"));
    QCOMPARE(jobs.size(), 2);
    QCOMPARE(jobs.last().State, IppJobCompleted);
  }

  // A printer that takes part of a long ticket and then resets the connection: the socket
  // backend fails in the middle. Under either error policy the print server ends the job while
  // it was being sent (aborts it, or stops the queue and sends the job back to wait, where it is
  // cancelled), so the ticket failed part-way: no more of it prints, it is not waited for until
  // the time-out, and the job says that the printer has part of it.
  void printerThatBreaksOffInTheMiddle_data() {
    QTest::addColumn<QString>("policy");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<int>("state");
    QTest::newRow("abort-job") << "abort-job"
                               << "aborted the job" << IppJobAborted;
    QTest::newRow("stop-printer, CUPS's default")
        << "stop-printer"
        << "stopped while printing the job" << IppJobCanceled;
  }
  void printerThatBreaksOffInTheMiddle() {
    QFETCH(QString, policy);
    QFETCH(QString, reason);
    QFETCH(int, state);
    const QString queue = QStringLiteral("Cut_") + QString(policy).remove(QLatin1Char('-'));
    // Slow enough that the job is seen being sent before the printer breaks off.
    constexpr int KTaken = 64 * 1024;
    TFakeEscPosPrinter device;
    QVERIFY(device.Listen());
    device.SetBytesPerSecond(KTaken);
    device.ResetAfter(KTaken);
    QVERIFY2(FSandbox.AddRawQueue(queue, device.Port()), qPrintable(FSandbox.ErrorString()));
    QProcess lpadmin;
    lpadmin.start(QStringLiteral("lpadmin"), {QStringLiteral("-p"), queue, QStringLiteral("-o"),
                                              QStringLiteral("printer-error-policy=") + policy});
    QVERIFY(lpadmin.waitForFinished(30000) && lpadmin.exitCode() == 0);
    const auto enable = qScopeGuard([&] { FSandbox.EnableQueue(queue); });

    // More than the backend's socket can hold, so that its writes meet the reset.
    const TTicketDouble ticket(QStringLiteral("Order 77"), QSizeF(72, 120), 8 * 1024 * 1024);
    TCupsPrinter printer(60);
    const std::unique_ptr<ITicketJob> job = printer.Submit(ticket, queue);
    QString message;
    try {
      job->Wait({});
    } catch (const EPrinterError& error) {
      message = error.Message();
    }
    QVERIFY2(message.startsWith(QStringLiteral("Printer \"%1\" %2 (").arg(queue, reason)),
             qPrintable(message + QLatin1Char('\n') + FSandbox.ErrorLog()));
    QVERIFY(job->TookPart());
    QVERIFY(!job->MayStillPrint());
    QVERIFY(job->MayBeUnsent());
    QCOMPARE(FSandbox.Jobs(queue).last().State, state);
    QCOMPARE(device.BytesReceived(), qint64(KTaken));
  }

  // A print server that takes connections and answers nothing: the first ticket waits one
  // time-out and says so, the next station's fails at once, and a stop ends a wait at once.
  void aHungPrintServerCostsOneTimeOutAndAStopEndsTheWait() {
    const pid_t daemon = static_cast<pid_t>(FSandbox.DaemonPid());
    QVERIFY(::kill(daemon, SIGSTOP) == 0);
    const auto resume = qScopeGuard([daemon] { ::kill(daemon, SIGCONT); });
    TStopSwitch stop;
    TCupsPrinter printer(1, &stop);
    const TTicketDouble ticket(QStringLiteral("Order 1"));

    QElapsedTimer timer;
    timer.start();
    QString message = TryPrint(printer, ticket, QStringLiteral("Grill"));
    QCOMPARE(message, QStringLiteral("Printer \"Grill\" cannot be looked up (the print server did "
                                     "not answer within 1 s)"));
    QVERIFY(timer.elapsed() < 3000);
    timer.restart();
    message = TryPrint(printer, ticket, QStringLiteral("Dessert"));
    QVERIFY2(message.contains(QStringLiteral("did not answer within 1 s a moment ago")),
             qPrintable(message));
    QVERIFY(timer.elapsed() < 500);

    // A printer of its own, which has not met the silence yet, waits until the stop.
    TCupsPrinter patient(60, &stop);
    timer.restart();
    // The operator's Stop, from another thread while this one waits.
    std::jthread operatorStop([&stop] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      stop.RequestStop();
    });
    try {
      patient.PrintTicket(ticket, QStringLiteral("Grill"));
      QFAIL("a ticket printed on a frozen print server");
    } catch (const EMarjolaError& error) {
      QVERIFY2(error.Message().contains(QStringLiteral("the service is stopping")), error.what());
    }
    QVERIFY(timer.elapsed() < 1500);
  }
};

QTEST_MAIN(TestCupsPrinter)
#include "tst_cupsprinter.moc"
