/*
 * Edits the database connection settings: database kind (driver), source host or file, catalog,
 * user, password and the subnets that discovery searches. FormCreate loads them from the settings
 * store, or from the data module when the key cannot be opened, or else from built-in defaults.
 * Test Connection and Auto-Discover run on the shared worker pool and post their answers back to
 * the user-interface thread through qApp. A QPointer and, for tests, a run number let late answers
 * be dropped. FIsScanning and FTestRun gate the buttons. Save & Apply runs a blocking login test,
 * asks before saving a failing login, writes the settings, reloads the data module and accepts.
 * done refuses to close the dialog while a scan runs.
 */
#include "app/gui/DatabaseConnectionSettingsUnit.h"

#include <odbcinst.h>

#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QFrame>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QThreadPool>
#include <QVBoxLayout>
#include <cstring>
#include <vector>

#include "app/gui/MessageDialogs.h"
#include "core/Errors.h"
#include "core/WorkerPool.h"
#include "data/DataUnit1.h"
#include "data/Registry.h"

namespace {

// Time-out in seconds for both the blocking test in Save & Apply and the test on the worker.
// Cancelling does not stop the worker's test; the worker keeps it until this time-out ends it.
constexpr int KLoginTestTimeoutSec = 4;

QString Latin1(const char* text) {
  return QString::fromLatin1(text);
}

// Driver names are compared without regard to case, so a stored name that differs from an
// installed one only in letter case still selects it.
bool SameDriver(const QString& a, const QString& b) {
  return a.compare(b, Qt::CaseInsensitive) == 0;
}

// The database-wait cursor for the length of a blocking login test, restored on every path.
class TWaitCursor {
 public:
  // Override cursors stack: each object pushes one cursor and its destructor pops exactly that
  // one. This holds even when the scope is left by an exception.
  TWaitCursor() { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
  ~TWaitCursor() { QGuiApplication::restoreOverrideCursor(); }
  // Copying is forbidden so that two objects cannot restore a single pushed cursor twice.
  TWaitCursor(const TWaitCursor&) = delete;
  TWaitCursor& operator=(const TWaitCursor&) = delete;
};

}  // namespace

// SetStatus colours: navy for neutral and progress text, green for success, red for failures.
const QColor TDatabaseConnectionSettingsForm::KNavy(0x00, 0x00, 0x80);
const QColor TDatabaseConnectionSettingsForm::KGreen(0x00, 0x80, 0x00);
const QColor TDatabaseConnectionSettingsForm::KRed(0xff, 0x00, 0x00);

// The settings store is held by reference and must outlive the dialog. data may be null; every use
// checks it. An empty search makes Auto-Discover build its own from the options on screen.
TDatabaseConnectionSettingsForm::TDatabaseConnectionSettingsForm(QWidget* owner,
                                                                 TSettingsStore& settings,
                                                                 TDataModule1* data,
                                                                 TSqlServerSearch search)
    : QDialog(owner), FSettings(settings), FData(data), FSearch(std::move(search)) {
  setWindowTitle(QStringLiteral("Database Connection Settings"));
  setFont(QFont(QStringLiteral("Tahoma")));
  // Taller than the original by the rows of the database kind and of the subnets searched.
  setFixedSize(530, 440);

  // The side panel: Save & Apply at the top, Close at the bottom.
  auto* side = new QFrame(this);
  side->setObjectName(QStringLiteral("SidePanel"));
  side->setFixedWidth(130);
  // "&&" shows a literal ampersand; the single "&" makes S the mnemonic.
  btn_Apply = new QPushButton(QStringLiteral("&Save && Apply"), side);
  btn_Apply->setObjectName(QStringLiteral("btn_Apply"));
  QFont bold = btn_Apply->font();
  bold.setBold(true);
  btn_Apply->setFont(bold);
  btn_Apply->setFixedHeight(34);
  btn_Close = new QPushButton(QStringLiteral("&Close"), side);
  btn_Close->setObjectName(QStringLiteral("btn_Close"));
  btn_Close->setFixedHeight(30);
  auto* sideLayout = new QVBoxLayout(side);
  sideLayout->setContentsMargins(12, 16, 12, 16);
  sideLayout->addWidget(btn_Apply);
  sideLayout->addStretch();
  sideLayout->addWidget(btn_Close);

  auto* form = new QGridLayout;
  form->setHorizontalSpacing(8);
  form->setVerticalSpacing(3);
  // Places a caption across all three grid columns at the given row and makes it the buddy of its
  // box, so its mnemonic focuses the box. It returns the label so ApplyKind can rename it later.
  auto addCaption = [&](const QString& text, int row, QWidget* buddy) {
    auto* caption = new QLabel(text, this);
    caption->setBuddy(buddy);
    form->addWidget(caption, row, 0, 1, 3);
    return caption;
  };
  cmb_Kind = new QComboBox(this);
  cmb_Kind->setObjectName(QStringLiteral("cmb_Kind"));
  btn_Browse = new QPushButton(QStringLiteral("&Browse..."), this);
  btn_Browse->setObjectName(QStringLiteral("btn_Browse"));
  edt_Source = new QLineEdit(this);
  edt_Source->setObjectName(QStringLiteral("edt_Source"));
  btn_AutoDiscover = new QPushButton(QStringLiteral("Auto-&Discover"), this);
  btn_AutoDiscover->setObjectName(QStringLiteral("btn_AutoDiscover"));
  edt_Catalog = new QLineEdit(this);
  edt_Catalog->setObjectName(QStringLiteral("edt_Catalog"));
  edt_User = new QLineEdit(this);
  edt_User->setObjectName(QStringLiteral("edt_User"));
  edt_Password = new QLineEdit(this);
  edt_Password->setObjectName(QStringLiteral("edt_Password"));
  edt_Password->setEchoMode(QLineEdit::Password);
  // Every character shows as "*", as the operators know it.
  edt_Password->setStyleSheet(QStringLiteral("lineedit-password-character: 42;"));
  edt_DiscoverySubnets = new QLineEdit(this);
  edt_DiscoverySubnets->setObjectName(QStringLiteral("edt_DiscoverySubnets"));
  edt_DiscoverySubnets->setToolTip(
      QStringLiteral("Where Auto-Discover, and the service when its server moves, look for the "
                     "database server: prefixes such as 192.168.1. or ranges such as "
                     "10.0.5.0/24, separated by commas. Empty: this computer's own subnets."));
  auto* kindRow = new QHBoxLayout;
  auto* kindCaption = new QLabel(QStringLiteral("Database &Kind:"), this);
  kindCaption->setBuddy(cmb_Kind);
  kindRow->addWidget(kindCaption);
  kindRow->addWidget(cmb_Kind, 1);
  // Captions sit on even rows and their boxes on the following rows, with 8-pixel spacer rows
  // between the pairs. Only column 0 stretches, so Auto-Discover and Browse keep their natural
  // width beside the source box.
  lbl_Source = addCaption(QStringLiteral("SQL Server &Host / IP:"), 0, edt_Source);
  form->addWidget(edt_Source, 1, 0);
  form->addWidget(btn_AutoDiscover, 1, 1);
  form->addWidget(btn_Browse, 1, 2);
  form->addItem(new QSpacerItem(0, 8), 2, 0);
  lbl_Catalog = addCaption(QStringLiteral("Database C&atalog:"), 3, edt_Catalog);
  form->addWidget(edt_Catalog, 4, 0);
  form->addItem(new QSpacerItem(0, 8), 5, 0);
  lbl_User = addCaption(QStringLiteral("Database &User:"), 6, edt_User);
  form->addWidget(edt_User, 7, 0);
  form->addItem(new QSpacerItem(0, 8), 8, 0);
  lbl_Password = addCaption(QStringLiteral("Database &Password:"), 9, edt_Password);
  form->addWidget(edt_Password, 10, 0);
  form->addItem(new QSpacerItem(0, 8), 11, 0);
  lbl_DiscoverySubnets =
      addCaption(QStringLiteral("Subnets Auto-Discover s&earches:"), 12, edt_DiscoverySubnets);
  form->addWidget(edt_DiscoverySubnets, 13, 0);
  form->setColumnStretch(0, 1);

  btn_TestConnection = new QPushButton(QStringLiteral("&Test Connection"), this);
  btn_TestConnection->setObjectName(QStringLiteral("btn_TestConnection"));
  prg_Busy = new QProgressBar(this);
  prg_Busy->setObjectName(QStringLiteral("prg_Busy"));
  // A range of 0 to 0 makes the bar an indeterminate busy indicator; it is hidden until a test
  // starts.
  prg_Busy->setRange(0, 0);
  prg_Busy->setTextVisible(false);
  prg_Busy->setMaximumHeight(12);
  prg_Busy->hide();
  lbl_Status = new QLabel(this);
  lbl_Status->setObjectName(QStringLiteral("lbl_Status"));
  lbl_Status->setWordWrap(true);
  // The minimum height keeps two wrapped lines of status from resizing the layout of the
  // fixed-size window.
  lbl_Status->setMinimumHeight(40);
  lbl_Status->setAlignment(Qt::AlignLeft | Qt::AlignTop);

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(btn_TestConnection);
  buttons->addWidget(prg_Busy, 1);
  buttons->addStretch();
  auto* right = new QVBoxLayout;
  right->setContentsMargins(0, 16, 16, 12);
  right->addLayout(kindRow);
  right->addSpacing(6);
  right->addLayout(form);
  right->addSpacing(12);
  right->addLayout(buttons);
  right->addWidget(lbl_Status, 1);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(16);
  layout->addWidget(side);
  layout->addLayout(right, 1);

  // Enter saves, which tests the login first and asks before saving one that fails; no other
  // button takes Enter because it has the focus.
  for (QPushButton* b : {btn_Apply, btn_Close, btn_AutoDiscover, btn_TestConnection, btn_Browse}) {
    // Buttons stay non-default when focused, so only Save & Apply, set just below, reacts to
    // Enter.
    b->setAutoDefault(false);
  }
  btn_Apply->setDefault(true);
  connect(btn_TestConnection, &QPushButton::clicked, this,
          &TDatabaseConnectionSettingsForm::btn_TestConnectionClick);
  connect(btn_AutoDiscover, &QPushButton::clicked, this,
          &TDatabaseConnectionSettingsForm::btn_AutoDiscoverClick);
  connect(btn_Apply, &QPushButton::clicked, this, &TDatabaseConnectionSettingsForm::btn_ApplyClick);
  connect(btn_Close, &QPushButton::clicked, this, &QDialog::reject);
  connect(btn_Browse, &QPushButton::clicked, this,
          &TDatabaseConnectionSettingsForm::btn_BrowseClick);

  // Runs last because it fills widgets built above and connects their change signals only after
  // filling them.
  FormCreate();
}

void TDatabaseConnectionSettingsForm::FormCreate() {
  FIsScanning = false;
  SetStatus(KNavy, QString());
  QString host = Latin1(KDefaultSqlSource);
  QString catalog = Latin1(KDefaultSqlCatalog);
  QString user = Latin1(KDefaultSqlUserName);
  QString password;
  QString driver = Latin1(KDefaultSqlDriver);
  TRegistry registry(FSettings);
  // Read-only open, so showing the dialog never creates the key. When it cannot be opened, the
  // data module's values are used instead; if there is no module, the defaults set above remain.
  if (registry.OpenKeyReadOnly(Latin1(KDatabaseKey))) {
    // A value that exists wins even when empty: an empty host is what the operator saved.
    if (registry.ValueExists(QStringLiteral("Source")))
      host = registry.ReadString(QStringLiteral("Source"));
    if (registry.ValueExists(QStringLiteral("Catalog")))
      catalog = registry.ReadString(QStringLiteral("Catalog"));
    if (registry.ValueExists(QStringLiteral("UserName")))
      user = registry.ReadString(QStringLiteral("UserName"));
    if (registry.ValueExists(QStringLiteral("Password")))
      password = registry.ReadString(QStringLiteral("Password"));
    // Unlike the other values, a stored driver that is empty or only blanks falls back to the
    // default driver.
    const QString stored = registry.ReadString(QStringLiteral("Driver")).trimmed();
    if (!stored.isEmpty()) driver = stored;
    FStoredSubnets = registry.ReadString(QStringLiteral("DiscoverySubnets"));
    registry.CloseKey();
  } else if (FData) {
    FStoredSubnets = FData->DiscoverySubnets;
    // Here an empty value does not override the default, unlike a value that exists under the
    // settings key.
    if (!FData->SQL_Source.isEmpty()) host = FData->SQL_Source;
    if (!FData->SQL_Catalog.isEmpty()) catalog = FData->SQL_Catalog;
    if (!FData->SQL_UserName.isEmpty()) user = FData->SQL_UserName;
    if (!FData->SQL_Password.isEmpty()) password = FData->SQL_Password;
    if (!FData->SQL_Driver.isEmpty()) driver = FData->SQL_Driver;
  }
  // The kind must be selected before SelectedIsEmbedded is asked, just below.
  FillKinds(driver);
  // The box holds a file for the embedded kind and a host for the others; each keeps its own
  // text, so switching the kind and back gives the operator's text back.
  FShownEmbedded = SelectedIsEmbedded();
  (FShownEmbedded ? FFileSource : FServerSource) = host;
  // When an embedded file was loaded, the server slot gets the default host, so switching to a
  // server kind shows a usable host and not an empty box.
  if (FShownEmbedded) FServerSource = Latin1(KDefaultSqlSource);
  edt_Source->setText(host);
  edt_Catalog->setText(catalog);
  edt_User->setText(user);
  edt_Password->setText(password);
  edt_DiscoverySubnets->setText(FStoredSubnets);
  // Without the setting the search takes the adapters' subnets: shown, so nobody has to guess.
  // Asking the adapters sends nothing over the network.
  QStringList adapters;
  for (const TLanSubnet& subnet : TSqlAutoDiscovery(TDiscoveryOptions{}).LanSubnets(QString()))
    adapters << subnet.ToText();
  edt_DiscoverySubnets->setPlaceholderText(
      adapters.isEmpty()
          ? QStringLiteral("No usable network adapter: type prefixes such as "
                           "192.168.1.")
          : QStringLiteral("This computer's subnets: ") + adapters.join(QStringLiteral(", ")));
  // Connected only after the boxes and the kind have been filled, so the initial setCurrentIndex
  // and setText calls reach neither KindChanged nor FieldEdited.
  connect(cmb_Kind, &QComboBox::currentIndexChanged, this,
          &TDatabaseConnectionSettingsForm::KindChanged);
  for (QLineEdit* box : {edt_Source, edt_Catalog, edt_User, edt_Password, edt_DiscoverySubnets})
    connect(box, &QLineEdit::textChanged, this, &TDatabaseConnectionSettingsForm::FieldEdited);
  // Sets the captions, the Browse button and the enabled state for the kind that was loaded.
  ApplyKind();
}

QStringList TDatabaseConnectionSettingsForm::InstalledOdbcDrivers() {
  // Room for 32768 characters. Two characters are held back from the call and forced to NUL
  // afterwards, so the walk below always meets an empty name and stops, even when the list fills
  // the buffer.
  std::vector<char> names(32768);
  WORD used = 0;
  // On failure the list is empty, and FillKinds offers only the built-in server kind and the
  // embedded kind.
  if (!SQLGetInstalledDrivers(names.data(), static_cast<WORD>(names.size() - 2), &used)) return {};
  names[names.size() - 2] = names[names.size() - 1] = '\0';
  // One name after the other, each ended by a NUL, the list by a second one.
  QStringList drivers;
  // Walks the names one after another. Example: the buffer "A\0B\0\0" gives "A", then "B", then
  // stops at the empty name.
  for (const char* name = names.data(); *name != '\0'; name += std::strlen(name) + 1) {
    drivers << QString::fromLocal8Bit(name);
  }
  return drivers;
}

void TDatabaseConnectionSettingsForm::FillKinds(const QString& driver) {
  // Each item's data holds the driver name that SelectedDriver returns and Save writes. The
  // built-in kind always comes first and the embedded kind last. An installed driver matching the
  // built-in name is skipped so it is not listed twice.
  cmb_Kind->addItem(QStringLiteral("SQL Server (FreeTDS)"), Latin1(KDefaultSqlDriver));
  for (const QString& name : InstalledOdbcDrivers()) {
    if (SameDriver(name, Latin1(KDefaultSqlDriver))) continue;
    cmb_Kind->addItem(QStringLiteral("ODBC driver: ") + name, name);
  }
  cmb_Kind->addItem(QStringLiteral("Embedded database file (SQLite)"), Latin1(KEmbeddedDriver));
  for (int i = 0; i < cmb_Kind->count(); ++i) {
    if (SameDriver(cmb_Kind->itemData(i).toString(), driver)) {
      cmb_Kind->setCurrentIndex(i);
      return;
    }
  }
  // A driver the settings name but this machine lacks stays selectable, so saving keeps it.
  cmb_Kind->insertItem(cmb_Kind->count() - 1,
                       QStringLiteral("ODBC driver: %1 (not installed)").arg(driver), driver);
  cmb_Kind->setCurrentIndex(cmb_Kind->count() - 2);
}

QString TDatabaseConnectionSettingsForm::SelectedDriver() const {
  return cmb_Kind->currentData().toString();
}

bool TDatabaseConnectionSettingsForm::SelectedIsEmbedded() const {
  return SameDriver(SelectedDriver(), Latin1(KEmbeddedDriver));
}

// Only crossing between embedded and a server kind swaps the box text: the current text is saved
// in the slot of the kind shown until now, and the other slot is shown. Switching between two
// server drivers keeps the text. FieldEdited then drops a running test or a stale result.
void TDatabaseConnectionSettingsForm::KindChanged() {
  const bool embedded = SelectedIsEmbedded();
  if (embedded != FShownEmbedded) {
    (FShownEmbedded ? FFileSource : FServerSource) = edt_Source->text();
    edt_Source->setText(embedded ? FFileSource : FServerSource);
    FShownEmbedded = embedded;
  }
  ApplyKind();
  FieldEdited();
}

// Called on every edit of a box and on each kind change.
void TDatabaseConnectionSettingsForm::FieldEdited() {
  // A test under way tries the values it was given, no longer the ones shown: its answer is
  // dropped.
  if (FTestRun != 0) {
    FTestRun = 0;
    prg_Busy->hide();
    btn_TestConnection->setText(QStringLiteral("&Test Connection"));
    // Enabled again unless a scan still holds the buttons.
    SetButtonsEnabled(!FIsScanning);
    SetStatus(KNavy, QString());
    return;
  }
  // Only a test or search result is cleared. Neutral text, such as scan progress, stays.
  if (FStatusIsResult && !FIsScanning) SetStatus(KNavy, QString());
}

void TDatabaseConnectionSettingsForm::ApplyKind() {
  const bool embedded = SelectedIsEmbedded();
  const bool sqlServer = IsSqlServerDriver(SelectedDriver());
  // Three captions: a file for embedded, SQL Server wording for SQL Server drivers, and generic
  // server wording for other ODBC drivers.
  lbl_Source->setText(embedded    ? QStringLiteral("Database &File:")
                      : sqlServer ? QStringLiteral("SQL Server &Host / IP:")
                                  : QStringLiteral("Database Server &Host / IP:"));
  lbl_Catalog->setText(sqlServer || embedded ? QStringLiteral("Database C&atalog:")
                                             : QStringLiteral("Database N&ame:"));
  edt_Source->setPlaceholderText(embedded ? QStringLiteral("The database file") : QString());
  // The embedded database is a file: no server to search for, no login. What the boxes hold
  // stays for the server kinds, greyed out.
  btn_Browse->setVisible(embedded);
  // The explicit initializer_list type is needed because the list mixes QLineEdit* and QLabel*,
  // which a plain braced list in a range-for cannot deduce.
  for (QWidget* login :
       std::initializer_list<QWidget*>{edt_Catalog, edt_User, edt_Password, lbl_Catalog, lbl_User,
                                       lbl_Password, edt_DiscoverySubnets, lbl_DiscoverySubnets}) {
    login->setEnabled(!embedded);
  }
  // Recomputed here because whether Auto-Discover is allowed depends on the kind just applied.
  SetButtonsEnabled(!FIsScanning);
}

void TDatabaseConnectionSettingsForm::btn_BrowseClick() {
  // The file dialog starts from the current text. Cancelling returns an empty name, which leaves
  // the box unchanged.
  const QString file = QFileDialog::getOpenFileName(
      this, QStringLiteral("Database File"), edt_Source->text().trimmed(),
      QStringLiteral("Database files (*.db *.sqlite *.sqlite3);;All files (*)"));
  if (!file.isEmpty()) edt_Source->setText(file);
}

void TDatabaseConnectionSettingsForm::SetStatus(const QColor& color, const QString& text) {
  // Every message starts as neutral; SetResult marks it as a result only after this call, so the
  // order inside SetResult matters.
  FStatusIsResult = false;
  FStatusColor = color;
  lbl_Status->setStyleSheet(QStringLiteral("color: %1;").arg(color.name()));
  lbl_Status->setText(text);
}

void TDatabaseConnectionSettingsForm::SetResult(const QColor& color, const QString& text) {
  SetStatus(color, text);
  FStatusIsResult = true;
}

void TDatabaseConnectionSettingsForm::SetButtonsEnabled(bool enabled) {
  // Auto-Discover stays off for the embedded kind even when everything else is enabled.
  btn_AutoDiscover->setEnabled(enabled && !SelectedIsEmbedded());
  cmb_Kind->setEnabled(enabled);
  btn_TestConnection->setEnabled(enabled);
  btn_Apply->setEnabled(enabled);
}

TDiscoveryOptions TDatabaseConnectionSettingsForm::DiscoveryOptions() const {
  TDiscoveryOptions options;
  // The kind and the subnets on screen, not the saved ones: the test and the search try what the
  // operator sees.
  options.Driver = SelectedDriver();
  options.DiscoverySubnets = edt_DiscoverySubnets->text().trimmed();
  return options;
}

// Blocks the calling thread for up to the time-out; only Save & Apply uses it, under the wait
// cursor. A thrown std::exception becomes the failure text and the answer false.
bool TDatabaseConnectionSettingsForm::TestLogin(QString& failure) const {
  try {
    // The password is passed untrimmed, unlike the other boxes, so any leading or trailing spaces
    // are kept.
    return TSqlAutoDiscovery(DiscoveryOptions())
        .TestSqlLogin(edt_Source->text().trimmed(), edt_Catalog->text().trimmed(),
                      edt_User->text().trimmed(), edt_Password->text(), failure,
                      KLoginTestTimeoutSec);
  } catch (const std::exception& error) {
    failure = ExceptionMessage(error);
  }
  return false;
}

QString TDatabaseConnectionSettingsForm::KindName() const {
  if (SelectedIsEmbedded()) return QStringLiteral("the embedded database");
  return DatabaseKindName(SelectedDriver());
}

void TDatabaseConnectionSettingsForm::btn_TestConnectionClick() {
  // While a test runs, the button acts as Cancel Test. FTestRun set to 0 no longer matches the
  // worker's run number, so its answer is ignored when it arrives.
  if (FTestRun != 0) {
    // Cancel Test: the login on the worker ends by its own time-out; its answer is dropped.
    FTestRun = 0;
    prg_Busy->hide();
    btn_TestConnection->setText(QStringLiteral("&Test Connection"));
    SetButtonsEnabled(true);
    SetStatus(KNavy, QStringLiteral("Connection test cancelled."));
    return;
  }
  // Run numbers only grow, and FTestRun is 0 when no test is running. Example: test 1 is
  // cancelled, then test 2 starts; test 1's late answer checks 1 against 2 and is dropped.
  const int run = FTestRun = ++FLastTestRun;
  SetButtonsEnabled(false);
  // Re-enabled after the line above disabled all buttons, so it can serve as Cancel Test.
  btn_TestConnection->setEnabled(true);
  btn_TestConnection->setText(QStringLiteral("Cancel &Test"));
  prg_Busy->show();
  SetStatus(KNavy, QStringLiteral("Testing the connection to %1...").arg(KindName()));
  // What the worker needs, taken here: it must not touch the dialog.
  const TDiscoveryOptions options = DiscoveryOptions();
  const QString source = edt_Source->text().trimmed();
  const QString catalog = edt_Catalog->text().trimmed();
  const QString user = edt_User->text().trimmed();
  const QString password = edt_Password->text();
  // The guard becomes null if the dialog is destroyed before an answer comes back; only the
  // user-interface thread checks it.
  const QPointer<TDatabaseConnectionSettingsForm> self(this);
  // The lambda captures only copies, so the worker never reads the widgets.
  SharedWorkerPool().start([self, run, options, source, catalog, user, password] {
    QString failure;
    bool succeeded = false;
    try {
      succeeded = TSqlAutoDiscovery(options).TestSqlLogin(source, catalog, user, password, failure,
                                                          KLoginTestTimeoutSec);
    } catch (const std::exception& error) {
      failure = ExceptionMessage(error);
    } catch (...) {
      failure = QStringLiteral("Unknown error during the connection test");
    }
    // With qApp as the context and a queued connection, the lambda runs on qApp's thread, the
    // user-interface thread, and not on the worker.
    QMetaObject::invokeMethod(
        qApp,
        [self, run, succeeded, failure] {
          if (!self || self->FTestRun != run) return;
          self->TestDone(succeeded, failure);
        },
        Qt::QueuedConnection);
  });
}

void TDatabaseConnectionSettingsForm::TestDone(bool succeeded, const QString& failure) {
  // The busy state is reset before any message box is shown, so the dialog is consistent while the
  // box is open.
  FTestRun = 0;
  prg_Busy->hide();
  btn_TestConnection->setText(QStringLiteral("&Test Connection"));
  SetButtonsEnabled(!FIsScanning);
  if (succeeded) {
    SetResult(KGreen, QStringLiteral("Connection test succeeded!"));
    TMessageBox::ShowMessage(this, QStringLiteral("Database connection test succeeded!"));
  } else {
    SetResult(KRed, QStringLiteral("Connection test failed: ") + failure);
    MyMessageDlg(this, QStringLiteral("Database connection test failed:\r\n") + failure,
                 TMsgDlgType::Warning, QMessageBox::Ok, {},
                 QStringLiteral("Database Connection Settings"));
  }
  // Emitted only for answers that were not dropped; a cancelled or superseded test emits nothing.
  emit TestFinished(succeeded);
}

void TDatabaseConnectionSettingsForm::btn_AutoDiscoverClick() {
  // A second click during a scan does nothing; the button is disabled anyway while scanning.
  if (FIsScanning) return;
  QString catalog = edt_Catalog->text().trimmed();
  // An empty catalog or user is replaced by the default for the search only; the boxes are left as
  // they are.
  if (catalog.isEmpty()) catalog = Latin1(KDefaultSqlCatalog);
  QString user = edt_User->text().trimmed();
  if (user.isEmpty()) user = Latin1(KDefaultSqlUserName);
  const QString password = edt_Password->text();
  const QString host = edt_Source->text().trimmed();

  FIsScanning = true;
  SetButtonsEnabled(false);
  SetStatus(KNavy,
            QStringLiteral("Scanning local subnets on TCP Port 1433 for %1...").arg(KindName()));

  // An injected search, when one was given, replaces the one built from the options on screen.
  TSqlServerSearch search = FSearch;
  if (!search) {
    // The options are taken here, on the user-interface thread; the worker only reads its copy.
    const TSqlAutoDiscovery discovery(DiscoveryOptions());
    // The discovery object is captured by value, and the worker uses that copy.
    search = [discovery](const QString& c, const QString& u, const QString& p, const QString& h,
                         const TDiscoveryProgressProc& progress) {
      return discovery.DiscoverSqlServer(c, u, p, h, progress);
    };
  }
  const QPointer<TDatabaseConnectionSettingsForm> self(this);
  SharedWorkerPool().start([self, search, catalog, user, password, host] {
    // Called on the worker. Each report is posted to the user-interface thread and dropped there
    // if the dialog is gone.
    const TDiscoveryProgressProc progress = [self](int AScanned, int ATotal,
                                                   const QString& ACandidateIp) {
      QMetaObject::invokeMethod(
          qApp,
          [self, AScanned, ATotal, ACandidateIp] {
            if (self) self->SearchProgress(AScanned, ATotal, ACandidateIp);
          },
          Qt::QueuedConnection);
    };
    TAutoDiscoveryResult result;
    try {
      result = search(catalog, user, password, host, progress);
    } catch (const std::exception& error) {
      // Nothing may leave the worker: a failed search is a search that found nothing.
      result.Message = ExceptionMessage(error);
    } catch (...) {
      result.Message = QStringLiteral("Unknown error during the search");
    }
    QMetaObject::invokeMethod(
        qApp,
        [self, result] {
          // Posted after every progress report from the same worker, so it arrives after them.
          if (self) self->SearchFinished(result);
        },
        Qt::QueuedConnection);
  });
}

void TDatabaseConnectionSettingsForm::SearchProgress(int AScanned, int ATotal,
                                                     const QString& ACandidateIp) {
  // Reports that arrive while the dialog is hidden or after the scan ended are ignored.
  if (!isVisible() || !FIsScanning) return;
  lbl_Status->setText(QStringLiteral("Scanning subnet (%1/%2): %3")
                          .arg(QString::number(AScanned), QString::number(ATotal), ACandidateIp));
}

void TDatabaseConnectionSettingsForm::SearchFinished(const TAutoDiscoveryResult& result) {
  // Cleared before the visibility check, so a hidden dialog is still allowed to close through
  // done.
  FIsScanning = false;
  if (!isVisible()) return;
  SetButtonsEnabled(true);
  if (result.Found) {
    // setText triggers FieldEdited, which clears any earlier result. The new result is set after
    // it, so it stays shown.
    edt_Source->setText(result.DiscoveredIp);
    SetResult(KGreen, QStringLiteral("Discovered and verified: ") + result.DiscoveredIp);
    TMessageBox::ShowMessage(this, result.Message);
  } else if (!result.LoginRefusedBy.isEmpty()) {
    // A server answered: the user name or password is what is wrong, not the network.
    const QString hosts = result.LoginRefusedBy.join(QStringLiteral(", "));
    SetResult(KRed, QStringLiteral("Auto-Discovery: the login was refused by %1.").arg(hosts));
    MyMessageDlg(this,
                 QStringLiteral("Auto-Discovery reached %1 at %2, but the login was refused.\r\n"
                                "Please check the user name and password.")
                     .arg(KindName(), hosts),
                 TMsgDlgType::Warning, QMessageBox::Ok, {}, QStringLiteral("Auto-Discover"));
  } else {
    const QString kind = KindName();
    SetResult(KRed,
              QStringLiteral("Auto-Discovery complete: %1 not found on local subnets.").arg(kind));
    MyMessageDlg(this,
                 QStringLiteral("Auto-Discovery failed: Could not locate %1 on local subnets.\r\n"
                                "Please verify that %2 is open and reachable, and that the login "
                                "is right.")
                     .arg(kind, IsSqlServerDriver(SelectedDriver())
                                    ? QStringLiteral("SQL Server Browser/Port 1433")
                                    : QStringLiteral("port 1433 of the server")),
                 TMsgDlgType::Warning, QMessageBox::Ok, {}, QStringLiteral("Auto-Discover"));
  }
}

// Save & Apply tests the login synchronously first, so the user-interface thread is blocked for up
// to the time-out.
void TDatabaseConnectionSettingsForm::btn_ApplyClick() {
  QString failure;
  bool loginWorks = false;
  {
    // Scoped so the cursor is restored before any question box opens.
    TWaitCursor wait;
    loginWorks = TestLogin(failure);
  }
  if (!loginWorks) {
    // What the dialog showed before is not what this test found.
    SetResult(KRed, QStringLiteral("Connection test failed: ") + failure);
    const std::unique_ptr<QMessageBox> question = CreateMessageDlg(
        this,
        QStringLiteral("Connection test failed:\r\n") + failure +
            QStringLiteral("\r\n\r\nDo you still want to save these settings?"),
        TMsgDlgType::Warning, QMessageBox::Yes | QMessageBox::No, {}, QStringLiteral("Warning"));
    // Saving a login that does not work risks the kitchen's printing: Enter answers No.
    question->setDefaultButton(QMessageBox::No);
    if (TMessageBox::Run(*question) != QMessageBox::Yes) return;
  }

  // Saving must not be reported when it did not happen: a settings file that cannot be written
  // keeps the dialog open with the reason.
  QString saveError;
  try {
    TRegistry registry(FSettings);
    if (registry.OpenKey(Latin1(KDatabaseKey), true)) {
      registry.WriteString(QStringLiteral("Source"), edt_Source->text().trimmed());
      // A database file has no catalog and no login: what the file holds for a server stays.
      if (!SelectedIsEmbedded()) {
        registry.WriteString(QStringLiteral("Catalog"), edt_Catalog->text().trimmed());
        registry.WriteString(QStringLiteral("UserName"), edt_User->text().trimmed());
        registry.WriteString(QStringLiteral("Password"), edt_Password->text());
      }
      registry.WriteString(QStringLiteral("Driver"), SelectedDriver());
      const QString subnets = edt_DiscoverySubnets->text().trimmed();
      // Written only when it differs from what was loaded. Example: nothing stored and an empty
      // box means no write, so an absent value stays absent.
      if (subnets != FStoredSubnets.trimmed())
        registry.WriteString(QStringLiteral("DiscoverySubnets"), subnets);
      registry.CloseKey();
    } else {
      saveError =
          QStringLiteral("The settings file %1 cannot be written.").arg(FSettings.FilePath());
    }
  } catch (const std::exception& error) {
    saveError = ExceptionMessage(error);
  }
  if (!saveError.isEmpty()) {
    SetResult(KRed, QStringLiteral("Settings could not be saved: ") + saveError);
    TMessageBox::ShowError(
        this, QStringLiteral("Database connection settings could not be saved:\r\n") + saveError);
    return;
  }

  // Reloaded only after a successful write; a null data module is skipped.
  if (FData) FData->ReloadDatabaseConfiguration();
  SetStatus(KGreen, QStringLiteral("Settings saved successfully."));
  TMessageBox::ShowMessage(this,
                           QStringLiteral("Database connection settings saved successfully."));
  accept();
}

// QDialog routes accept, reject, Close, Escape and the window's close button through done. During
// a scan all of them are refused with a message, so the dialog stays open until SearchFinished
// clears FIsScanning.
void TDatabaseConnectionSettingsForm::done(int result) {
  if (FIsScanning) {
    TMessageBox::ShowMessage(
        this, QStringLiteral("A network scan is currently running. Please wait for it to finish."));
    return;
  }
  QDialog::done(result);
}
