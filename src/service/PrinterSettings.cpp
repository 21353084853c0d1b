/*
 * Copies the data module's backend, PDF folder, job timeout and station printers into a
 * TPrinterSettings; other fields keep their defaults.
 */
#include "service/PrinterSettings.h"

#include "data/DataUnit1.h"

TPrinterSettings PrinterSettingsOf(const TDataModule1& data) {
  TPrinterSettings settings;
  settings.Backend = data.Printing_Backend;
  settings.PdfFolder = data.Printing_PdfFolder;
  settings.JobTimeoutSeconds = data.Printing_JobTimeoutSeconds;
  settings.StationPrinters = data.Printing_Printers;
  return settings;
}
