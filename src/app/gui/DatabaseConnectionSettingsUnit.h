#pragma once

#include <QColor>
#include <QDialog>
#include <functional>

#include "discovery/AutoDiscoveryHelper.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class TDataModule1;
class TSettingsStore;

// The search behind Auto-Discover: the arguments of TSqlAutoDiscovery::DiscoverSqlServer. It runs
// on a worker thread of the shared pool, so it must not touch the dialog or the data module.
using TSqlServerSearch = std::function<TAutoDiscoveryResult(
    const QString& ACatalog, const QString& AUser, const QString& APassword,
    const QString& ACurrentHostOrIp, const TDiscoveryProgressProc& AProgress)>;

// Database > Connection Settings: edits the kind of database (the Driver setting) and the four
// login settings (host or database file, catalog, user, password), tests them with a real login,
// searches the network for a server that accepts them, and saves them. The kinds are SQL Server
// through FreeTDS, any other installed ODBC driver by name, and the embedded database file, whose
// box takes a file (with a file picker) and for which the search and the login boxes are off.
// Closes with Accepted only after a save (the settings file then holds the new login and the
// data module has reloaded it); every other close is Rejected. For the embedded kind the catalog,
// user and password are greyed out and not saved (what the file holds for them stays as it is).
// The subnets Auto-Discover searches (the DiscoverySubnets setting, which self-healing searches
// too) are set here and nowhere else; empty, the search takes this computer's own.
//
// Every button has its Alt+letter and Save & Apply answers Enter. An edit of any box, or another
// kind, clears the outcome of an earlier test (and drops a test still under way), so what the
// dialog says is always about what it shows. Saving a login whose test failed is asked about,
// with No as the answer Enter gives.
//
// Test Connection runs its login on the shared thread pool with a busy bar, and its button turns
// into Cancel Test meanwhile (a cancelled test's late answer is dropped). Save & Apply's login
// test runs on the user-interface thread and blocks it for up to 4 seconds. The search runs on
// the shared thread pool; the progress and the end of both reach the dialog as posted jobs that
// first check that the dialog still exists and is shown. While the search runs the dialog
// refuses to close. Messages name the kind of database chosen (SQL Server, PostgreSQL, the
// embedded database). User-interface thread only.
class TDatabaseConnectionSettingsForm : public QDialog {
  Q_OBJECT

 public:
  // `data` may be null (no data module yet): the boxes then fall back to the defaults and the
  // save reloads nothing. `search` replaces the network search (tests); empty means the real one,
  // configured like the data module's own (driver and subnet override).
  TDatabaseConnectionSettingsForm(QWidget* owner, TSettingsStore& settings, TDataModule1* data,
                                  TSqlServerSearch search = {});

  void btn_TestConnectionClick();
  void btn_AutoDiscoverClick();
  void btn_ApplyClick();
  void btn_BrowseClick();

  // The ODBC drivers installed on this machine (unixODBC's odbcinst.ini), by name.
  static QStringList InstalledOdbcDrivers();
  // The driver of the kind shown: "FreeTDS", another ODBC driver's name, or "SQLite".
  QString SelectedDriver() const;

  QColor StatusColor() const { return FStatusColor; }
  bool IsScanning() const { return FIsScanning; }
  bool IsTesting() const { return FTestRun != 0; }
  // "SQL Server", "PostgreSQL", "the embedded database" or the ODBC driver's name, for the kind
  // shown.
  QString KindName() const;

 signals:
  // A connection test has shown its outcome (not after a cancel).
  void TestFinished(bool succeeded);

 public:
  // The kind of database: SQL Server through FreeTDS, another installed ODBC driver, or the
  // embedded database file.
  QComboBox* cmb_Kind;
  QLabel* lbl_Source;
  QLineEdit* edt_Source;
  QPushButton* btn_Browse;  // shown for the embedded kind
  QLabel* lbl_Catalog;
  QLabel* lbl_User;
  QLabel* lbl_Password;
  QPushButton* btn_AutoDiscover;
  QLineEdit* edt_Catalog;
  QLineEdit* edt_User;
  QLineEdit* edt_Password;
  // The DiscoverySubnets setting: where Auto-Discover (and self-healing) looks.
  QLabel* lbl_DiscoverySubnets;
  QLineEdit* edt_DiscoverySubnets;
  QPushButton* btn_TestConnection;
  // Moves while a connection test waits for its answer.
  QProgressBar* prg_Busy;
  QLabel* lbl_Status;
  QPushButton* btn_Apply;
  QPushButton* btn_Close;

  static const QColor KNavy;
  static const QColor KGreen;
  static const QColor KRed;

 protected:
  // Every way of closing ends here (the Close button, the close box, Escape, the save):
  // refused while a search runs.
  void done(int result) override;

 private:
  void FormCreate();
  void FillKinds(const QString& driver);
  bool SelectedIsEmbedded() const;
  void KindChanged();
  void ApplyKind();
  void SetStatus(const QColor& color, const QString& text);
  void SetButtonsEnabled(bool enabled);
  void SearchProgress(int AScanned, int ATotal, const QString& ACandidateIp);
  void SearchFinished(const TAutoDiscoveryResult& result);
  TDiscoveryOptions DiscoveryOptions() const;
  bool TestLogin(QString& failure) const;
  void TestDone(bool succeeded, const QString& failure);
  // A box or the kind changed: an earlier outcome no longer holds.
  void FieldEdited();
  void SetResult(const QColor& color, const QString& text);

  TSettingsStore& FSettings;
  TDataModule1* FData;
  TSqlServerSearch FSearch;
  bool FIsScanning = false;
  // The connection test under way (0: none); a cancelled or superseded test's answer is dropped.
  int FTestRun = 0;
  int FLastTestRun = 0;
  // The source box's text for the embedded kind and for the server kinds.
  bool FShownEmbedded = false;
  QString FFileSource;
  QString FServerSource;
  QColor FStatusColor;
  // The status line shows the outcome of a test, a search or a save.
  bool FStatusIsResult = false;
  QString FStoredSubnets;
};
