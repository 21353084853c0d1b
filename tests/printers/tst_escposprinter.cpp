#include <QElapsedTimer>
#include <QtTest>
#include <future>

#include "core/Errors.h"
#include "printers/EscPosPrinter.h"
#include "report/ReportTestSupport.h"
#include "support/FakeEscPosPrinter.h"

namespace {

using TStatus = TFakeEscPosPrinter::TStatus;

// Short enough that a silent printer fails the test quickly, long enough for a loaded machine.
TEscPosTimeouts ShortTimeouts() {
  TEscPosTimeouts timeouts;
  timeouts.ConnectMs = 2000;
  timeouts.AnswerMs = 1500;
  timeouts.PauseMs = 1000;
  timeouts.SendStallMs = 5000;
  timeouts.SlowestMmPerSecond = 200;
  return timeouts;
}

TPrinterRoute RouteTo(const TFakeEscPosPrinter& device, int dots = 576) {
  return TPrinterRoute::EscPos(device.Address(), device.Port(), dots);
}

// The failure's message, empty when the ticket printed; `job` receives the job, to ask what it
// says after a failure.
QString TryPrint(TEscPosPrinter& printer, const IReport& ticket, const QString& station,
                 std::unique_ptr<ITicketJob>* job = nullptr) {
  std::unique_ptr<ITicketJob> own;
  std::unique_ptr<ITicketJob>& submitted = job ? *job : own;
  try {
    submitted = printer.Submit(ticket, station);
    submitted->Wait({});
    return {};
  } catch (const EPrinterError& error) {
    return error.Message();
  }
}

// "taken of size" from a message that says how much of the ticket the printer took.
std::pair<qint64, qint64> TakenOf(const QString& message) {
  static const QRegularExpression counts(QStringLiteral(" after (\\d+) of (\\d+) bytes"));
  const QRegularExpressionMatch match = counts.match(message);
  if (!match.hasMatch()) return {-1, -1};
  return {match.captured(1).toLongLong(), match.captured(2).toLongLong()};
}

}  // namespace

// Tickets to a fake network ESC/POS printer on 127.0.0.1: the image it decodes against the
// report engine's own rendering, and every way the printer can refuse a ticket.
class TestEscPosPrinter : public QObject {
  Q_OBJECT

 private:
  TFixedClock FClock{QDateTime(QDate(2024, 3, 5), QTime(19, 6))};
  TKitchenData FData;
  TReport FTicket{FClock};

 private slots:
  void initTestCase() {
    FData.AddHeader();
    FData.AddLine(QStringLiteral("Chicken Shawarma plate"), QString::fromUtf8("صحن شاورما دجاج"),
                  QStringLiteral("no garlic"), 2);
    FData.AddLine(QStringLiteral("Lentil soup"), QString::fromUtf8("شوربة عدس بالليمون"));
    FData.AddLine(QStringLiteral("Hummus"), QString::fromUtf8("حمص بالطحينة"),
                  QString::fromUtf8("بدون ثوم"), 3);
    FTicket.BindDataSet(&FData.Master);
    FTicket.BindDataSet(&FData.Lines);
    FTicket.LoadFromFile(ShippedTemplate(QStringLiteral("en/rep_KitchenOrder.fr3")),
                         TLoadMode::Strict);
    FTicket.PrepareReport();
    QCOMPARE(FTicket.PreparedPageCount(), 1);
  }

  void printsTheTicketAsLaidOut_data() {
    QTest::addColumn<int>("dots");
    QTest::newRow("80 mm, 576 dots") << 576;
    QTest::newRow("58 mm, 384 dots") << 384;
  }

  // The printer gets the ticket as the engine paints it at the printer's resolution: same size,
  // the same pixels black, Arabic included; then one feed and one cut, and nothing unknown.
  void printsTheTicketAsLaidOut() {
    QFETCH(int, dots);
    TFakeEscPosPrinter device;
    QVERIFY(device.Listen());
    TEscPosPrinter printer(RouteTo(device, dots), ShortTimeouts());
    QCOMPARE(TryPrint(printer, FTicket, QStringLiteral("Grill")), QString());

    QCOMPARE(device.CutCount(), 1);
    QCOMPARE(device.FeedCount(), 1);
    QCOMPARE(device.UnknownBytes(), 0);
    const QList<QImage> tickets = device.Tickets();
    QCOMPARE(tickets.size(), 1);
    const QImage received = tickets.first().convertToFormat(QImage::Format_Grayscale8);

    const double dotsPerInch = dots * 25.4 / FTicket.PreparedPageSizeMm(0).width();
    const QImage expected =
        FTicket.RenderPageImage(0, dotsPerInch).convertToFormat(QImage::Format_Grayscale8);
    QCOMPARE(received.size(), expected.size());

    qint64 agree = 0, black = 0, expectedBlack = 0;
    for (int y = 0; y < expected.height(); ++y) {
      const uchar* got = received.constScanLine(y);
      const uchar* want = expected.constScanLine(y);
      for (int x = 0; x < expected.width(); ++x) {
        const bool gotBlack = got[x] < 128;
        const bool wantBlack = want[x] < 128;
        agree += gotBlack == wantBlack;
        black += gotBlack;
        expectedBlack += wantBlack;
      }
    }
    const qint64 pixels = qint64(expected.width()) * expected.height();
    const double agreement = double(agree) / pixels;
    QVERIFY2(agreement >= 0.99, qPrintable(QString::number(agreement)));
    // Not a blank ticket agreeing with a nearly blank one: the text is there in both.
    QVERIFY2(expectedBlack > pixels / 100, qPrintable(QString::number(expectedBlack)));
    QVERIFY2(black >= expectedBlack && black < expectedBlack * 3 / 2,
             qPrintable(QStringLiteral("%1 black, %2 expected").arg(black).arg(expectedBlack)));
  }

  void failsWithTheReasonInWords_data() {
    QTest::addColumn<int>("before");
    QTest::addColumn<int>("after");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("cuts");
    const int online = int(TStatus::Online);
    QTest::newRow("paper end before")
        << int(TStatus::PaperEnd) << online << "Grill: paper end" << 0;
    QTest::newRow("cover open before")
        << int(TStatus::CoverOpen) << online << "Grill: cover open" << 0;
    QTest::newRow("cutter error before")
        << int(TStatus::CutterError) << online << "Grill: cutter error" << 0;
    QTest::newRow("paper end after") << online << int(TStatus::PaperEnd) << "Grill: paper end" << 1;
    QTest::newRow("cover open after")
        << online << int(TStatus::CoverOpen) << "Grill: cover open" << 1;
    QTest::newRow("no answer") << int(TStatus::NoAnswer) << online
                               << "Grill: does not answer at 127.0.0.1:%1" << 0;
    // It takes the whole ticket and never answers again.
    QTest::newRow("no answer after")
        << online << int(TStatus::NoAnswer) << "Grill: does not answer at 127.0.0.1:%1" << 1;
  }

  void failsWithTheReasonInWords() {
    QFETCH(int, before);
    QFETCH(int, after);
    QFETCH(QString, message);
    QFETCH(int, cuts);
    TFakeEscPosPrinter device;
    QVERIFY(device.Listen());
    device.SetStatus(TStatus(before));
    if (after != int(TStatus::Online)) device.SetStatusAfterTicket(TStatus(after));
    TEscPosPrinter printer(RouteTo(device), ShortTimeouts());

    if (message.contains(QLatin1String("%1"))) message = message.arg(device.Port());
    std::unique_ptr<ITicketJob> job;
    QCOMPARE(TryPrint(printer, FTicket, QStringLiteral("Grill"), &job), message);
    QCOMPARE(device.CutCount(), cuts);
    // A ticket the printer took in full is not known to be lost: it must not count as unprinted;
    // nor is it one the printer took only part of.
    QCOMPARE(job->MayStillPrint(), cuts > 0);
    QVERIFY(!job->TookPart());
    QVERIFY(device.StatusRequests() >= 1);
  }

  // A printer that hangs up in the middle, or stops reading for good (jammed), took part of the
  // ticket and no more of it will print: the ticket failed part-way, and the message says how
  // far it got. Once the printer works again the retry prints the ticket once.
  void cutOffInTheMiddleThenRecovers_data() {
    QTest::addColumn<bool>("jammed");
    QTest::addColumn<QString>("reason");
    QTest::newRow("closes the connection") << false << "closed the connection";
    QTest::newRow("stops reading") << true << "stopped reading";
  }
  void cutOffInTheMiddleThenRecovers() {
    QFETCH(bool, jammed);
    QFETCH(QString, reason);
    TFakeEscPosPrinter device;
    QVERIFY(device.Listen());
    if (jammed) {
      device.StopReadingAfter(20480);
    } else {
      device.CloseAfterImageBytes(20480);
    }
    TEscPosTimeouts timeouts = ShortTimeouts();
    timeouts.SendStallMs = 2000;
    TEscPosPrinter printer(RouteTo(device), timeouts);

    std::unique_ptr<ITicketJob> job;
    const QString message = TryPrint(printer, FTicket, QStringLiteral("Grill"), &job);
    QVERIFY2(message.startsWith(QStringLiteral("Grill: ") + reason + QStringLiteral(" after ")),
             qPrintable(message));
    const auto [taken, size] = TakenOf(message);
    // The status requests come first; the printer's kernel may hold a few KB beyond what it read.
    QVERIFY2(taken >= 20480 - 6 && taken < size, qPrintable(message));
    QVERIFY2(size > 40000, qPrintable(message));
    QVERIFY(job->TookPart());
    QVERIFY(!job->MayStillPrint());
    QCOMPARE(device.CutCount(), 0);

    device.StopReadingAfter(-1);
    QCOMPARE(TryPrint(printer, FTicket, QStringLiteral("Grill")), QString());
    QCOMPARE(device.CutCount(), 1);
    QCOMPARE(device.Tickets().size(), 1);
  }

  // A printer slower than the line: its answer to the status asked after the ticket comes only
  // once it has printed the ticket. The waits run from the printer's last progress, so a slow
  // printer (20 mm/s, a slow thermal one) and one that pauses in the middle and reads on have
  // their ticket confirmed once, although the ticket takes far longer than the stall limit and
  // the confirmation's wait together.
  void aSlowPrinterIsWaitedFor_data() {
    QTest::addColumn<int>("bytesPerSecond");
    QTest::addColumn<int>("stallMs");
    // 20 mm/s at 8 rows a millimetre and 72 bytes a row.
    QTest::newRow("20 mm/s") << 20 * 8 * 72 << 0;
    QTest::newRow("a pause of 2 s in the middle") << 20000 << 2000;
  }
  void aSlowPrinterIsWaitedFor() {
    QFETCH(int, bytesPerSecond);
    QFETCH(int, stallMs);
    TFakeEscPosPrinter device;
    QVERIFY(device.Listen());
    device.SetBytesPerSecond(bytesPerSecond);
    if (stallMs > 0) device.StallOnce(20000, stallMs);
    TEscPosTimeouts timeouts = ShortTimeouts();
    timeouts.AnswerMs = 1000;
    timeouts.PauseMs = 500;
    timeouts.SendStallMs = 3000;
    timeouts.SlowestMmPerSecond = 100;
    TEscPosPrinter printer(RouteTo(device), timeouts);
    QCOMPARE(TryPrint(printer, FTicket, QStringLiteral("Grill")), QString());
    QCOMPARE(device.Tickets().size(), 1);
    QCOMPARE(device.Connections(), 1);
  }

  // The kitchen bell rings after a new raster ticket too, never after a reprint.
  void bellRingsAfterNewTickets() {
    TFakeEscPosPrinter device;
    QVERIFY(device.Listen());
    TPrinterRoute route = RouteTo(device);
    route.Buzzer = 2;
    TEscPosPrinter printer(route, ShortTimeouts());
    QCOMPARE(TryPrint(printer, FTicket, QStringLiteral("Grill")), QString());
    QCOMPARE(device.Rings(), 2);

    FTicket.SetObjectVisible(QStringLiteral("Mem_Reprint"), true);
    FTicket.PrepareReport();
    const QString reprinted = TryPrint(printer, FTicket, QStringLiteral("Grill"));
    FTicket.SetObjectVisible(QStringLiteral("Mem_Reprint"), false);
    FTicket.PrepareReport();
    QCOMPARE(reprinted, QString());
    QCOMPARE(device.CutCount(), 2);
    QCOMPARE(device.Rings(), 2);
    QCOMPARE(device.UnknownBytes(), 0);
  }

  void refusedConnection() {
    quint16 port = 0;
    {
      TFakeEscPosPrinter gone;
      QVERIFY(gone.Listen());
      port = gone.Port();
    }
    TEscPosPrinter printer(TPrinterRoute::EscPos(QStringLiteral("127.0.0.1"), port),
                           ShortTimeouts());
    std::unique_ptr<ITicketJob> job;
    QCOMPARE(TryPrint(printer, FTicket, QStringLiteral("Grill"), &job),
             QStringLiteral("Grill: refused the connection at 127.0.0.1:%1").arg(port));
    QVERIFY(!job->MayStillPrint());
    QVERIFY(!job->TookPart());
  }

  // Stopping the service ends a wait on a silent printer at once, long before its time-out.
  void stopCancelsTheWait() {
    TFakeEscPosPrinter device;
    QVERIFY(device.Listen());
    device.SetStatus(TStatus::NoAnswer);
    TEscPosTimeouts patient = ShortTimeouts();
    patient.AnswerMs = 120000;
    TEscPosPrinter printer(RouteTo(device), patient);
    std::unique_ptr<ITicketJob> job = printer.Submit(FTicket, QStringLiteral("Grill"));

    std::stop_source stop;
    QElapsedTimer elapsed;
    elapsed.start();
    auto waiting = std::async(std::launch::async, [&] {
      try {
        job->Wait(stop.get_token());
        return QStringLiteral("printed");
      } catch (const EPrintCancelled& error) {
        return QStringLiteral("cancelled: ") + error.Message();
      } catch (const EPrinterError& error) {
        return error.Message();
      }
    });
    QTRY_VERIFY(device.StatusRequests() >= 1);
    stop.request_stop();
    QCOMPARE(waiting.get(),
             QStringLiteral("cancelled: Grill: not printed, the service is stopping"));
    QVERIFY(elapsed.elapsed() < patient.AnswerMs);
    QCOMPARE(device.CutCount(), 0);
  }

  // A stop in the middle of a ticket: the printer keeps what it took and gets nothing more, so
  // the ticket is cut off for good rather than arriving whole later from the kernel's queue.
  void stopInTheMiddleCutsTheTicketOff() {
    TFakeEscPosPrinter device;
    QVERIFY(device.Listen());
    device.SetBytesPerSecond(10000);
    TEscPosPrinter printer(RouteTo(device), ShortTimeouts());
    std::unique_ptr<ITicketJob> job = printer.Submit(FTicket, QStringLiteral("Grill"));

    std::stop_source stop;
    auto waiting = std::async(std::launch::async, [&] {
      try {
        job->Wait(stop.get_token());
        return QStringLiteral("printed");
      } catch (const EPrintCancelled& error) {
        return QStringLiteral("cancelled: ") + error.Message();
      } catch (const EPrinterError& error) {
        return error.Message();
      }
    });
    QTRY_VERIFY(device.BytesReceived() > 20000);
    stop.request_stop();
    QCOMPARE(waiting.get(), QStringLiteral("cancelled: Grill: the service stopped while the ticket "
                                           "was being sent; part of it may print"));
    QVERIFY(job->TookPart());
    QVERIFY(!job->MayStillPrint());
    // The printer reads what it had taken, then finds the connection reset.
    QTRY_COMPARE_WITH_TIMEOUT(device.OpenConnections(), 0, 30000);
    QCOMPARE(device.CutCount(), 0);
  }

  void statusQuery_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("ready");
    QTest::addColumn<QString>("text");
    QTest::newRow("online") << int(TStatus::Online) << true << "online";
    QTest::newRow("paper end") << int(TStatus::PaperEnd) << false << "paper end";
    QTest::newRow("cover open") << int(TStatus::CoverOpen) << false << "cover open";
  }

  void statusQuery() {
    QFETCH(int, status);
    QFETCH(bool, ready);
    QFETCH(QString, text);
    TFakeEscPosPrinter device;
    QVERIFY(device.Listen());
    device.SetStatus(TStatus(status));
    const TEscPosStatus answer = TEscPosPrinter::QueryStatus(RouteTo(device), ShortTimeouts());
    QCOMPARE(answer.Ready(), ready);
    QCOMPARE(answer.Describe(), text);
    QCOMPARE(device.CutCount(), 0);
  }

  void emptyTicketIsRefused() {
    TReport empty(FClock);
    empty.LoadFromFile(QStringLiteral("/nonexistent/rep_KitchenOrder.fr3"), TLoadMode::Lenient);
    empty.PrepareReport();
    TEscPosPrinter printer(TPrinterRoute::EscPos(QStringLiteral("127.0.0.1"), 9), ShortTimeouts());
    QCOMPARE(TryPrint(printer, empty, QStringLiteral("Grill")),
             QStringLiteral("Grill: cannot print an empty ticket"));
  }
};

QTEST_MAIN(TestEscPosPrinter)
#include "tst_escposprinter.moc"
