#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unicode/ubidi.h>
#include <unicode/ushape.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <QtTest>

#include "core/Errors.h"
#include "printers/EscPosPrinter.h"
#include "report/ReportTestSupport.h"
#include "support/FakeEscPosPrinter.h"

namespace {

using TPrinted = TFakeEscPosPrinter::TTextTicket;

TEscPosTimeouts ShortTimeouts() {
  TEscPosTimeouts timeouts;
  timeouts.ConnectMs = 2000;
  timeouts.AnswerMs = 1000;
  timeouts.SendStallMs = 5000;
  return timeouts;
}

TPrinterRoute Route(const QString& text) {
  QString error;
  const std::optional<TPrinterRoute> route = TPrinterRoute::Parse(text, &error);
  if (!route) qFatal("route %s: %s", qPrintable(text), qPrintable(error));
  return *route;
}

QString TryPrint(const TPrinterRoute& route, const IReport& ticket, QString* note = nullptr) {
  try {
    std::unique_ptr<ITicketJob> job =
        TEscPosPrinter(route, ShortTimeouts()).Submit(ticket, QStringLiteral("Grill"));
    job->Wait({});
    if (note) *note = job->Note();
    return {};
  } catch (const EPrinterError& error) {
    return error.Message();
  }
}

QStringList Texts(const TPrinted& ticket) {
  QStringList lines;
  for (const auto& line : ticket.Lines) lines << line.Text;
  return lines;
}

// What a reader sees in a printed line: the visual order taken back to the stored order and
// Arabic presentation forms back to plain letters.
QString AsStored(const QString& visual) {
  UErrorCode status = U_ZERO_ERROR;
  UBiDi* bidi = ubidi_open();
  ubidi_setReorderingMode(bidi, UBIDI_REORDER_INVERSE_LIKE_DIRECT);
  ubidi_setPara(bidi, reinterpret_cast<const UChar*>(visual.utf16()), int32_t(visual.size()),
                UBIDI_DEFAULT_LTR, nullptr, &status);
  QString logical(visual.size() * 2 + 2, QChar());
  int32_t length =
      ubidi_writeReordered(bidi, reinterpret_cast<UChar*>(logical.data()), int32_t(logical.size()),
                           UBIDI_DO_MIRRORING | UBIDI_REMOVE_BIDI_CONTROLS, &status);
  ubidi_close(bidi);
  logical.truncate(length);
  QString plain(logical.size() * 2 + 2, QChar());
  length = u_shapeArabic(reinterpret_cast<const UChar*>(logical.utf16()), int32_t(logical.size()),
                         reinterpret_cast<UChar*>(plain.data()), int32_t(plain.size()),
                         U_SHAPE_LETTERS_UNSHAPE | U_SHAPE_LAMALEF_RESIZE, &status);
  if (U_FAILURE(status)) return QStringLiteral("<%1>").arg(u_errorName(status));
  plain.truncate(length);
  return plain.trimmed();
}

}  // namespace

// Text-mode tickets as a fake ESC/POS printer receives them, decoded back line by line: layout,
// code pages (Latin and Arabic), red, bell, control characters in the data, and the device lines
// (a pseudo-terminal at a set speed, a FIFO standing in for a USB printer).
class TestEscPosText : public QObject {
  Q_OBJECT

 private:
  TFixedClock FClock{QDateTime(QDate(2024, 3, 5), QTime(19, 6))};

  void PrepareOrder(TReport& ticket, const TKitchenData& data) {
    data.Bind(ticket);
    ticket.LoadFromFile(ShippedTemplate(QStringLiteral("en/rep_KitchenOrder.fr3")),
                        TLoadMode::Strict);
    ticket.PrepareReport();
  }

  // A void ticket filled in as the void printing fills it.
  void PrepareVoid(TReport& ticket) {
    ticket.LoadFromFile(ShippedTemplate(QStringLiteral("mix/rep_KitchenVoid.fr3")),
                        TLoadMode::Strict);
    ticket.SetObjectText(QStringLiteral("Mem_OrderSequence"), QStringLiteral("42"));
    ticket.SetObjectText(QStringLiteral("Mem_AffectedCount"), QStringLiteral("1"));
    ticket.SetObjectText(QStringLiteral("Mem_Items"),
                         QString::fromUtf8("1 x Burger\r\nRemarks | ملاحظات:\r\nno onion"));
    ticket.SetObjectText(QStringLiteral("Mem_Reason"), QStringLiteral("Guest changed mind"));
    ticket.PrepareReport();
  }

  static TKitchenData EnglishOrder() {
    TKitchenData data;
    data.AddHeader();
    data.AddLine(QStringLiteral("Chicken Shawarma plate with extra garlic sauce"), QString(),
                 QStringLiteral("no garlic"), 2);
    data.AddLine(QString::fromUtf8("Crème brûlée"), QString(), QString(), 12);
    return data;
  }

  static TKitchenData ArabicOrder() {
    TKitchenData data;
    data.AddHeader();
    data.AddLine(QStringLiteral("Shawarma plate"), QString::fromUtf8("صحن شاورما دجاج"),
                 QString::fromUtf8("بدون ثوم"), 2);
    data.AddLine(QStringLiteral("Hummus"), QString::fromUtf8("حمص بالطحينة والليمون"), QString(),
                 3);
    return data;
  }

 private slots:
  void englishTicketDecodesLineByLine_data() {
    QTest::addColumn<QString>("codePage");
    QTest::addColumn<int>("table");
    QTest::newRow("cp437") << "cp437" << 0;
    QTest::newRow("cp858") << "cp858" << 19;
    QTest::newRow("windows-1252") << "windows-1252" << 16;
  }

  // The demo restaurant's kitchen ticket on 42 columns: the header's big lines in double size,
  // the columns of names and quantities aligned, a long name wrapped within its column, rules as
  // dashes, and one cut at the end.
  void englishTicketDecodesLineByLine() {
    QFETCH(QString, codePage);
    QFETCH(int, table);
    const TKitchenData data = EnglishOrder();
    TReport ticket(FClock);
    PrepareOrder(ticket, data);
    TFakeEscPosPrinter device;
    QVERIFY(device.Listen());
    QString note;
    QCOMPARE(
        TryPrint(Route(device.Url() + "?mode=text&columns=42&codepage=" + codePage), ticket, &note),
        QString());
    QCOMPARE(note, QString());

    QCOMPARE(device.CutCount(), 1);
    QCOMPARE(device.UnknownBytes(), 0);
    const QList<TPrinted> printed = device.TextTickets();
    QCOMPARE(printed.size(), 1);
    QCOMPARE(printed.first().CodeTable, table);
    const QStringList expected = {
        QStringLiteral("              Dine In"),
        QStringLiteral("                  Hall A"),
        QStringLiteral("                 Table 7"),
        QStringLiteral(" Order Seq: 42"),
        QStringLiteral(" Open Time: 07:05 PM"),
        QStringLiteral(" Captain: Sam"),
        QStringLiteral(" Notes:"),
        QStringLiteral(" No salt"),
        QStringLiteral("Item Name                           Qty"),
        QStringLiteral("-----------------------------------------"),
        QStringLiteral("Chicken Shawarma plate with extra    2"),
        QStringLiteral("garlic sauce"),
        QStringLiteral("no garlic"),
        QStringLiteral("------------------------------------------"),
        QString::fromUtf8("Crème brûlée                        12"),
        QStringLiteral("------------------------------------------"),
        QStringLiteral(" 05/03/2024                         19:06"),
        QStringLiteral("        Marjola Management System"),
    };
    QCOMPARE(Texts(printed.first()), expected);
    const auto& lines = printed.first().Lines;
    // 14 pt prints double size, 12 pt double height, 11 pt normal; bold where the template says.
    QVERIFY(lines.at(0).DoubleHeight && lines.at(0).DoubleWidth && lines.at(0).Bold);
    QVERIFY(lines.at(1).DoubleHeight && !lines.at(1).DoubleWidth && lines.at(1).Bold);
    QVERIFY(!lines.at(3).DoubleHeight && lines.at(3).Bold);
    QVERIFY(!lines.at(10).DoubleHeight && !lines.at(10).Bold);
    for (const auto& line : lines) QVERIFY(!line.Red);
  }

  void arabicTicketDecodesLineByLine_data() {
    QTest::addColumn<QString>("codePage");
    QTest::addColumn<int>("table");
    QTest::newRow("cp864") << "cp864" << 37;
    QTest::newRow("windows-1256") << "windows-1256" << 50;
  }

  // Arabic names print in their column as the template aligns them (left, as on the raster
  // ticket), shaped (CP864) and in visual order: read back right to left they are the names as
  // stored. Nothing prints as "?".
  void arabicTicketDecodesLineByLine() {
    QFETCH(QString, codePage);
    QFETCH(int, table);
    const TKitchenData data = ArabicOrder();
    TReport ticket(FClock);
    PrepareOrder(ticket, data);
    TFakeEscPosPrinter device;
    QVERIFY(device.Listen());
    QString note;
    QCOMPARE(TryPrint(Route(device.Url() + "?mode=text&codepage=" + codePage + "&columns=42"),
                      ticket, &note),
             QString());
    QCOMPARE(note, QString());
    const QList<TPrinted> printed = device.TextTickets();
    QCOMPARE(printed.size(), 1);
    QCOMPARE(printed.first().CodeTable, table);

    QStringList stored;
    for (const QString& line : Texts(printed.first())) stored << AsStored(line);
    const qsizetype first =
        stored.indexOf(QStringLiteral("Shawarma plate                       2"));
    QVERIFY2(first > 0, qPrintable(stored.join(u'\n')));
    QCOMPARE(
        stored.mid(first, 7),
        (QStringList{QStringLiteral("Shawarma plate                       2"),
                     QString::fromUtf8("صحن شاورما دجاج"), QString::fromUtf8("بدون ثوم"),
                     QString(42, u'-'), QStringLiteral("Hummus                               3"),
                     QString::fromUtf8("حمص بالطحينة والليمون"), QString(42, u'-')}));
    const QString arabicLine = Texts(printed.first()).at(first + 1);
    QVERIFY2(!arabicLine.contains(u'?'), qPrintable(arabicLine));
    QCOMPARE(arabicLine.size(), 15);
    if (codePage == QLatin1String("cp864")) {
      // Shaped: the first letter as printed (the name's last) is a presentation form.
      QVERIFY2(arabicLine.at(0).unicode() >= 0xFE70, qPrintable(arabicLine));
    }
  }

  // Red exactly where the cook must not miss it: the order's line remarks and the whole void
  // ticket; everything else black, and a cut after each ticket.
  void redOnVoidsAndRemarks() {
    const TKitchenData data = ArabicOrder();
    TReport order(FClock);
    PrepareOrder(order, data);
    TReport voidTicket(FClock);
    PrepareVoid(voidTicket);
    TFakeEscPosPrinter device;
    QVERIFY(device.Listen());
    const TPrinterRoute route = Route(device.Url() + "?mode=text&codepage=cp864&red=voids,remarks");
    QCOMPARE(TryPrint(route, order), QString());
    QCOMPARE(TryPrint(route, voidTicket), QString());

    QCOMPARE(device.CutCount(), 2);
    const QList<TPrinted> printed = device.TextTickets();
    QCOMPARE(printed.size(), 2);
    QStringList red;
    for (const auto& line : printed.at(0).Lines) {
      if (line.Red) red << AsStored(line.Text);
    }
    QCOMPARE(red, QStringList{QString::fromUtf8("بدون ثوم")});
    int voidLines = 0;
    for (const auto& line : printed.at(1).Lines) {
      if (line.Text.trimmed().isEmpty()) continue;
      QVERIFY2(line.Red, qPrintable(line.Text));
      ++voidLines;
    }
    QVERIFY(voidLines >= 10);
    QVERIFY(Texts(printed.at(1)).contains(QStringLiteral("       *** VOID ITEM ***")));
    QVERIFY(Texts(printed.at(1)).contains(QStringLiteral(" no onion")));

    // Without the option nothing is red.
    TFakeEscPosPrinter black;
    QVERIFY(black.Listen());
    QCOMPARE(TryPrint(Route(black.Url() + "?mode=text&codepage=cp864"), voidTicket), QString());
    const QList<TPrinted> blackTickets = black.TextTickets();
    for (const auto& line : blackTickets.first().Lines) QVERIFY(!line.Red);
  }

  // Bytes in a remark that a printer would obey (ESC @, GS V: cut, NUL, DLE EOT: status) print
  // as "?": the ticket is cut once, at its end, its code page stays, nothing is asked.
  void controlCharactersInDataAreNoCommands() {
    TKitchenData data;
    data.AddHeader();
    const char remark[] = "no\x1b@\x1dV\x42\x00onion\x10\x04\x01\x1bp\x00";
    data.AddLine(QStringLiteral("Burger"), QString(),
                 QString::fromLatin1(remark, sizeof(remark) - 1), 1);
    TReport ticket(FClock);
    PrepareOrder(ticket, data);
    TFakeEscPosPrinter device;
    QVERIFY(device.Listen());
    QCOMPARE(TryPrint(Route(device.Url() + "?mode=text&codepage=cp864&buzzer=1"), ticket),
             QString());

    QCOMPARE(device.CutCount(), 1);
    QCOMPARE(device.UnknownBytes(), 0);
    QCOMPARE(device.StatusRequests(), 4);
    const QList<TPrinted> printed = device.TextTickets();
    QCOMPARE(printed.size(), 1);
    QCOMPARE(printed.first().CodeTable, 37);
    QCOMPARE(printed.first().Rings, 1);
    QVERIFY2(Texts(printed.first()).contains(QStringLiteral("no?@?VB?onion????p?")),
             qPrintable(Texts(printed.first()).join(u'\n')));
  }

  // A character the code page lacks prints as "?", and the job's note names each such
  // character once for the ticket's log line.
  void missingCharactersAreNamedOnce() {
    TKitchenData data;
    data.AddHeader();
    data.AddLine(QStringLiteral("Soup"), QString::fromUtf8("شوربة"), QString(), 1);
    data.AddLine(QStringLiteral("Salad"), QString::fromUtf8("سلطة"), QString(), 1);
    TReport ticket(FClock);
    PrepareOrder(ticket, data);
    TFakeEscPosPrinter device;
    QVERIFY(device.Listen());
    QString note;
    QCOMPARE(TryPrint(Route(device.Url() + "?mode=text"), ticket, &note), QString());
    QStringList names;
    for (const QString& line : Texts(device.TextTickets().first())) {
      if (line.contains(u'?')) names << line.trimmed();
    }
    QCOMPARE(names, (QStringList{QStringLiteral("?????"), QStringLiteral("????")}));
    QVERIFY2(note.startsWith(QStringLiteral("Printer Grill: 8 characters printed as \"?\", code "
                                            "page cp437 lacks them: ")),
             qPrintable(note));
    for (const QChar letter : QString::fromUtf8("شوربةسلط")) QCOMPARE(note.count(letter), 1);
  }

  // The bell rings as often as set after a new ticket, never after a reprint.
  void bellRingsForNewTicketsOnly() {
    const TKitchenData data = EnglishOrder();
    TReport ticket(FClock);
    PrepareOrder(ticket, data);
    TFakeEscPosPrinter device;
    QVERIFY(device.Listen());
    const TPrinterRoute route = Route(device.Url() + "?mode=text&buzzer=3");
    QCOMPARE(TryPrint(route, ticket), QString());
    ticket.SetObjectVisible(QStringLiteral("Mem_Reprint"), true);
    ticket.PrepareReport();
    QCOMPARE(TryPrint(route, ticket), QString());

    const QList<TPrinted> printed = device.TextTickets();
    QCOMPARE(printed.size(), 2);
    QCOMPARE(printed.at(0).Rings, 3);
    QCOMPARE(printed.at(1).Rings, 0);
    QVERIFY(Texts(printed.at(1)).first().contains(QStringLiteral("*** REPRINT ***")));
  }

  // A serial printer on a pseudo-terminal: the line is set to the route's speed, the ticket
  // arrives whole, and the printer's status answers count as on the network.
  void serialLine() {
    int far = -1, near = -1;
    char name[256] = {};
    QVERIFY(::openpty(&far, &near, name, nullptr, nullptr) == 0);
    const auto closeBoth = qScopeGuard([&] {
      ::close(far);
      ::close(near);
    });
    TFakeEscPosPrinter device;
    QVERIFY(device.Serve(far, true));
    const TKitchenData data = EnglishOrder();
    TReport ticket(FClock);
    PrepareOrder(ticket, data);
    const TPrinterRoute route =
        Route(QStringLiteral("escpos://%1?baud=19200&mode=text").arg(QLatin1String(name)));
    QCOMPARE(TryPrint(route, ticket), QString());

    termios line{};
    QVERIFY(::tcgetattr(near, &line) == 0);
    QCOMPARE(::cfgetospeed(&line), speed_t(B19200));
    QCOMPARE(line.c_oflag & OPOST, tcflag_t(0));  // bytes pass as they are
    QVERIFY(line.c_cflag & CRTSCTS);              // a full printer holds the line back
    QCOMPARE(device.CutCount(), 1);
    QCOMPARE(device.StatusRequests(), 4);
    QCOMPARE(Texts(device.TextTickets().first()).at(3), QStringLiteral(" Order Seq: 42"));

    device.SetStatus(TFakeEscPosPrinter::TStatus::PaperEnd);
    QCOMPARE(TryPrint(route, ticket), QStringLiteral("Grill: paper end"));
    QCOMPARE(device.CutCount(), 1);
  }

  void usbLineThroughFifo_data() {
    QTest::addColumn<QString>("mode");
    QTest::newRow("text") << "text";
    QTest::newRow("raster") << "raster";
  }

  // A FIFO stands in for /dev/usb/lp0, a line that takes bytes and answers nothing: the ticket
  // counts as printed once the line took it all, and no status is asked.
  void usbLineThroughFifo() {
    QFETCH(QString, mode);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("lp0"));
    QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
    // Read and write, so that the reader never sees the program's close as the end.
    const int reader = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
    QVERIFY(reader >= 0);
    const auto closeReader = qScopeGuard([&] { ::close(reader); });
    TFakeEscPosPrinter device;
    QVERIFY(device.Serve(reader, false));
    const TKitchenData data = EnglishOrder();
    TReport ticket(FClock);
    PrepareOrder(ticket, data);

    const TPrinterRoute route = Route(QStringLiteral("escpos://%1?mode=%2").arg(path, mode));
    QCOMPARE(TryPrint(route, ticket), QString());
    QTRY_COMPARE(device.CutCount(), 1);
    QCOMPARE(device.StatusRequests(), 0);
    if (mode == QLatin1String("text")) {
      QCOMPARE(Texts(device.TextTickets().first()).size(), 18);
    } else {
      QCOMPARE(device.Tickets().size(), 1);
      QCOMPARE(device.Tickets().first().width(), 576);
    }
  }

  // A device line that stops taking bytes in the middle of a ticket (a USB printer jammed, here
  // a FIFO with a small buffer whose reader stops): the write stalls, and after the stall limit
  // the ticket failed part-way, the message saying how far it got.
  void deviceThatStopsTakingBytes() {
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("lp0"));
    QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
    const int reader = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
    QVERIFY(reader >= 0);
    const auto closeReader = qScopeGuard([&] { ::close(reader); });
    QVERIFY(::fcntl(reader, F_SETPIPE_SZ, 4096) > 0);
    TFakeEscPosPrinter device;
    device.StopReadingAfter(8192);
    QVERIFY(device.Serve(reader, false));
    const TKitchenData data = EnglishOrder();
    TReport ticket(FClock);
    PrepareOrder(ticket, data);

    TEscPosTimeouts timeouts = ShortTimeouts();
    timeouts.SendStallMs = 1500;
    const std::unique_ptr<ITicketJob> job =
        TEscPosPrinter(Route(QStringLiteral("escpos://%1?mode=raster").arg(path)), timeouts)
            .Submit(ticket, QStringLiteral("Grill"));
    QString message;
    try {
      job->Wait({});
    } catch (const EPrinterError& error) {
      message = error.Message();
    }
    static const QRegularExpression stopped(
        QStringLiteral("^Grill: stopped reading after (\\d+) of (\\d+) bytes$"));
    const QRegularExpressionMatch match = stopped.match(message);
    QVERIFY2(match.hasMatch(), qPrintable(message));
    // What the reader took and what waits in the pipe.
    QVERIFY2(match.captured(1).toInt() >= 8192 && match.captured(1).toInt() <= 8192 + 65536,
             qPrintable(message));
    QVERIFY(match.captured(1).toInt() < match.captured(2).toInt());
    QVERIFY(job->TookPart());
    QVERIFY(!job->MayStillPrint());
    QCOMPARE(device.CutCount(), 0);
  }

  void deviceFailures_data() {
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("message");
    QTest::newRow("unplugged") << "gone"
                               << "Grill: is not connected (%1 does not exist)";
    QTest::newRow("nobody reads") << "fifo"
                                  << "Grill: is not connected at %1 (No such device or address)";
  }

  void deviceFailures() {
    QFETCH(QString, device);
    QFETCH(QString, message);
    QTemporaryDir folder;
    const QString path = folder.filePath(device);
    if (device == QLatin1String("fifo"))
      QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
    const TKitchenData data = EnglishOrder();
    TReport ticket(FClock);
    PrepareOrder(ticket, data);
    QCOMPARE(TryPrint(Route(QStringLiteral("escpos://%1?mode=text").arg(path)), ticket),
             message.arg(path));
  }
};

QTEST_MAIN(TestEscPosText)
#include "tst_escpostext.moc"
