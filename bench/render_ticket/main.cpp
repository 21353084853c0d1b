// Benchmark of the kitchen ticket: load, prepare and export to PDF with the report engine, against
// the same content laid out by QTextDocument and printed to a QPdfWriter, in the same process.
// Also measures how much the peak resident memory grows over 1000 tickets made with one report
// object, as the print cycle makes them. Then the raster path of network ESC/POS printers: the
// same ticket laid out and rasterized for a 576-dot head with its printer bytes built, against the
// PDF export, and the bytes sent per ticket; and the text mode of impact printers beside it (time,
// bytes, and what each takes on a serial line). Last, the time per ticket of the same template
// with 1 000 to 19 000 objects more (the bound is 20 000), to show that the layout stays linear in
// the template's objects. Prints its figures; it is not a test.
//
// Usage: bench_render_ticket [timed-rounds]   (default 200)
//        bench_render_ticket sizes            (the template sizes alone)

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QPageSize>
#include <QPdfWriter>
#include <QTemporaryDir>
#include <QTextDocument>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

#include "printers/EscPosPrinter.h"
#include "report/Report.h"
#include "report/ReportInterfaces.h"

namespace {

class TRowsDataSet final : public IReportDataSet {
 public:
  TRowsDataSet(QString name, QVector<QHash<QString, QVariant>> rows)
      : FName(std::move(name)), FRows(std::move(rows)) {}
  QString Name() const override { return FName; }
  int RowCount() const override { return int(FRows.size()); }
  int CurrentRow() const override { return FRows.isEmpty() ? -1 : 0; }
  bool HasField(const QString& field) const override {
    return !FRows.isEmpty() && FRows.first().contains(field);
  }
  QVariant Value(int row, const QString& field) const override {
    return FRows.at(row).value(field);
  }

 private:
  QString FName;
  QVector<QHash<QString, QVariant>> FRows;
};

const QDateTime KOpened(QDate(2024, 3, 5), QTime(19, 5));

QHash<QString, QVariant> Header() {
  return {{"Master_ID", qint64(305)},       {"Order_Seq", 42},
          {"Order_Kind_Desc", "Dine In"},   {"Open_DateTime", KOpened},
          {"Waiter_Name", "Sam"},           {"Order_Upper_Line", "Hall A"},
          {"Order_Downer_Line", "Table 7"}, {"Master_Remarks", "Birthday table, serve together"}};
}

QVector<QHash<QString, QVariant>> Lines() {
  QVector<QHash<QString, QVariant>> rows;
  for (int i = 1; i <= 10; ++i) {
    rows.append({{"Category_Name_PL", "Mains"},
                 {"Category_Name_SL", QString::fromUtf8("أطباق رئيسية")},
                 {"Displayed_Name_PL", QStringLiteral("Chicken Shawarma plate %1").arg(i)},
                 {"Displayed_Name_SL", QString::fromUtf8("صحن شاورما دجاج")},
                 {"Remarks", i % 3 == 0 ? QStringLiteral("no garlic") : QString()},
                 {"Category_ID", qint64(3)},
                 {"QTY", i}});
  }
  return rows;
}

QString TemplatePath() {
  const QString beside =
      QDir(QCoreApplication::applicationDirPath()).filePath("Reports/en/rep_KitchenOrder.fr3");
  if (QFile::exists(beside)) return beside;
  return QStringLiteral(MARJOLA_SOURCE_DIR "/Reports/en/rep_KitchenOrder.fr3");
}

// The same ticket as HTML: header lines, one table row block per line, the footer.
QString TicketHtml(const QHash<QString, QVariant>& header,
                   const QVector<QHash<QString, QVariant>>& lines) {
  QString html = QStringLiteral("<html><body style=\"font-family:Arial; font-size:8pt\">");
  html += QStringLiteral("<p align=center style=\"font-size:14pt\"><b>%1</b></p>")
              .arg(header["Order_Kind_Desc"].toString());
  html += QStringLiteral("<p align=center style=\"font-size:12pt\"><b>%1<br>%2</b></p>")
              .arg(header["Order_Upper_Line"].toString(), header["Order_Downer_Line"].toString());
  html += QStringLiteral(
              "<p style=\"font-size:11pt\">Order Seq: <b>%1</b><br>Open Time: "
              "<b>%2</b><br>Captain: <b>%3</b></p>")
              .arg(header["Order_Seq"].toString(),
                   header["Open_DateTime"].toDateTime().toString("hh:mm AP"),
                   header["Waiter_Name"].toString());
  html += QStringLiteral("<p style=\"font-size:12pt\"><u>Notes:</u><br><b>%1</b></p>")
              .arg(header["Master_Remarks"].toString());
  html += QStringLiteral(
      "<table width=100% style=\"font-size:11pt\" cellspacing=0><tr><td>Item Name</td><td "
      "align=center>Qty</td></tr>");
  for (const auto& line : lines) {
    html += QStringLiteral(
                "<tr><td>%1<br>%2<br>%3</td><td align=center>%4</td></tr><tr><td "
                "colspan=2><hr></td></tr>")
                .arg(line["Displayed_Name_PL"].toString(), line["Displayed_Name_SL"].toString(),
                     line["Remarks"].toString(), line["QTY"].toString());
  }
  html +=
      QStringLiteral(
          "</table><p style=\"font-size:8pt\">%1 %2</p><p align=center "
          "style=\"font-size:8pt\">Marjola Management System</p></body></html>")
          .arg(QDate::currentDate().toString("dd/MM/yyyy"), QTime::currentTime().toString("HH:mm"));
  return html;
}

long PeakResidentKb() {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').first().toLong();
  }
  return -1;
}

// The kitchen template with `extra` more objects in a report summary: short texts in a grid of
// 20 columns, 1.6 mm apart, the largest grid a ticket of the maximum length has room for.
QByteArray TemplateWithObjects(const QString& path, int extra) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  QByteArray content = file.readAll();
  QByteArray band = "<band kind=\"report-summary\" height=\"1\" grow=\"true\" size=\"3\">\n";
  for (int i = 0; i < extra; ++i) {
    band += QStringLiteral("<text left=\"%1\" top=\"%2\" width=\"3.2\" height=\"1.5\">%3</text>\n")
                .arg(QString::number((i % 20) * 3.2), QString::number((i / 20) * 1.6),
                     QString::number(i % 10))
                .toUtf8();
  }
  band += "</band>\n";
  content.replace("</page>", band + "</page>");
  return content;
}

// The CPU time of the process, which a machine busy with other work inflates less than the wall
// time.
double ProcessCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The cost by the template's size: load + prepare + PDF, as the print cycle makes a ticket, and
// each step alone; and the time each object adds to the plain ticket, which stays the same at
// every size when the cost is linear in the objects.
int MeasureTemplateSizes(TReport& report, const QString& path) {
  QTemporaryDir folder;
  std::printf(
      "the ticket's template with more objects: median of 7 tickets (load + prepare + "
      "PDF)\n");
  double plainMs = 0;
  for (const int extra : {0, 1000, 5000, 10000, 19000}) {
    const QString big = folder.filePath(QStringLiteral("big_%1.fr3").arg(extra));
    QFile out(big);
    if (!out.open(QIODevice::WriteOnly) || out.write(TemplateWithObjects(path, extra)) < 0) {
      std::fprintf(stderr, "cannot write %s\n", qPrintable(big));
      return 1;
    }
    out.close();
    std::vector<double> whole, cpu, load, prepare, pdf;
    for (int i = 0; i < 7; ++i) {
      QElapsedTimer timer;
      QElapsedTimer step;
      const double cpuBefore = ProcessCpuMs();
      timer.start();
      step.start();
      report.LoadFromFile(big, TLoadMode::Strict);
      load.push_back(step.nsecsElapsed() / 1e6);
      step.start();
      report.PrepareReport();
      prepare.push_back(step.nsecsElapsed() / 1e6);
      step.start();
      report.ExportPdf();
      pdf.push_back(step.nsecsElapsed() / 1e6);
      whole.push_back(timer.nsecsElapsed() / 1e6);
      cpu.push_back(ProcessCpuMs() - cpuBefore);
    }
    std::printf("  %5d objects more: %7.1f ms per ticket (%.1f + %.1f + %.1f), CPU %.1f ms", extra,
                Median(whole), Median(load), Median(prepare), Median(pdf), Median(cpu));
    if (extra == 0) {
      plainMs = Median(whole);
      std::printf("\n");
    } else {
      std::printf(", %.1f us per object more\n", (Median(whole) - plainMs) * 1000.0 / extra);
    }
  }
  std::printf(
      "  target: <= 300 ms per ticket at the bound of 20 000 objects, and the same time "
      "per object at every size (linear)\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const bool onlySizes = argc > 1 && qstrcmp(argv[1], "sizes") == 0;
  const int rounds = argc > 1 && !onlySizes ? std::max(5, atoi(argv[1])) : 200;

  const QHash<QString, QVariant> header = Header();
  const QVector<QHash<QString, QVariant>> lines = Lines();
  TRowsDataSet master(QStringLiteral("repDS_OrdersMaster"), {header});
  TRowsDataSet orders(QStringLiteral("repDS_KitchenOrders"), lines);
  const QString path = TemplatePath();

  TReport report;
  report.BindDataSet(&master);
  report.BindDataSet(&orders);
  if (onlySizes) return MeasureTemplateSizes(report, path);
  qint64 pdfBytes = 0;
  auto ourTicket = [&] {
    report.LoadFromFile(path, TLoadMode::Lenient);
    report.PrepareReport();
    pdfBytes = report.ExportPdf().size();
  };

  // Memory: peak after the first 10 tickets, then after 1000.
  for (int i = 0; i < 10; ++i) ourTicket();
  const long peakAfter10 = PeakResidentKb();
  for (int i = 10; i < 1000; ++i) ourTicket();
  const long peakAfter1000 = PeakResidentKb();

  const QSizeF pageMm = report.PreparedPageSizeMm();
  const QString html = TicketHtml(header, lines);
  auto documentTicket = [&] {
    QByteArray pdf;
    QBuffer buffer(&pdf);
    buffer.open(QIODevice::WriteOnly);
    QPdfWriter writer(&buffer);
    writer.setPageSize(QPageSize(pageMm, QPageSize::Millimeter, QString(), QPageSize::ExactMatch));
    writer.setPageMargins(QMarginsF(5, 30, 1, 7.5), QPageLayout::Millimeter);
    QTextDocument document;
    document.setHtml(html);
    document.print(&writer);
    return pdf.size();
  };

  qint64 rasterBytes = 0;
  int rasterRows = 0;
  auto rasterTicket = [&] {
    report.LoadFromFile(path, TLoadMode::Lenient);
    report.PrepareReport();
    const QImage image = TEscPosPrinter::RasterizeTicket(report, 576);
    rasterRows = image.height();
    rasterBytes = TEscPosPrinter::TicketBytes(image).size();
  };

  // Text mode as an impact printer on 76 mm paper takes it: 42 columns, the Arabic names in CP864.
  TPrinterRoute textRoute;
  textRoute.Kind = TPrinterRoute::TKind::EscPos;
  textRoute.Mode = TPrinterRoute::TMode::Text;
  textRoute.Columns = 42;
  textRoute.CodePage = TCodePage::Cp864;
  textRoute.RedVoids = textRoute.RedRemarks = true;
  qint64 textBytes = 0;
  qsizetype textMissing = 0;
  auto textTicket = [&] {
    report.LoadFromFile(path, TLoadMode::Lenient);
    report.PrepareReport();
    const TEscPosPrinter::TTextTicketBytes text =
        TEscPosPrinter::TextTicketBytes(report, textRoute);
    textBytes = text.Bytes.size();
    textMissing = text.Missing.size();
  };

  std::vector<double> ours, theirs, raster, text;
  QElapsedTimer timer;
  for (int i = 0; i < rounds; ++i) {
    timer.start();
    ourTicket();
    ours.push_back(timer.nsecsElapsed() / 1e6);
    timer.start();
    documentTicket();
    theirs.push_back(timer.nsecsElapsed() / 1e6);
    timer.start();
    rasterTicket();
    raster.push_back(timer.nsecsElapsed() / 1e6);
    timer.start();
    textTicket();
    text.push_back(timer.nsecsElapsed() / 1e6);
  }

  const double oursMs = Median(ours);
  const double theirsMs = Median(theirs);
  const double growthMb = (peakAfter1000 - peakAfter10) / 1024.0;
  std::printf("kitchen ticket, 10 lines, %d rounds\n", rounds);
  std::printf("  template: %s\n", qPrintable(path));
  std::printf("  page: %.1f x %.1f mm, PDF %lld bytes\n", pageMm.width(), pageMm.height(),
              static_cast<long long>(pdfBytes));
  std::printf("  report engine (load + prepare + PDF): median %.3f ms per ticket\n", oursMs);
  std::printf("  QTextDocument to QPdfWriter:          median %.3f ms per ticket\n", theirsMs);
  std::printf("  ratio: %.2fx (target <= 1.00x): %s\n", oursMs / theirsMs,
              oursMs <= theirsMs ? "met" : "NOT met");
  std::printf("  peak memory after 10 tickets: %.1f MB, after 1000: %.1f MB\n",
              peakAfter10 / 1024.0, peakAfter1000 / 1024.0);
  std::printf("  growth: %.2f MB (target <= 5 MB): %s\n", growthMb,
              growthMb <= 5.0 ? "met" : "NOT met");
  const double rasterMs = Median(raster);
  std::printf("ESC/POS raster path, 576 dots\n");
  std::printf("  load + prepare + rasterize + printer bytes: median %.3f ms per ticket\n",
              rasterMs);
  std::printf("  against load + prepare + PDF:               median %.3f ms per ticket\n", oursMs);
  std::printf("  ratio: %.2fx (target <= 1.00x): %s\n", rasterMs / oursMs,
              rasterMs <= oursMs ? "met" : "NOT met");
  std::printf("  bytes sent per ticket: %lld (%d rows of 72 bytes), PDF %lld bytes\n",
              static_cast<long long>(rasterBytes), rasterRows, static_cast<long long>(pdfBytes));
  const double textMs = Median(text);
  // A serial line sends ten bits per byte (start, eight data bits, stop).
  const auto serialSeconds = [](qint64 bytes, int baud) { return bytes * 10.0 / baud; };
  std::printf("ESC/POS text mode, 42 columns, CP864\n");
  std::printf("  load + prepare + grid + printer bytes:      median %.3f ms per ticket\n", textMs);
  std::printf("  against the raster path:                    median %.3f ms per ticket\n",
              rasterMs);
  std::printf("  bytes sent per ticket: %lld (target < 2048): %s; characters printed as ?: %lld\n",
              static_cast<long long>(textBytes), textBytes < 2048 ? "met" : "NOT met",
              static_cast<long long>(textMissing));
  std::printf("  on a 19200 baud serial line: text %.1f s, raster %.1f s per ticket\n",
              serialSeconds(textBytes, 19200), serialSeconds(rasterBytes, 19200));

  return MeasureTemplateSizes(report, path);
}
