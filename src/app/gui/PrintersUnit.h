#pragma once

#include <QColor>
#include <QDialog>
#include <QList>
#include <QString>
#include <QStringList>
#include <memory>
#include <stop_token>

#include "printers/CupsQueues.h"
#include "printers/EscPosPrinter.h"
#include "printers/PrinterSearch.h"
#include "printers/TicketPrinterFactory.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QTableWidget;

// What the printer window may be told beyond the settings file; the defaults are the product's.
struct TPrintersFormOptions {
  // The port Find Network Printers searches (raw printing, JetDirect).
  quint16 SearchPort = 9100;
  TPrinterSearchTimeouts SearchTimeouts;
  TEscPosTimeouts EscPosTimeouts;
};

// The value of the Printing key that holds the subnets Find Network Printers searches: a setting
// of its own, apart from the database search's DiscoverySubnets.
inline constexpr const char* KPrinterSearchSubnetsValue = "PrinterSearchSubnets";

// Settings > Printers...: the kitchen stations, read from the database, each with its printer (a
// CUPS queue from the print server's list, an ESC/POS printer on the network, USB or a serial line
// with its mode, columns, code page, red and bell, the PDF folder, or the Backend setting's
// default), a test print of a sample kitchen ticket through the printer chosen
// (saved or not), the printer's status, and a search of the local subnets for network printers.
// Every station's printer is asked for its status as soon as the stations are known (on the pool),
// and the PDF folder has its field. The print server's queues are read again whenever their list
// opens, and by Refresh.
//
// Find Network Printers asks every host of the subnets at once (SearchPrinters) and lists each
// host that takes the connection as it is done with: a printer with its maker, model and status,
// a host that says nothing as one that "answers on 9100, not as an ESC/POS printer" (the operator
// may still choose it), and beside each the stations that use it already. The search can be
// cancelled (the same button), and ends when the window closes. The subnets it searches are a
// setting of their own (PrinterSearchSubnets under the Printing key); the database search's
// DiscoverySubnets are set in the database window only.
//
// Save writes the Printers key, the PDF folder and the printer search's subnets; the service takes
// them up at its next cycle (the main window tells it at once). Closing with unsaved changes
// (Close, the close box, Escape) asks whether to save them first. When the database cannot be
// reached, the stations the settings name are listed as such, not as stations the database lacks.
//
// The window reads the settings file itself and opens a short-lived connection of its own to list
// the stations; it never uses the service's objects. Everything that waits (the database, the print
// server, a printer, the network search) runs on the program's worker pool; the results come back
// as posted jobs that first check that the window still exists. Closing the window stops a test
// print that still waits and the search. User-interface thread only.
class TPrintersForm : public QDialog {
  Q_OBJECT

 public:
  // `settingsFile`: the program's settings; `dataFolder`: the folder holding Reports/ (the sample
  // ticket's template).
  TPrintersForm(QWidget* owner, QString settingsFile, QString dataFolder,
                TPrintersFormOptions options = {});
  ~TPrintersForm() override;

  void btn_TestPrintClick();
  void btn_StatusClick();
  void btn_FindPrintersClick();
  void btn_UseFoundClick();
  void btn_SaveClick();
  void btn_BrowsePdfClick();
  // Reads the print server's queues again (also done whenever the queue list opens).
  void btn_RefreshQueuesClick();

  // True once the station list has been read (or failed to be).
  bool StationsLoaded() const { return FStationsLoaded; }
  bool IsSearching() const { return FSearching; }
  bool IsReadingQueues() const { return FReadingQueues; }
  // What the last search found (so far, while one runs): the ESC/POS printers, then the hosts
  // that did not answer as one, each in address order.
  const QList<TFoundPrinter>& Found() const { return FFound; }
  QColor StatusColor() const { return FStatusColor; }
  // The printer text of a station as the window holds it (unsaved edits included).
  QString PrinterOf(const QString& station) const;

  QTableWidget* tbl_Stations;
  QComboBox* cmb_Kind;
  QComboBox* cmb_CupsQueue;
  QPushButton* btn_RefreshQueues;
  QLineEdit* edt_Address;
  QComboBox* cmb_Dots;
  QComboBox* cmb_Mode;
  QSpinBox* spn_Columns;
  QComboBox* cmb_CodePage;
  QCheckBox* chk_RedVoids;
  QCheckBox* chk_RedRemarks;
  QSpinBox* spn_Buzzer;
  QComboBox* cmb_Baud;
  // The folder of the PDF printer (PdfFolder), for stations that print into files.
  QLineEdit* edt_PdfFolder;
  // The subnets Find Network Printers searches (PrinterSearchSubnets), written as DiscoverySubnets
  // entries are; empty: the adapters' own (shown as the placeholder).
  QLineEdit* edt_Subnets;
  QPushButton* btn_TestPrint;
  QPushButton* btn_Status;
  // Find Network Printers; while a search runs, it cancels it.
  QPushButton* btn_FindPrinters;
  QListWidget* lst_Found;
  QPushButton* btn_UseFound;
  QProgressBar* prg_Search;
  QLabel* lbl_Status;
  QPushButton* btn_Save;
  QPushButton* btn_Close;

  // True while something is changed and not saved.
  bool HasUnsavedChanges() const;
  // True once the window has saved.
  bool Saved() const { return FSaved; }
  // True once every station's first status answer has come in.
  bool StatusesKnown() const { return FStatusesPending == 0 && FStationsLoaded; }

  // Close, the close box and Escape: unsaved changes are asked about first.
  void reject() override;
  // Every way the window closes: the search and a test print still waiting end.
  void done(int result) override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 signals:
  void StatusesChecked();
  // A search has ended (by itself or cancelled) and its outcome is shown.
  void SearchFinished();
  // The print server's queues were read again and are listed.
  void QueuesRead();

 public:
  // The choices of cmb_Kind, in order.
  enum TKindIndex { KindDefault, KindCups, KindNetwork, KindPdf };

 private:
  // Whether the database lists a station: a station only the settings name is told apart from
  // one the database could not be asked about.
  enum class TListed { InDatabase, NotInDatabase, Unknown };
  struct TStationRow {
    QString Name;
    QString Printer;  // the value as saved, or as edited
    bool Edited = false;
    TListed Listed = TListed::InDatabase;
  };
  struct TSetup;

  void LoadSettings();
  void StartReadingStations();
  void StationsRead(const TSetup& setup);
  void SelectionChanged();
  void EditorChanged();
  void ShowRow(int row);
  QString EditorValue() const;
  int CurrentRow() const;
  TPrinterSettings SettingsWith(const QString& station, const QString& printer) const;
  void SetStatus(const QColor& color, const QString& text);
  // The status line shows a test print's or a status check's outcome, which an edit makes stale.
  void SetResult(const QColor& color, const QString& text);
  void ReadQueues();
  void ShowQueues(const QList<TCupsQueueInfo>& queues, const QString& error);
  void AddFound(const TFoundPrinter& printer);
  void EndSearch(bool cancelled);
  void CancelSearch();
  // The list entry of a host found: its address, what it answered, and the stations using it.
  QString FoundText(const TFoundPrinter& printer) const;
  void UpdateButtons();
  // Asks the printer of row `row` for its status on the pool; the answer fills its Status cell.
  void CheckStatusOf(int row);
  // Saves; false (with the reason shown) when it did not.
  bool Save();

  QString FSettingsFile;
  QString FDataFolder;
  TPrintersFormOptions FOptions;
  TPrinterSettings FPrinting;
  QString FSearchSubnets;
  int FStatusesPending = 0;
  QList<TStationRow> FRows;
  bool FStationsLoaded = false;
  bool FSearching = false;
  // The search under way (its answers carry the run; a cancelled run's are dropped) and its stop.
  int FSearchRun = 0;
  std::shared_ptr<std::stop_source> FSearchStop;
  QList<TFoundPrinter> FFound;
  int FSearchDone = 0;
  int FSearchTotal = 0;
  QString FSearchWhere;
  bool FReadingQueues = false;
  bool FStatusIsResult = false;
  bool FSaved = false;
  bool FTestPrinting = false;
  bool FShowingRow = false;
  QColor FStatusColor;
  // Tells a test print still waiting on the pool to give up when the window goes.
  std::stop_source FStop;
};

// Opens the printer window modally over `owner` with the program's settings and templates; true
// when it saved.
bool ShowPrintersWindow(QWidget* owner, const QString& settingsFile = QString());
