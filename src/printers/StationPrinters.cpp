/*
 * Routes each station's tickets to one printer chosen from the station's printer value, and
 * describes and checks that printer for display. TStationPrinters builds its default backend and a
 * CUPS printer once from its settings snapshot, and a PDF folder printer only when PdfFolder is
 * not blank; an ESC/POS printer is built afresh for each ticket from the parsed route. Submit and
 * Resume both find the route through RouteOf, so a station without a value takes the default
 * route. DescribeStationPrinter, TestPrintSettings and CheckStationPrinter work from settings
 * passed in and parse the station's value themselves.
 */
#include "printers/StationPrinters.h"

#include <QDir>
#include <QFileInfo>

#include "core/Errors.h"
#include "printers/CupsPrinter.h"
#include "printers/CupsQueues.h"
#include "printers/PdfFolderPrinter.h"

namespace {

// Trimmed and case-insensitive, so " pdf " and "Pdf" both select the PDF folder.
bool BackendIsPdf(const TPrinterSettings& settings) {
  return settings.Backend.trimmed().compare(QLatin1String("PDF"), Qt::CaseInsensitive) == 0;
}

}  // namespace

// FBackend's initializer reads FSettings, so it relies on FSettings being declared, and therefore
// initialised, before it. The CUPS printer takes its job time-out and stop token from the same
// snapshot.
TStationPrinters::TStationPrinters(TPrinterSettings settings, TEscPosTimeouts escPosTimeouts)
    : FSettings(std::move(settings)),
      FEscPosTimeouts(escPosTimeouts),
      FBackend(CreateBackendPrinter(FSettings)),
      FCups(std::make_unique<TCupsPrinter>(FSettings.JobTimeoutSeconds, FSettings.Stop)) {
  // A blank folder leaves FPdf null, and Submit then fails PdfFolder routes with EPrinterError
  // instead of using it.
  if (!FSettings.PdfFolder.trimmed().isEmpty()) {
    FPdf = std::make_unique<TPdfFolderPrinter>(FSettings.PdfFolder);
  }
}

TStationPrinters::~TStationPrinters() = default;

std::optional<TPrinterRoute> TStationPrinters::RouteOf(const QString& stationName,
                                                       QString* error) const {
  const auto found = FSettings.StationPrinters.constFind(stationName);
  // A station with no value gets a default-constructed TPrinterRoute rather than std::nullopt;
  // only a value that fails to parse gives nullopt.
  if (found == FSettings.StationPrinters.constEnd()) return TPrinterRoute{};
  return TPrinterRoute::Parse(*found, error);
}

QString DescribeStationPrinter(const TPrinterSettings& settings, const QString& stationName) {
  const auto found = settings.StationPrinters.constFind(stationName);
  const std::optional<TPrinterRoute> route =
      found == settings.StationPrinters.constEnd() ? TPrinterRoute{} : TPrinterRoute::Parse(*found);
  // An unreadable value gives empty text.
  if (!route) return {};
  switch (route->Kind) {
    case TPrinterRoute::TKind::Cups:
      return QStringLiteral("CUPS queue %1").arg(route->Queue);
    case TPrinterRoute::TKind::EscPos:
      return QStringLiteral("%1 %2").arg(
          route->IsDevice() ? QStringLiteral("printer on") : QStringLiteral("network printer"),
          route->Address());
    case TPrinterRoute::TKind::PdfFolder:
      return QStringLiteral("PDF folder");
    // A default route falls through to the Backend setting: with a CUPS backend, station "Grill"
    // reads "CUPS queue Grill".
    case TPrinterRoute::TKind::Default:
      break;
  }
  return settings.Backend.compare(QLatin1String("PDF"), Qt::CaseInsensitive) == 0
             ? QStringLiteral("PDF folder")
             : QStringLiteral("CUPS queue %1").arg(stationName);
}

// The settings arrive by value, so only this copy's station value is rewritten and the caller's
// settings stay as they were.
TPrinterSettings TestPrintSettings(TPrinterSettings settings, const QString& stationName) {
  const auto found = settings.StationPrinters.find(stationName);
  if (found == settings.StationPrinters.end()) return settings;
  // A station without a value, or with one that cannot be read, leaves the settings unchanged.
  std::optional<TPrinterRoute> route = TPrinterRoute::Parse(*found);
  if (route && route->Kind == TPrinterRoute::TKind::EscPos &&
      route->Mode == TPrinterRoute::TMode::Text && !route->RedRemarks) {
    // The route is written back as text, so whatever parses these settings later sees RedRemarks
    // set.
    route->RedRemarks = true;
    *found = route->ToText();
  }
  return settings;
}

std::unique_ptr<ITicketJob> TStationPrinters::Submit(const IReport& preparedReport,
                                                     const QString& stationName) {
  QString error;
  // Parse fills `error`, and the message quotes the raw value next to it.
  const std::optional<TPrinterRoute> route = RouteOf(stationName, &error);
  if (!route) {
    throw EPrinterError(
        QStringLiteral("Printer \"%1\" cannot print: its printer setting \"%2\" cannot be read: %3")
            .arg(stationName, FSettings.StationPrinters.value(stationName), error));
  }
  switch (route->Kind) {
    case TPrinterRoute::TKind::Default:
      return FBackend->Submit(preparedReport, stationName);
    case TPrinterRoute::TKind::Cups:
      return FCups->Submit(preparedReport, route->Queue);
    case TPrinterRoute::TKind::EscPos:
      // The device path is checked before any printer is built, so nothing is written to a regular
      // file or folder there.
      if (route->IsDevice()) {
        if (const QString problem = TPrinterRoute::DeviceProblem(route->Device); !problem.isEmpty())
          throw EPrinterError(
              QStringLiteral("Printer \"%1\" cannot print: %2").arg(stationName, problem));
      }
      // A new TEscPosPrinter for each ticket, from the route and the timeouts; none is kept
      // between tickets.
      return TEscPosPrinter(*route, FEscPosTimeouts).Submit(preparedReport, stationName);
    case TPrinterRoute::TKind::PdfFolder:
      if (!FPdf) {
        throw EPrinterError(QStringLiteral("Printer \"%1\" cannot print: it prints to the PDF "
                                           "folder, and no folder is set (PdfFolder)")
                                .arg(stationName));
      }
      return FPdf->Submit(preparedReport, stationName);
  }
  // Reached only when Kind holds a value outside the listed enumerators.
  throw EPrinterError(
      QStringLiteral("Printer \"%1\" cannot print: unknown route").arg(stationName));
}

std::unique_ptr<ITicketJob> TStationPrinters::Resume(const QString& stationName,
                                                     const QString& reference) {
  // No error text is asked for, so this message cannot say what is wrong with the value.
  const std::optional<TPrinterRoute> route = RouteOf(stationName);
  if (!route) {
    throw EPrinterError(
        QStringLiteral("Printer \"%1\" cannot be asked: its printer setting cannot be read")
            .arg(stationName));
  }
  switch (route->Kind) {
    case TPrinterRoute::TKind::Default:
      return FBackend->Resume(stationName, reference);
    case TPrinterRoute::TKind::Cups:
      return FCups->Resume(route->Queue, reference);
    // ESC/POS and PDF folder routes have no job to find again; the caller gets nullptr.
    case TPrinterRoute::TKind::EscPos:
    case TPrinterRoute::TKind::PdfFolder:
      break;
  }
  return nullptr;
}

TPrinterCheck CheckStationPrinter(const TPrinterSettings& settings, const QString& stationName,
                                  const TPrinterRoute& route, const TEscPosTimeouts& escPosTimeouts,
                                  std::stop_token stop) {
  TPrinterCheck check;
  // PDF covers explicit PdfFolder routes and default routes when Backend says PDF.
  const bool toPdf = route.Kind == TPrinterRoute::TKind::PdfFolder ||
                     (route.Kind == TPrinterRoute::TKind::Default && BackendIsPdf(settings));
  // The device check comes before the kind branches, so a bad device path is reported whatever
  // kind the route has.
  if (route.IsDevice() && !TPrinterRoute::DeviceProblem(route.Device).isEmpty()) {
    // Asking it would write the status requests into it.
    check.Text = QStringLiteral("Printer on %1: %2")
                     .arg(route.Device, TPrinterRoute::DeviceProblem(route.Device));
  } else if (route.Kind == TPrinterRoute::TKind::EscPos) {
    // Blocks for up to the ESC/POS timeouts, with the caller's stop token passed through.
    const TEscPosStatus status = TEscPosPrinter::QueryStatus(route, escPosTimeouts, stop);
    check.Ready = status.Ready();
    check.Text = QStringLiteral("%1 %2: %3")
                     .arg(route.IsDevice() ? QStringLiteral("Printer on")
                                           : QStringLiteral("Network printer"),
                          route.Address(), status.Describe());
  } else if (toPdf) {
    if (settings.PdfFolder.trimmed().isEmpty()) {
      check.Text = QStringLiteral("PDF folder: not set (PdfFolder)");
    } else {
      // A missing folder is made with the first ticket; a file in its place stops every ticket.
      const QString folder = TPdfFolderPrinter(settings.PdfFolder).PrinterFolder(stationName);
      const QFileInfo info(folder);
      // Ready when nothing stands at the path yet or a folder does; a file there gives "PDF
      // folder: <path> is a file, not a folder".
      check.Ready = !info.exists() || info.isDir();
      check.Text = QStringLiteral("PDF folder: %1%2")
                       .arg(QDir::toNativeSeparators(folder),
                            check.Ready ? QString() : QStringLiteral(" is a file, not a folder"));
    }
  } else {
    // A default route on a CUPS backend checks the queue named like the station.
    const QString queueName = route.Kind == TPrinterRoute::TKind::Cups ? route.Queue : stationName;
    QList<TCupsQueueInfo> queues;
    QString error;
    if (!ListCupsQueues(queues, error)) {
      check.Text = QStringLiteral("CUPS queue %1: %2").arg(queueName, error);
    } else if (const TCupsQueueInfo* queue = ChooseCupsQueue(queues, queueName)) {
      // Ready needs the chosen queue to accept jobs and its State to differ from 5.
      check.Ready = queue->State != 5 && queue->Accepting;
      check.Text = QStringLiteral("CUPS queue %1: %2").arg(queue->Name, queue->Describe());
    } else {
      check.Text = QStringLiteral("CUPS queue %1: not found").arg(queueName);
    }
  }
  return check;
}
