#pragma once

#include "printers/TicketPrinterFactory.h"

class TDataModule1;

// The printing settings as the data module last read them (Printing and Printers keys), for
// CreateTicketPrinter. Same thread as the data module.
TPrinterSettings PrinterSettingsOf(const TDataModule1& data);
