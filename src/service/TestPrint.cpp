/*
 * Runs a single test print: it opens the data module with a settings file, takes the printer
 * settings from it, fills the sample kitchen ticket into a report and hands it to the printer
 * chosen for the station. TestPrintStation turns any raised error into its outcome's message.
 * RunTestPrint wraps it for the command line with the program's own paths and exit status.
 */
#include "service/TestPrint.h"

#include <QDateTime>
#include <cstdio>

#include "core/Errors.h"
#include "core/ProgramPaths.h"
#include "data/DataUnit1.h"
#include "data/SettingsStore.h"
#include "printers/StationPrinters.h"
#include "report/Report.h"
#include "report/SampleTicket.h"
#include "service/PrinterSettings.h"

namespace {

// Where a station's tickets go, in words, for the success line.
QString Destination(const TPrinterSettings& settings, const QString& station) {
  const QString printer = DescribeStationPrinter(settings, station);
  // DescribeStationPrinter's "PDF folder" reads better as "the PDF folder" in "printed on ...".
  // Any other text is used as it is.
  return printer == QLatin1String("PDF folder") ? QStringLiteral("the PDF folder") : printer;
}

}  // namespace

TTestPrintOutcome TestPrintStation(const QString& station, const QString& settingsFile,
                                   const QString& dataFolder, std::stop_token stop) {
  TTestPrintOutcome outcome;
  // Checked before the settings or the database are opened, so an empty name costs nothing.
  if (station.isEmpty()) {
    outcome.Message =
        QStringLiteral("No station named: give the station's name as in the database");
    return outcome;
  }
  try {
    TSettingsStore store(settingsFile);
    TDataModule1 data(store);
    data.DataModuleCreate();
    const TPrinterSettings settings = PrinterSettingsOf(data);

    TReport report;
    const TSampleKitchenTicket sample(station, QDateTime::currentDateTime());
    sample.Prepare(report, dataFolder);
    const std::unique_ptr<ITicketPrinter> printer =
        CreateTicketPrinter(TestPrintSettings(settings, station));
    // Printed is set only when this returns without raising. A raised error skips to the catch
    // with Printed still false.
    printer->PrintTicket(report, station, std::move(stop));
    outcome.Printed = true;
    outcome.Message = QStringLiteral("Test ticket for %1 printed on %2")
                          .arg(station, Destination(settings, station));
  } catch (const std::exception& error) {
    outcome.Message = ExceptionMessage(error);
  }
  return outcome;
}

int RunTestPrint(const QString& station) {
  const TTestPrintOutcome outcome =
      TestPrintStation(station, TSettingsStore::DefaultFilePath(), ProgramPaths::DataFolder());
  // The outcome goes to standard output on success and to standard error otherwise, and the exit
  // status below follows the same flag.
  std::fprintf(outcome.Printed ? stdout : stderr, "%s\n", qUtf8Printable(outcome.Message));
  return outcome.Printed ? 0 : 1;
}
