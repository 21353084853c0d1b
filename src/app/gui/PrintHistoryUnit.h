#pragma once

#include <QDialog>
#include <QList>

#include "engine/PrintJournal.h"
#include "printers/TicketPrinterFactory.h"
#include "service/PrintingService.h"

class QLabel;
class QPushButton;
class QTableWidget;
class IPrintingService;

// Testing > Print History...: the last tickets of the print journal (time, order or void, station,
// printer, result), the attempts that failed without leaving a ticket, and Reprint for the one
// selected, for a ticket lost in the printer. Tickets and attempts that did not print plainly
// (failed, not confirmed, cut off) are in red with their reason. The list refreshes itself while
// open, as the service prints and every few seconds; opened, it selects the newest row, and
// afterwards the selection follows the ticket chosen. The journal and the printer belong to the
// service thread: the window asks it for the entries and for the reprint by queued calls and shows
// the answers when they arrive, so a service busy with a cycle never stalls the window.
// User-interface thread only.
class TPrintHistoryForm : public QDialog {
  Q_OBJECT

 public:
  // How many of the newest tickets the list shows.
  static constexpr int KShownTickets = 200;
  // The longest the list goes without reading the journal again while open.
  static constexpr int KRefreshMs = 3000;

  TPrintHistoryForm(QWidget* owner, IPrintingService& service);

  void Refresh();
  void btn_ReprintClick();

  QTableWidget* grid_Tickets;
  QPushButton* btn_Reprint;
  QPushButton* btn_Refresh;
  QPushButton* btn_Close;
  // What the list shows ("200 tickets"), and the last reprint's result, which stays until the
  // next reprint.
  QLabel* lbl_Status;
  QLabel* lbl_Result;

  // The journal entry of the selected row; 0 when none is selected.
  qint64 SelectedEntryId() const;

 signals:
  // The list shows what the journal answered.
  void Loaded();
  // A reprint has ended; `outcome` is "printed" or the printer's reason.
  void ReprintFinished(bool printed, const QString& outcome);

 private:
  void Fill(const QList<THistoryRow>& entries);
  void ShowReprint(bool printed, const QString& outcome);
  // Where a station's tickets go now, in words.
  TPrinterSettings CurrentPrinters() const;
  static QString PrinterText(const THistoryRow& entry, const TPrinterSettings& printers);

  // Reads again after what is being read now has come (one read at a time).
  void RefreshSoon();

  IPrintingService& FService;
  bool FReading = false;
  bool FReadAgain = false;
  // Nothing has been selected yet: the first list selects its newest row.
  bool FFirstFill = true;
  QList<THistoryRow> FEntries;
  // The selection follows the ticket (or the attempt), not the row: new tickets come in on top.
  qint64 FSelectedId = 0;
  QString FSelectedKey;
  static QString KeyOf(const THistoryRow& row);
  bool FReprinting = false;
  bool FColumnsSized = false;
  QString FSettingsFile;
};
