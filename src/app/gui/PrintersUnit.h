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
  TEscPosTimeouts EscPosTimeouts;
};

// Settings > Printers...: the kitchen stations, read from the database, each with its printer (a
// CUPS queue from the print server's list, an ESC/POS printer on the network, USB or a serial line
// with its mode, columns, code page, red and bell, the PDF folder, or the Backend setting's
// default), a test print of a sample kitchen ticket through the printer chosen
// (saved or not), the printer's status, and a search of the local subnets for network printers.
// Every station's printer is asked for its status as soon as the stations are known (on the pool),
// the PDF folder has its field, and the subnets Find Network Printers searches are shown and can
// be set (the DiscoverySubnets setting). Save writes the Printers key, the PDF folder and the
// subnets; the service takes them up at its next cycle. Closing with unsaved changes (Close, the
// close box, Escape) asks whether to save them first.
//
// The window reads the settings file itself and opens a short-lived connection of its own to list
// the stations; it never uses the service's objects. Everything that waits (the database, the print
// server, a printer, the network search) runs on the program's worker pool; the results come back
// as posted jobs that first check that the window still exists. Closing the window stops a test
// print that still waits. User-interface thread only.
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

  // True once the station list has been read (or failed to be).
  bool StationsLoaded() const { return FStationsLoaded; }
  bool IsSearching() const { return FSearching; }
  QColor StatusColor() const { return FStatusColor; }
  // The printer text of a station as the window holds it (unsaved edits included).
  QString PrinterOf(const QString& station) const;

  QTableWidget* tbl_Stations;
  QComboBox* cmb_Kind;
  QComboBox* cmb_CupsQueue;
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
  // The subnets Find Network Printers searches, as DiscoverySubnets lists them; empty: the
  // adapters' own (shown as the placeholder).
  QLineEdit* edt_Subnets;
  QPushButton* btn_TestPrint;
  QPushButton* btn_Status;
  QPushButton* btn_FindPrinters;
  QListWidget* lst_Found;
  QPushButton* btn_UseFound;
  QProgressBar* prg_Search;
  QLabel* lbl_Status;
  QPushButton* btn_Save;
  QPushButton* btn_Close;

  // True while something is changed and not saved.
  bool HasUnsavedChanges() const;
  // True once every station's first status answer has come in.
  bool StatusesKnown() const { return FStatusesPending == 0 && FStationsLoaded; }

  // Close, the close box and Escape: unsaved changes are asked about first.
  void reject() override;

 signals:
  void StatusesChecked();

 public:
  // The choices of cmb_Kind, in order.
  enum TKindIndex { KindDefault, KindCups, KindNetwork, KindPdf };

 private:
  struct TStationRow {
    QString Name;
    QString Printer;  // the value as saved, or as edited
    bool Edited = false;
    bool InDatabase = true;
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
  void UpdateButtons();
  // Asks the printer of row `row` for its status on the pool; the answer fills its Status cell.
  void CheckStatusOf(int row);
  // Saves; false (with the reason shown) when it did not.
  bool Save();

  QString FSettingsFile;
  QString FDataFolder;
  TPrintersFormOptions FOptions;
  TPrinterSettings FPrinting;
  QString FDiscoverySubnets;
  int FStatusesPending = 0;
  QList<TStationRow> FRows;
  bool FStationsLoaded = false;
  bool FSearching = false;
  bool FTestPrinting = false;
  bool FShowingRow = false;
  QColor FStatusColor;
  // Tells a test print still waiting on the pool to give up when the window goes.
  std::stop_source FStop;
};

// Opens the printer window modally over `owner` with the program's settings and templates.
void ShowPrintersWindow(QWidget* owner, const QString& settingsFile = QString());
