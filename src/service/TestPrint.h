#pragma once

#include <QString>
#include <stop_token>

// The outcome of a test print: whether the sample ticket printed, and a line for the operator
// (where it went, or why it did not print).
struct TTestPrintOutcome {
  bool Printed = false;
  QString Message;
};

// Prints the sample kitchen ticket for a station on the printer that station's tickets use, with
// the settings of `settingsFile` and the templates of `dataFolder` (the folder holding Reports/).
// Waits until the printer confirmed or failed. Never raises. Needs a QGuiApplication; runs on the
// thread that owns it.
TTestPrintOutcome TestPrintStation(const QString& station, const QString& settingsFile,
                                   const QString& dataFolder, std::stop_token stop = {});

// --test-print STATION: the sample ticket with the program's own settings and templates. Prints
// where it went on standard output and returns 0, or the reason on standard error and returns 1.
int RunTestPrint(const QString& station);
