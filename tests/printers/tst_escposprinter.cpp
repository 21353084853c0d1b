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
  timeouts.SendStallMs = 5000;
  return timeouts;
}

TPrinterRoute RouteTo(const TFakeEscPosPrinter& device, int dots = 576) {
  return TPrinterRoute::EscPos(device.Address(), device.Port(), dots);
}

// The failure's message, empty when the ticket printed; `mayStillPrint` receives what the job
// says after a failure.
QString TryPrint(TEscPosPrinter& printer, const IReport& ticket, const QString& station,
                 bool* mayStillPrint = nullptr) {
  std::unique_ptr<ITicketJob> job;
  try {
    job = printer.Submit(ticket, station);
    job->Wait({});
    return {};
  } catch (const EPrinterError& error) {
    if (mayStillPrint) *mayStillPrint = job && job->MayStillPrint();
    return error.Message();
  }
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
    bool mayStillPrint = false;
    QCOMPARE(TryPrint(printer, FTicket, QStringLiteral("Grill"), &mayStillPrint), message);
    QCOMPARE(device.CutCount(), cuts);
    // A ticket that reached the printer is not known to be lost: it must not count as unprinted.
    QCOMPARE(mayStillPrint, cuts > 0);
    QVERIFY(device.StatusRequests() >= 1);
  }

  // A printer that hangs up in the middle fails the ticket; once it works again the retry prints
  // the ticket once.
  void closedInTheMiddleThenRecovers() {
    TFakeEscPosPrinter device;
    QVERIFY(device.Listen());
    device.CloseAfterImageBytes(20000);
    TEscPosPrinter printer(RouteTo(device), ShortTimeouts());

    bool mayStillPrint = false;
    QCOMPARE(TryPrint(printer, FTicket, QStringLiteral("Grill"), &mayStillPrint),
             QStringLiteral("Grill: closed the connection while printing"));
    QCOMPARE(device.CutCount(), 0);
    QVERIFY(mayStillPrint);  // part of it may be on paper

    QCOMPARE(TryPrint(printer, FTicket, QStringLiteral("Grill")), QString());
    QCOMPARE(device.CutCount(), 1);
    QCOMPARE(device.Tickets().size(), 1);
  }

  // A printer slower than the line: its answer to the status asked after the ticket comes only
  // once it has printed the ticket. At 20 mm/s (a slow thermal printer) and through a pause of
  // the head in the middle, the ticket is confirmed once, never taken for failed.
  void aSlowPrinterIsWaitedFor_data() {
    QTest::addColumn<int>("bytesPerSecond");
    QTest::addColumn<int>("stallMs");
    // 20 mm/s at 8 rows a millimetre and 72 bytes a row.
    QTest::newRow("20 mm/s") << 20 * 8 * 72 << 0;
    QTest::newRow("a pause of 4 s in the middle") << 0 << 4000;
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
    TEscPosPrinter printer(RouteTo(device), timeouts);
    QCOMPARE(TryPrint(printer, FTicket, QStringLiteral("Grill")), QString());
    QCOMPARE(device.Tickets().size(), 1);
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
    QCOMPARE(TryPrint(printer, FTicket, QStringLiteral("Grill")),
             QStringLiteral("Grill: refused the connection at 127.0.0.1:%1").arg(port));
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
