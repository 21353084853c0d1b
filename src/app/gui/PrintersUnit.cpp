/*
 * Edits which printer each kitchen station's tickets go to, tests those printers and searches the
 * network for them, then writes the routes into the settings file. The constructor takes the
 * routes from the settings. A pool worker then reads the station names from the database plus the
 * CUPS queues, and StationsRead merges them into FRows, fills the table and starts one status
 * check per row. Selecting a row fills the editor with FShowingRow set, so that filling is not
 * taken as an edit; real edits write EditorValue back into the selected row and mark it Edited.
 * Test prints, status checks, queue reads and the network search run on the shared pool and post
 * their answers back through PostTo, and FStop and the search's own stop source end them when the
 * window closes.
 */
#include "app/gui/PrintersUnit.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QHostAddress>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QThreadPool>
#include <QVBoxLayout>
#include <atomic>
#include <memory>

#include "app/gui/MessageDialogs.h"
#include "core/Errors.h"
#include "core/ProgramPaths.h"
#include "core/WorkerPool.h"
#include "data/DataUnit1.h"
#include "data/Registry.h"
#include "data/SqlStatement.h"
#include "discovery/AutoDiscoveryHelper.h"
#include "printers/StationPrinters.h"
#include "report/Report.h"
#include "report/SampleTicket.h"
#include "service/PrinterSettings.h"

namespace {

// Navy marks progress and plain information, green marks success and red marks failure. They
// colour both the status line and the Status column.
const QColor KNavy(0x00, 0x00, 0x80);
const QColor KGreen(0x00, 0x80, 0x00);
const QColor KRed(0xff, 0x00, 0x00);

// This is the login timeout of the worker's own database connection. An unreachable server costs
// about this long before the settings' stations are shown with the error.
constexpr int KLoginTimeoutSec = 4;
// These are the column indices of tbl_Stations, in the order of the header labels the constructor
// sets.
constexpr int KColumnStation = 0, KColumnPrinter = 1, KColumnStatus = 2;

// Runs `job` on the UI thread if the window still exists by then.
template <typename TJob>
void PostTo(const QPointer<TPrintersForm>& form, TJob job) {
  // qApp lives on the user-interface thread, so a queued call to it runs the job there on a later
  // event-loop pass. The QPointer becomes null when the window is deleted, so a worker that
  // finishes after the window closed posts a job that does nothing.
  QMetaObject::invokeMethod(
      qApp,
      [form, job = std::move(job)]() mutable {
        if (form) job(*form);
      },
      Qt::QueuedConnection);
}

// Builds the Printer column's text from a route. Text the parser rejects shows the parser's error
// and the raw text. A Default route is described by the Backend setting: Backend "pdf" in any case
// gives "Default: PDF folder", while any other backend with station "Grill" gives "Default: CUPS
// queue Grill".
QString Describe(const TPrinterSettings& settings, const QString& station, const QString& text) {
  QString error;
  const std::optional<TPrinterRoute> route = TPrinterRoute::Parse(text, &error);
  if (!route) return QStringLiteral("Cannot be read: %1 (%2)").arg(error, text);
  switch (route->Kind) {
    case TPrinterRoute::TKind::Cups:
      return QStringLiteral("CUPS queue %1").arg(route->Queue);
    case TPrinterRoute::TKind::EscPos:
      return QStringLiteral("Network printer %1, %2 dots")
          .arg(route->Address(), QString::number(route->Dots));
    case TPrinterRoute::TKind::PdfFolder:
      return QStringLiteral("PDF folder");
    case TPrinterRoute::TKind::Default:
      break;
  }
  return settings.Backend.compare(QLatin1String("PDF"), Qt::CaseInsensitive) == 0
             ? QStringLiteral("Default: PDF folder")
             : QStringLiteral("Default: CUPS queue %1").arg(station);
}

// The hosts of the subnets a search is given, in the order they are asked. Asking the adapters
// sends nothing over the network.
QStringList HostsOf(const QString& searchSubnets, QString& where) {
  TDiscoveryOptions options;
  options.DiscoverySubnets = searchSubnets;
  QStringList hosts;
  QStringList names;
  for (const TLanSubnet& subnet : TSqlAutoDiscovery(options).LanSubnets(QString())) {
    names << subnet.ToText();
    for (int host = subnet.FirstHost(); host <= subnet.LastHost(); ++host)
      hosts << subnet.Prefix + QString::number(host);
  }
  where = names.join(QStringLiteral(", "));
  return hosts;
}

// The CUPS queue box: its list is read again each time it opens, so a queue added since the
// window opened can be picked.
class TQueueBox final : public QComboBox {
 public:
  using QComboBox::QComboBox;
  // This runs just before the popup opens. The constructor points it at ReadQueues, which only
  // starts an asynchronous read, so the list opens with the queues known so far and ShowQueues
  // updates it in place when the answer comes.
  std::function<void()> Opening;

  void showPopup() override {
    if (Opening) Opening();
    QComboBox::showPopup();
  }
};

// Orders found hosts: the printers that answered as ESC/POS printers first, then the hosts that
// did not, each by address.
quint64 ListOrder(const TFoundPrinter& printer) {
  return (quint64(printer.EscPos ? 0 : 1) << 48) |
         (quint64(QHostAddress(printer.Host).toIPv4Address()) << 16) | printer.Port;
}

}  // namespace

// What the worker found out for the window: the stations and the print server's queues.
struct TPrintersForm::TSetup {
  QStringList Stations;
  // This is non-empty when opening or reading the database raised. StationsRead then marks no
  // station as missing from the database.
  QString StationsError;
  QList<TCupsQueueInfo> Queues;
  QString QueuesError;
};

// The constructor builds and wires the widgets, then loads. LoadSettings must run before
// StartReadingStations, because the database's answer is merged with the settings' rows already in
// FRows.
TPrintersForm::TPrintersForm(QWidget* owner, QString settingsFile, QString dataFolder,
                             TPrintersFormOptions options)
    : QDialog(owner),
      FSettingsFile(std::move(settingsFile)),
      FDataFolder(std::move(dataFolder)),
      FOptions(options) {
  setWindowTitle(QStringLiteral("Printers"));
  resize(820, 640);

  tbl_Stations = new QTableWidget(0, 3, this);
  tbl_Stations->setObjectName(QStringLiteral("tbl_Stations"));
  // Room for a kitchen's stations however much the editor below takes.
  tbl_Stations->setMinimumHeight(170);
  tbl_Stations->setHorizontalHeaderLabels(
      {QStringLiteral("Station"), QStringLiteral("Printer"), QStringLiteral("Status")});
  tbl_Stations->setSelectionBehavior(QAbstractItemView::SelectRows);
  tbl_Stations->setSelectionMode(QAbstractItemView::SingleSelection);
  tbl_Stations->setEditTriggers(QAbstractItemView::NoEditTriggers);
  tbl_Stations->verticalHeader()->hide();
  // The Station column takes the width of its names, and Printer and Status share the rest.
  tbl_Stations->horizontalHeader()->setSectionResizeMode(KColumnStation,
                                                         QHeaderView::ResizeToContents);
  tbl_Stations->horizontalHeader()->setSectionResizeMode(KColumnPrinter, QHeaderView::Stretch);
  tbl_Stations->horizontalHeader()->setSectionResizeMode(KColumnStatus, QHeaderView::Stretch);

  cmb_Kind = new QComboBox(this);
  cmb_Kind->setObjectName(QStringLiteral("cmb_Kind"));
  cmb_Kind->addItems({QStringLiteral("Default (Backend setting)"), QStringLiteral("CUPS queue"),
                      QStringLiteral("ESC/POS printer (network, USB or serial)"),
                      QStringLiteral("PDF folder")});
  auto* queueBox = new TQueueBox(this);
  // Opening the queue list starts a fresh read of the print server's queues.
  queueBox->Opening = [this] { ReadQueues(); };
  cmb_CupsQueue = queueBox;
  cmb_CupsQueue->setObjectName(QStringLiteral("cmb_CupsQueue"));
  // The box is editable so that a queue the server does not list (yet) can be typed by name.
  cmb_CupsQueue->setEditable(true);
  btn_RefreshQueues = new QPushButton(QStringLiteral("&Refresh"), this);
  btn_RefreshQueues->setObjectName(QStringLiteral("btn_RefreshQueues"));
  btn_RefreshQueues->setToolTip(QStringLiteral("Read the print server's queues again"));
  edt_Address = new QLineEdit(this);
  edt_Address->setObjectName(QStringLiteral("edt_Address"));
  edt_Address->setPlaceholderText(
      QStringLiteral("192.168.1.50, 192.168.1.50:9100, /dev/usb/lp0 or /dev/ttyUSB0"));
  cmb_Dots = new QComboBox(this);
  cmb_Dots->setObjectName(QStringLiteral("cmb_Dots"));
  // The item data is the width in dots that EditorValue stores. SelectionChanged appends an item
  // for a width that is not listed here.
  cmb_Dots->addItem(QStringLiteral("576 dots (80 mm)"), 576);
  cmb_Dots->addItem(QStringLiteral("512 dots"), 512);
  cmb_Dots->addItem(QStringLiteral("384 dots (58 mm)"), 384);
  cmb_Mode = new QComboBox(this);
  cmb_Mode->setObjectName(QStringLiteral("cmb_Mode"));
  // The item data is the enum's value, which SelectionChanged finds with findData and EditorValue
  // reads back. UpdateButtons takes index 1 to be Text mode, so this order matters.
  cmb_Mode->addItem(QStringLiteral("Raster (thermal printers)"), int(TPrinterRoute::TMode::Raster));
  cmb_Mode->addItem(QStringLiteral("Text (impact printers)"), int(TPrinterRoute::TMode::Text));
  spn_Columns = new QSpinBox(this);
  spn_Columns->setObjectName(QStringLiteral("spn_Columns"));
  // The range starts one below KMinColumns. That lowest value shows as "Columns by paper", and
  // EditorValue stores it as 0 columns.
  spn_Columns->setRange(TPrinterRoute::KMinColumns - 1, TPrinterRoute::KMaxColumns);
  spn_Columns->setSpecialValueText(QStringLiteral("Columns by paper"));
  spn_Columns->setSuffix(QStringLiteral(" columns"));
  spn_Columns->setValue(spn_Columns->minimum());
  cmb_CodePage = new QComboBox(this);
  cmb_CodePage->setObjectName(QStringLiteral("cmb_CodePage"));
  // The item data is the code page's enum value, which SelectionChanged and EditorValue use to map
  // between route and box.
  for (const TCodePage page : {TCodePage::Cp437, TCodePage::Cp858, TCodePage::Windows1252,
                               TCodePage::Cp864, TCodePage::Windows1256}) {
    cmb_CodePage->addItem(QLatin1String(CodePageInfo(page).Name), int(page));
  }
  chk_RedVoids = new QCheckBox(QStringLiteral("Voids in re&d"), this);
  chk_RedVoids->setObjectName(QStringLiteral("chk_RedVoids"));
  chk_RedRemarks = new QCheckBox(QStringLiteral("Re&marks in red"), this);
  chk_RedRemarks->setObjectName(QStringLiteral("chk_RedRemarks"));
  spn_Buzzer = new QSpinBox(this);
  spn_Buzzer->setObjectName(QStringLiteral("spn_Buzzer"));
  // 0 shows "No bell". Any other value is the number of times the printer's bell sounds.
  spn_Buzzer->setRange(0, TPrinterRoute::KMaxBuzzer);
  spn_Buzzer->setSpecialValueText(QStringLiteral("No bell"));
  spn_Buzzer->setPrefix(QStringLiteral("Bell "));
  spn_Buzzer->setSuffix(QStringLiteral(" times"));
  cmb_Baud = new QComboBox(this);
  cmb_Baud->setObjectName(QStringLiteral("cmb_Baud"));
  // Data 0 leaves the serial line's speed as it is set. EditorValue stores a baud only for a
  // device address.
  cmb_Baud->addItem(QStringLiteral("Line speed as set"), 0);
  for (const int baud : {9600, 19200, 38400, 57600, 115200, 4800, 2400, 1200}) {
    cmb_Baud->addItem(QStringLiteral("%1 baud").arg(baud), baud);
  }

  edt_PdfFolder = new QLineEdit(this);
  edt_PdfFolder->setObjectName(QStringLiteral("edt_PdfFolder"));
  edt_PdfFolder->setPlaceholderText(
      QStringLiteral("The folder the PDF printer writes into (one sub-folder per station)"));
  // This button is needed only for its click, so no member keeps it.
  auto* btn_BrowsePdf = new QPushButton(QStringLiteral("&Browse..."), this);
  btn_BrowsePdf->setObjectName(QStringLiteral("btn_BrowsePdf"));
  btn_BrowsePdf->setAutoDefault(false);
  edt_Subnets = new QLineEdit(this);
  edt_Subnets->setObjectName(QStringLiteral("edt_Subnets"));
  btn_TestPrint = new QPushButton(QStringLiteral("&Test Print"), this);
  btn_TestPrint->setObjectName(QStringLiteral("btn_TestPrint"));
  btn_Status = new QPushButton(QStringLiteral("Printer &Status"), this);
  btn_Status->setObjectName(QStringLiteral("btn_Status"));
  btn_FindPrinters = new QPushButton(QStringLiteral("Find &Network Printers"), this);
  btn_FindPrinters->setObjectName(QStringLiteral("btn_FindPrinters"));
  lst_Found = new QListWidget(this);
  lst_Found->setObjectName(QStringLiteral("lst_Found"));
  lst_Found->setMaximumHeight(90);
  btn_UseFound = new QPushButton(QStringLiteral("&Use for Station"), this);
  btn_UseFound->setObjectName(QStringLiteral("btn_UseFound"));
  prg_Search = new QProgressBar(this);
  prg_Search->setObjectName(QStringLiteral("prg_Search"));
  prg_Search->setRange(0, 1);
  prg_Search->setValue(0);
  lbl_Status = new QLabel(this);
  lbl_Status->setObjectName(QStringLiteral("lbl_Status"));
  lbl_Status->setWordWrap(true);
  lbl_Status->setMinimumHeight(36);
  btn_Save = new QPushButton(QStringLiteral("Sa&ve"), this);
  btn_Save->setObjectName(QStringLiteral("btn_Save"));
  QFont bold = btn_Save->font();
  bold.setBold(true);
  btn_Save->setFont(bold);
  btn_Close = new QPushButton(QStringLiteral("&Close"), this);
  btn_Close->setObjectName(QStringLiteral("btn_Close"));
  // Tab leaves the table for the next widget, and the arrow keys move between stations.
  tbl_Stations->setTabKeyNavigation(false);

  // Each label gets a buddy, so its & shortcut moves focus to the field it names.
  const auto caption = [this](const QString& text, QWidget* buddy) {
    auto* label = new QLabel(text, this);
    label->setBuddy(buddy);
    return label;
  };
  auto* editor = new QGridLayout;
  editor->addWidget(caption(QStringLiteral("&Printer:"), cmb_Kind), 0, 0);
  editor->addWidget(cmb_Kind, 0, 1, 1, 2);
  editor->addWidget(caption(QStringLiteral("CUPS &queue:"), cmb_CupsQueue), 1, 0);
  editor->addWidget(cmb_CupsQueue, 1, 1);
  editor->addWidget(btn_RefreshQueues, 1, 2);
  editor->addWidget(caption(QStringLiteral("ESC/POS &address:"), edt_Address), 2, 0);
  editor->addWidget(edt_Address, 2, 1);
  editor->addWidget(cmb_Dots, 2, 2);
  auto* escPos = new QHBoxLayout;
  for (QWidget* widget :
       std::initializer_list<QWidget*>{cmb_Mode, spn_Columns, cmb_CodePage, chk_RedVoids,
                                       chk_RedRemarks, spn_Buzzer, cmb_Baud}) {
    escPos->addWidget(widget);
  }
  escPos->addStretch();
  // The ESC/POS options form one row under the address, spanning the queue/address column and the
  // button column.
  editor->addLayout(escPos, 3, 1, 1, 2);
  auto* pdfLabel = new QLabel(QStringLiteral("PDF &folder:"), this);
  pdfLabel->setBuddy(edt_PdfFolder);
  editor->addWidget(pdfLabel, 4, 0);
  editor->addWidget(edt_PdfFolder, 4, 1);
  editor->addWidget(btn_BrowsePdf, 4, 2);
  editor->setColumnStretch(1, 1);
  auto* checks = new QHBoxLayout;
  checks->addWidget(btn_TestPrint);
  checks->addWidget(btn_Status);
  checks->addStretch();
  auto* subnetsLabel = new QLabel(QStringLiteral("Subn&ets searched:"), this);
  subnetsLabel->setBuddy(edt_Subnets);
  edt_Subnets->setToolTip(
      QStringLiteral("Where Find Network Printers looks, e.g. 192.168.1. or 10.0.5.0/24, "
                     "separated by commas. The database's search has its own, in Database "
                     "Connection Settings."));
  auto* progressLabel = new QLabel(QStringLiteral("Search progress:"), this);
  progressLabel->setObjectName(QStringLiteral("lbl_SearchProgress"));
  progressLabel->setBuddy(prg_Search);
  // The progress bar reads "done of total addresses". Its 0..1 range at start shows as 0 of 1
  // until a search sets the real total.
  prg_Search->setFormat(QStringLiteral("%v of %m addresses"));
  prg_Search->setAccessibleName(QStringLiteral("Search progress"));
  auto* foundLabel = new QLabel(
      QStringLiteral("Network printers f&ound (port %1):").arg(FOptions.SearchPort), this);
  foundLabel->setObjectName(QStringLiteral("lbl_Found"));
  foundLabel->setBuddy(lst_Found);
  lst_Found->setAccessibleName(QStringLiteral("Network printers found"));
  auto* search = new QGridLayout;
  search->addWidget(subnetsLabel, 0, 0);
  search->addWidget(edt_Subnets, 0, 1);
  search->addWidget(btn_FindPrinters, 0, 2);
  search->addWidget(progressLabel, 1, 0);
  search->addWidget(prg_Search, 1, 1, 1, 2);
  search->addWidget(foundLabel, 2, 0, 1, 3);
  search->addWidget(lst_Found, 3, 0, 1, 3);
  search->addWidget(btn_UseFound, 4, 0);
  search->setColumnStretch(1, 1);
  auto* bottom = new QHBoxLayout;
  bottom->addStretch();
  bottom->addWidget(btn_Save);
  bottom->addWidget(btn_Close);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(caption(QStringLiteral("&Kitchen stations:"), tbl_Stations));
  layout->addWidget(tbl_Stations, 1);
  layout->addLayout(editor);
  layout->addLayout(checks);
  layout->addLayout(search);
  layout->addWidget(lbl_Status);
  layout->addLayout(bottom);

  // Buttons that had focus do not become the default. Enter therefore reaches Save, the only
  // default, unless the focused widget handles the key itself.
  for (QPushButton* b : {btn_TestPrint, btn_Status, btn_FindPrinters, btn_UseFound, btn_Save,
                         btn_Close, btn_RefreshQueues}) {
    b->setAutoDefault(false);
  }
  // Enter saves (what cannot be saved is said, and nothing is written then).
  btn_Save->setDefault(true);
  // Enter on a host found takes it for the station, and goes no further (not to Save).
  lst_Found->installEventFilter(this);
  connect(tbl_Stations, &QTableWidget::itemSelectionChanged, this,
          &TPrintersForm::SelectionChanged);
  // Every editor widget leads to EditorChanged, which writes the selected row unless FShowingRow
  // says the editor is only being filled.
  connect(cmb_Kind, &QComboBox::currentIndexChanged, this, &TPrintersForm::EditorChanged);
  connect(cmb_CupsQueue, &QComboBox::currentTextChanged, this, &TPrintersForm::EditorChanged);
  connect(edt_Address, &QLineEdit::textChanged, this, &TPrintersForm::EditorChanged);
  connect(cmb_Dots, &QComboBox::currentIndexChanged, this, &TPrintersForm::EditorChanged);
  for (QComboBox* box : {cmb_Mode, cmb_CodePage, cmb_Baud})
    connect(box, &QComboBox::currentIndexChanged, this, &TPrintersForm::EditorChanged);
  for (QSpinBox* box : {spn_Columns, spn_Buzzer})
    connect(box, &QSpinBox::valueChanged, this, &TPrintersForm::EditorChanged);
  for (QCheckBox* box : {chk_RedVoids, chk_RedRemarks})
    connect(box, &QCheckBox::toggled, this, &TPrintersForm::EditorChanged);
  connect(btn_TestPrint, &QPushButton::clicked, this, &TPrintersForm::btn_TestPrintClick);
  connect(btn_Status, &QPushButton::clicked, this, &TPrintersForm::btn_StatusClick);
  connect(btn_FindPrinters, &QPushButton::clicked, this, &TPrintersForm::btn_FindPrintersClick);
  connect(btn_UseFound, &QPushButton::clicked, this, &TPrintersForm::btn_UseFoundClick);
  connect(lst_Found, &QListWidget::itemDoubleClicked, this, &TPrintersForm::btn_UseFoundClick);
  // Moving in the found list enables or disables Use for Station.
  connect(lst_Found, &QListWidget::currentRowChanged, this, &TPrintersForm::UpdateButtons);
  connect(btn_RefreshQueues, &QPushButton::clicked, this, &TPrintersForm::btn_RefreshQueuesClick);
  // textEdited fires only on typing, not on setText. Typing a new folder clears a test print's
  // result, just as EditorChanged does for a station's printer.
  connect(edt_PdfFolder, &QLineEdit::textEdited, this, [this] {
    if (FStatusIsResult) SetStatus(KNavy, QString());
  });
  connect(btn_Save, &QPushButton::clicked, this, &TPrintersForm::btn_SaveClick);
  connect(btn_BrowsePdf, &QPushButton::clicked, this, &TPrintersForm::btn_BrowsePdfClick);
  connect(btn_Close, &QPushButton::clicked, this, &QDialog::reject);

  // UpdateButtons runs last, with FStationsLoaded still false, so Save stays disabled until the
  // database's answer has been merged.
  LoadSettings();
  StartReadingStations();
  UpdateButtons();
}

TPrintersForm::~TPrintersForm() {
  // This stops running test prints, status checks and the search. Anything they still post finds
  // the window gone and does nothing.
  FStop.request_stop();
  if (FSearchStop) FSearchStop->request_stop();
}

// done() runs for accept, reject and close alike. Workers are therefore stopped when the dialog
// closes, not only when it is destroyed.
void TPrintersForm::done(int result) {
  FStop.request_stop();
  CancelSearch();
  QDialog::done(result);
}

bool TPrintersForm::eventFilter(QObject* watched, QEvent* event) {
  // Returning true consumes Enter, so the default Save button does not also fire.
  if (watched == lst_Found && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      btn_UseFoundClick();
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}

void TPrintersForm::LoadSettings() {
  // The routes and the Backend setting come through TDataModule1. The printer search's subnets are
  // read directly from the settings document. With no document or no value they are empty, which
  // means the adapters' subnets.
  TSettingsStore store(FSettingsFile);
  TDataModule1 data(store);
  data.DataModuleCreate();
  FPrinting = PrinterSettingsOf(data);
  if (const std::optional<TSettingsDocument> document = store.Load()) {
    FSearchSubnets = document
                         ->Value(QString::fromLatin1(KPrintingKey),
                                 QString::fromLatin1(KPrinterSearchSubnetsValue))
                         .value_or(QString());
  }
  edt_PdfFolder->setText(FPrinting.PdfFolder);
  edt_Subnets->setText(FSearchSubnets);
  // Without the setting the search takes the adapters' subnets: shown, so nobody has to guess.
  // Asking the adapters sends nothing over the network.
  QStringList adapters;
  for (const TLanSubnet& subnet : TSqlAutoDiscovery(TDiscoveryOptions{}).LanSubnets(QString()))
    adapters << subnet.Prefix;
  edt_Subnets->setPlaceholderText(
      adapters.isEmpty()
          ? QStringLiteral("No usable network adapter: type prefixes such as 192.168.1.")
          : QStringLiteral("This computer's subnets: ") + adapters.join(QStringLiteral(", ")));
  // The key's own stations first; the database's list completes and orders them.
  for (auto it = FPrinting.StationPrinters.cbegin(); it != FPrinting.StationPrinters.cend(); ++it) {
    // The settings' stations start as Unknown with no edit. Only StationsRead can tell whether the
    // database lists them.
    FRows.append({it.key(), it.value(), false, TListed::Unknown});
  }
}

void TPrintersForm::StartReadingStations() {
  // The database target is built here from the settings and copied into the worker, which opens
  // its own connection with it.
  TSettingsStore store(FSettingsFile);
  TDataModule1 data(store);
  data.DataModuleCreate();
  TDbTarget target = data.DatabaseTarget();
  target.LoginTimeoutSeconds = KLoginTimeoutSec;
  SetStatus(KNavy, QStringLiteral("Reading the kitchen stations..."));
  const QPointer<TPrintersForm> self(this);
  SharedWorkerPool().start([self, target] {
    TSetup setup;
    try {
      // A connection of this window's own, opened and closed on this worker.
      TAdoConnection connection;
      connection.SetTarget(target);
      connection.Open();
      {
        // This names the statement and declares its result columns and their types. Only
        // Station_Name is read.
        TSqlStatement stations(connection, QStringLiteral("StationsQ"),
                               {QStringLiteral("Select Station_ID, Station_Name"),
                                QStringLiteral("From KitchenStations")},
                               {},
                               {{QStringLiteral("Station_ID"), TColumnType::BigInt},
                                {QStringLiteral("Station_Name"), TColumnType::Text}});
        stations.Open();
        for (stations.First(); !stations.Eof(); stations.Next()) {
          setup.Stations << stations.AsString(QStringLiteral("Station_Name"));
        }
        stations.Close();
      }
      connection.Close();
    } catch (const std::exception& error) {
      setup.StationsError = ExceptionMessage(error);
    }
    // The queues are listed even when the database failed, so one answer carries both parts.
    ListCupsQueues(setup.Queues, setup.QueuesError);
    // The setup is copied into the posted job, because the worker's local is gone by the time the
    // job runs.
    PostTo(self, [setup](TPrintersForm& form) { form.StationsRead(setup); });
  });
  // This stays set until StationsRead, so a queue box opened meanwhile does not start a second
  // read. The worker's post cannot run before this line, since it is queued to this same thread.
  FReadingQueues = true;
}

void TPrintersForm::btn_RefreshQueuesClick() {
  ReadQueues();
}

void TPrintersForm::ReadQueues() {
  // One read at a time: a list opened twice while the server answers asks it once.
  if (FReadingQueues) return;
  FReadingQueues = true;
  const QPointer<TPrintersForm> self(this);
  SharedWorkerPool().start([self] {
    QList<TCupsQueueInfo> queues;
    QString error;
    ListCupsQueues(queues, error);
    PostTo(self, [queues, error](TPrintersForm& form) {
      // The flag is cleared inside the posted job, so it is only ever touched on the
      // user-interface thread.
      form.FReadingQueues = false;
      form.ShowQueues(queues, error);
      // QueuesRead is emitted only after the box shows the new list.
      emit form.QueuesRead();
    });
  });
}

void TPrintersForm::ShowQueues(const QList<TCupsQueueInfo>& queues, const QString& error) {
  // Refilling must not count as an edit and keeps what the box shows. The list may be open: the
  // entries change one by one (gone ones out, new ones in), so the one under the pointer stays.
  const bool showing = FShowingRow;
  FShowingRow = true;
  const QString shown = cmb_CupsQueue->currentText();
  QStringList names;
  for (const TCupsQueueInfo& queue : queues) names << queue.Name;
  // The loop walks backwards, so removing an item does not shift the indices still to be visited.
  for (int i = cmb_CupsQueue->count() - 1; i >= 0; --i) {
    if (!names.contains(cmb_CupsQueue->itemText(i))) cmb_CupsQueue->removeItem(i);
  }
  for (const TCupsQueueInfo& queue : queues) {
    // Matching is exact and case-sensitive, so queues whose names differ only in case stay
    // separate entries.
    int i = cmb_CupsQueue->findText(queue.Name, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (i < 0) {
      cmb_CupsQueue->addItem(queue.Name);
      i = cmb_CupsQueue->count() - 1;
    }
    // Each entry's tooltip is the queue's description followed by Describe(), or Describe() alone
    // when there is no description.
    cmb_CupsQueue->setItemData(i,
                               queue.Description.isEmpty()
                                   ? queue.Describe()
                                   : queue.Description + QStringLiteral(": ") + queue.Describe(),
                               Qt::ToolTipRole);
  }
  // Removing or adding items may change the current text, for example when the shown queue is no
  // longer listed. It is then reselected if listed (findText gives -1 otherwise and the selection
  // is cleared), and setEditText restores a name that was typed but is not listed.
  if (cmb_CupsQueue->currentText() != shown) {
    cmb_CupsQueue->setCurrentIndex(
        cmb_CupsQueue->findText(shown, Qt::MatchExactly | Qt::MatchCaseSensitive));
    cmb_CupsQueue->setEditText(shown);
  }
  // A failure to list the queues shows as the box's tooltip, and a successful read clears it.
  cmb_CupsQueue->setToolTip(error.isEmpty()
                                ? QString()
                                : QStringLiteral("The CUPS queues could not be listed: ") + error);
  FShowingRow = showing;
}

void TPrintersForm::StationsRead(const TSetup& setup) {
  // The first worker read the queues as well, so the one-read-at-a-time flag is released here.
  FReadingQueues = false;
  const bool unreachable = !setup.StationsError.isEmpty();
  QList<TStationRow> rows;
  // Database stations come first, in the database's order. Each gets its saved route, or an empty
  // (Default) one.
  for (const QString& name : setup.Stations) {
    const auto saved = FPrinting.StationPrinters.constFind(name);
    rows.append({name, saved == FPrinting.StationPrinters.cend() ? QString() : *saved, false,
                 TListed::InDatabase});
  }
  // Settings-only stations follow and keep their route and Edited flag. For example, with "Bar" in
  // the settings and "Grill" and "Hot" in the database, the rows are Grill, Hot and then Bar
  // marked as not in the database.
  for (TStationRow row : FRows) {
    if (setup.Stations.contains(row.Name)) continue;
    // Only a database that answered can say that it lacks a station.
    row.Listed = unreachable ? TListed::Unknown : TListed::NotInDatabase;
    rows.append(row);
  }
  FRows = rows;
  FStationsLoaded = true;

  // The flag is held while the queue box and table are refilled, so the editor signals this causes
  // are not taken as edits.
  FShowingRow = true;
  ShowQueues(setup.Queues, setup.QueuesError);
  tbl_Stations->setRowCount(int(FRows.size()));
  for (int row = 0; row < FRows.size(); ++row) {
    QString name = FRows[row].Name;
    if (FRows[row].Listed == TListed::NotInDatabase)
      name += QStringLiteral(" (not in the database)");
    tbl_Stations->setItem(row, KColumnStation, new QTableWidgetItem(name));
    // The Printer and Status items are created empty. ShowRow and CheckStatusOf both call item()
    // on them without checking.
    tbl_Stations->setItem(row, KColumnPrinter, new QTableWidgetItem());
    tbl_Stations->setItem(row, KColumnStatus, new QTableWidgetItem());
    ShowRow(row);
  }
  FShowingRow = false;

  if (unreachable) {
    SetStatus(KRed,
              QStringLiteral("The database cannot be reached, so its kitchen stations are not "
                             "listed (%1). Listed: the stations the settings give a "
                             "printer.")
                  .arg(setup.StationsError));
  } else if (!setup.QueuesError.isEmpty()) {
    SetStatus(KRed, QStringLiteral("%1 stations; the CUPS queues could not be listed: %2")
                        .arg(QString::number(setup.Stations.size()), setup.QueuesError));
  } else {
    SetStatus(KNavy, QStringLiteral("%1 stations, %2 CUPS queues.")
                         .arg(QString::number(setup.Stations.size()),
                              QString::number(setup.Queues.size())));
  }
  // Selecting the first row fires SelectionChanged, which fills the editor from it.
  if (!FRows.isEmpty()) tbl_Stations->selectRow(0);
  UpdateButtons();
  // Every station's status at once, each on the pool: the window never waits for a printer.
  FStatusesPending = int(FRows.size());
  for (int row = 0; row < FRows.size(); ++row) CheckStatusOf(row);
  // With no rows no check runs, so the signal is emitted here.
  if (FStatusesPending == 0) emit StatusesChecked();
}

void TPrintersForm::ShowRow(int row) {
  // Only the Printer column is written here. The Status column belongs to CheckStatusOf and
  // EditorChanged.
  const TStationRow& station = FRows.at(row);
  tbl_Stations->item(row, KColumnPrinter)
      ->setText(Describe(FPrinting, station.Name, station.Printer));
}

// Gives -1 when nothing is selected or when the selected row lies beyond FRows.
int TPrintersForm::CurrentRow() const {
  const QList<QTableWidgetSelectionRange> ranges = tbl_Stations->selectedRanges();
  if (ranges.isEmpty()) return -1;
  const int row = ranges.first().topRow();
  return row < FRows.size() ? row : -1;
}

// Returns the route of the first row with that name. An unknown station gets an empty route, the
// same as a Default one.
QString TPrintersForm::PrinterOf(const QString& station) const {
  for (const TStationRow& row : FRows) {
    if (row.Name == station) return row.Printer;
  }
  return {};
}

void TPrintersForm::SelectionChanged() {
  const int row = CurrentRow();
  UpdateButtons();
  if (row < 0) return;
  // Filling the editor from the row must not count as an edit of the row.
  FShowingRow = true;
  // A route that cannot be parsed is shown as a default-constructed route.
  const std::optional<TPrinterRoute> route = TPrinterRoute::Parse(FRows[row].Printer);
  const TPrinterRoute shown = route.value_or(TPrinterRoute{});
  switch (shown.Kind) {
    case TPrinterRoute::TKind::Default:
      cmb_Kind->setCurrentIndex(KindDefault);
      break;
    case TPrinterRoute::TKind::Cups:
      cmb_Kind->setCurrentIndex(KindCups);
      cmb_CupsQueue->setCurrentText(shown.Queue);
      break;
    case TPrinterRoute::TKind::EscPos:
      cmb_Kind->setCurrentIndex(KindNetwork);
      // A host on KDefaultEscPosPort shows without its port, as it would be typed. An address with
      // a colon in its host, a device path or another port shows as Address() writes it.
      edt_Address->setText(shown.Port == TPrinterRoute::KDefaultEscPosPort &&
                                   !shown.Host.contains(QLatin1Char(':')) && !shown.IsDevice()
                               ? shown.Host
                               : shown.Address());
      // A width not in the list is appended, for example "640 dots", so that EditorValue keeps it
      // instead of replacing it.
      if (const int dots = cmb_Dots->findData(shown.Dots); dots >= 0) {
        cmb_Dots->setCurrentIndex(dots);
      } else {
        cmb_Dots->addItem(QStringLiteral("%1 dots").arg(shown.Dots), shown.Dots);
        cmb_Dots->setCurrentIndex(cmb_Dots->count() - 1);
      }
      break;
    case TPrinterRoute::TKind::PdfFolder:
      cmb_Kind->setCurrentIndex(KindPdf);
      break;
  }
  // Options another station's printer had must not carry over: a route without them shows the
  // defaults.
  cmb_Mode->setCurrentIndex(cmb_Mode->findData(int(shown.Mode)));
  spn_Columns->setValue(shown.Columns > 0 ? shown.Columns : spn_Columns->minimum());
  cmb_CodePage->setCurrentIndex(cmb_CodePage->findData(int(shown.CodePage)));
  chk_RedVoids->setChecked(shown.RedVoids);
  chk_RedRemarks->setChecked(shown.RedRemarks);
  spn_Buzzer->setValue(shown.Buzzer);
  // A baud not in the list falls back to index 0, "Line speed as set".
  cmb_Baud->setCurrentIndex(std::max(0, cmb_Baud->findData(shown.Baud)));
  FShowingRow = false;
  UpdateButtons();
}

// Builds the route text from the editor. For example, Default gives an empty string, which Save
// leaves out of the key, and CUPS queue " Kitchen1 " gives "cups:Kitchen1".
QString TPrintersForm::EditorValue() const {
  switch (cmb_Kind->currentIndex()) {
    case KindCups:
      return QStringLiteral("cups:") + cmb_CupsQueue->currentText().trimmed();
    case KindNetwork: {
      QString address = edt_Address->text().trimmed();
      if (address.startsWith(QLatin1String("escpos://"), Qt::CaseInsensitive)) address.remove(0, 9);
      std::optional<TPrinterRoute> route =
          TPrinterRoute::Parse(QStringLiteral("escpos://") + address);
      // What cannot be read stays as typed, so that Save names the fault.
      if (!route) return QStringLiteral("escpos://") + address;
      route->Dots = cmb_Dots->currentData().toInt();
      route->Mode = TPrinterRoute::TMode(cmb_Mode->currentData().toInt());
      // Only the "Columns by paper" value is below KMinColumns, and it is stored as 0.
      route->Columns =
          spn_Columns->value() >= TPrinterRoute::KMinColumns ? spn_Columns->value() : 0;
      route->CodePage = TCodePage(cmb_CodePage->currentData().toInt());
      route->RedVoids = chk_RedVoids->isChecked();
      route->RedRemarks = chk_RedRemarks->isChecked();
      route->Buzzer = spn_Buzzer->value();
      // A baud is kept only for a device address. A network route stores 0.
      route->Baud = route->IsDevice() ? cmb_Baud->currentData().toInt() : 0;
      // The window has no field for a serial line's flow control: it stays as the value says.
      if (const int row = CurrentRow(); row >= 0) {
        if (const std::optional<TPrinterRoute> before = TPrinterRoute::Parse(FRows[row].Printer))
          route->Flow = before->Flow;
      }
      // The rebuilt text is what the row holds and what Save writes.
      return route->ToText();
    }
    case KindPdf:
      return QStringLiteral("pdf");
    default:
      return {};
  }
}

void TPrintersForm::EditorChanged() {
  // UpdateButtons runs even while a row is being shown, so which widgets are enabled always
  // follows the kind on screen.
  UpdateButtons();
  if (FShowingRow) return;
  const int row = CurrentRow();
  if (row < 0) return;
  FRows[row].Printer = EditorValue();
  FRows[row].Edited = true;
  // The row's status was for the route as it was, so it is cleared.
  tbl_Stations->item(row, KColumnStatus)->setText(QString());
  // A test print's outcome was for the printer as it was.
  if (FStatusIsResult) SetStatus(KNavy, QString());
  ShowRow(row);
}

void TPrintersForm::UpdateButtons() {
  // Enabling follows the kind's index. For example, ESC/POS with mode index 1 (Text) enables
  // columns, code page and the red options. The baud box is enabled only while the address starts
  // with "/", a device path.
  const bool station = CurrentRow() >= 0;
  const int kind = cmb_Kind->currentIndex();
  cmb_CupsQueue->setEnabled(kind == KindCups);
  edt_Address->setEnabled(kind == KindNetwork);
  cmb_Dots->setEnabled(kind == KindNetwork);
  const bool text = kind == KindNetwork && cmb_Mode->currentIndex() == 1;
  cmb_Mode->setEnabled(kind == KindNetwork);
  spn_Buzzer->setEnabled(kind == KindNetwork);
  for (QWidget* widget :
       std::initializer_list<QWidget*>{spn_Columns, cmb_CodePage, chk_RedVoids, chk_RedRemarks}) {
    widget->setEnabled(text);
  }
  cmb_Baud->setEnabled(kind == KindNetwork && edt_Address->text().trimmed().startsWith(u'/'));
  // The PDF printer's folder: for a station that prints into files, or while the Backend
  // setting sends every station without a printer of its own there.
  edt_PdfFolder->setEnabled(
      kind == KindPdf ||
      (kind == KindDefault &&
       FPrinting.Backend.compare(QLatin1String("PDF"), Qt::CaseInsensitive) == 0));
  btn_TestPrint->setEnabled(station && !FTestPrinting);
  btn_Status->setEnabled(station);
  btn_UseFound->setEnabled(station && lst_Found->currentItem() != nullptr);
  // Save waits until StationsRead has merged the database's stations into FRows.
  btn_Save->setEnabled(FStationsLoaded);
}

// A plain status clears FStatusIsResult. Only a status set through SetResult is cleared by the
// next edit of a printer or of the PDF folder.
void TPrintersForm::SetStatus(const QColor& color, const QString& text) {
  FStatusIsResult = false;
  FStatusColor = color;
  lbl_Status->setStyleSheet(QStringLiteral("color: %1;").arg(color.name()));
  lbl_Status->setText(text);
}

void TPrintersForm::SetResult(const QColor& color, const QString& text) {
  SetStatus(color, text);
  FStatusIsResult = true;
}

// Copies the saved settings with one station's route replaced by the one in the editor, so a test
// print goes where the screen says, saved or not.
TPrinterSettings TPrintersForm::SettingsWith(const QString& station, const QString& printer) const {
  TPrinterSettings settings = FPrinting;
  settings.StationPrinters.insert(station, printer);
  // The folder as typed: a test print tries what is on the screen, saved or not.
  settings.PdfFolder = edt_PdfFolder->text().trimmed();
  return settings;
}

// The sample ticket is built and submitted on this thread. If that throws, the result shows at
// once and no worker starts. Otherwise FTestPrinting disables the button until the worker's answer
// is posted.
void TPrintersForm::btn_TestPrintClick() {
  const int row = CurrentRow();
  if (row < 0 || FTestPrinting) return;
  const QString station = FRows[row].Name;
  std::shared_ptr<ITicketJob> job;
  try {
    // Laid out and handed over here, where report objects live; only the wait goes to the pool.
    TReport report;
    const TSampleKitchenTicket sample(station, QDateTime::currentDateTime());
    sample.Prepare(report, FDataFolder);
    job = CreateTicketPrinter(TestPrintSettings(SettingsWith(station, FRows[row].Printer), station))
              ->Submit(report, station);
  } catch (const std::exception& error) {
    SetResult(KRed,
              QStringLiteral("Test print for %1 failed: %2").arg(station, ExceptionMessage(error)));
    return;
  }
  FTestPrinting = true;
  UpdateButtons();
  SetStatus(KNavy, QStringLiteral("Printing a test ticket for %1...").arg(station));
  const QPointer<TPrintersForm> self(this);
  // FStop's token lets closing the window end the wait for the printer.
  SharedWorkerPool().start([self, job, station, stop = FStop.get_token()] {
    QString failure;
    try {
      job->Wait(stop);
    } catch (const std::exception& error) {
      failure = ExceptionMessage(error);
    }
    PostTo(self, [station, failure](TPrintersForm& form) {
      // The flag is reset in the posted job. If the window is gone there is nothing to reset.
      form.FTestPrinting = false;
      form.UpdateButtons();
      if (failure.isEmpty()) {
        form.SetResult(KGreen, QStringLiteral("Test ticket for %1 printed.").arg(station));
      } else {
        form.SetResult(KRed, QStringLiteral("Test print for %1 failed: %2").arg(station, failure));
      }
    });
  });
}

void TPrintersForm::btn_StatusClick() {
  const int row = CurrentRow();
  if (row < 0) return;
  CheckStatusOf(row);
}

// The answer finds its rows by station name, not by index, so every row with that name receives
// it.
void TPrintersForm::CheckStatusOf(int row) {
  const QString station = FRows[row].Name;
  // The counter is decremented only while it is above zero. A check from the Status button after
  // all the initial checks have answered leaves it at zero and emits nothing.
  const auto answered = [this] {
    if (FStatusesPending > 0 && --FStatusesPending == 0) emit StatusesChecked();
  };
  QString error;
  const std::optional<TPrinterRoute> route = TPrinterRoute::Parse(FRows[row].Printer, &error);
  if (!route) {
    tbl_Stations->item(row, KColumnStatus)->setText(QStringLiteral("Cannot be read: ") + error);
    answered();
    return;
  }
  tbl_Stations->item(row, KColumnStatus)->setText(QStringLiteral("Asking..."));
  // The colour is reset to normal text while the printer is asked. The answer turns it green or
  // red.
  tbl_Stations->item(row, KColumnStatus)->setForeground(palette().text());
  TPrinterSettings settings = FPrinting;
  // The PDF folder is taken as typed, just as for a test print.
  settings.PdfFolder = edt_PdfFolder->text().trimmed();
  const QPointer<TPrintersForm> self(this);
  // The worker gets copies of the settings, the parsed route and the timeouts. FStop's token ends
  // the check when the window closes.
  SharedWorkerPool().start([self, settings, station, route = *route,
                            timeouts = FOptions.EscPosTimeouts, stop = FStop.get_token()] {
    TPrinterCheck check;
    try {
      check = CheckStationPrinter(settings, station, route, timeouts, stop);
    } catch (const std::exception& error) {
      check.Text = ExceptionMessage(error);
    }
    PostTo(self, [station, check](TPrintersForm& form) {
      for (int row = 0; row < form.FRows.size(); ++row) {
        if (form.FRows[row].Name != station) continue;
        QTableWidgetItem* item = form.tbl_Stations->item(row, KColumnStatus);
        item->setText(check.Text);
        item->setToolTip(check.Text);
        item->setForeground(check.Ready ? KGreen : KRed);
      }
      if (form.FStatusesPending > 0 && --form.FStatusesPending == 0) emit form.StatusesChecked();
    });
  });
}

void TPrintersForm::btn_FindPrintersClick() {
  // While a search runs, the same button cancels it.
  if (FSearching) {
    CancelSearch();
    return;
  }
  const QString subnets = edt_Subnets->text().trimmed();
  QString where;
  const QStringList hosts = HostsOf(subnets, where);
  FSearching = true;
  FFound.clear();
  FSearchDone = 0;
  FSearchTotal = int(hosts.size());
  // The status names the typed subnets, or the adapters' subnets when none are typed.
  FSearchWhere = subnets.isEmpty() ? where : subnets;
  lst_Found->clear();
  // The maximum is at least 1, so that with no hosts the bar does not switch to a busy indicator
  // for a 0..0 range.
  prg_Search->setRange(0, qMax(FSearchTotal, 1));
  prg_Search->setValue(0);
  btn_FindPrinters->setText(QStringLiteral("Cancel &Network Search"));
  UpdateButtons();
  SetStatus(KNavy, QStringLiteral("Searching %1 for printers on TCP port %2...")
                       .arg(FSearchWhere, QString::number(FOptions.SearchPort)));
  // Each search gets a new run number. Posts from an older, cancelled worker compare it against
  // FSearchRun and are dropped.
  const int run = ++FSearchRun;
  // Each search has its own stop source. A cancelled worker keeps the token of the old one.
  FSearchStop = std::make_shared<std::stop_source>();
  TPrinterSearchPlan plan;
  plan.Port = FOptions.SearchPort;
  plan.Timeouts = FOptions.SearchTimeouts;
  plan.Stop = FSearchStop->get_token();
  const QPointer<TPrintersForm> self(this);
  SharedWorkerPool().start([self, run, hosts, plan] {
    // A /24 of silent hosts ends all at once: the window is told at most every 100 ms, not once
    // per host, so that its display keeps up.
    QElapsedTimer told;
    const auto progress = [self, run, &told](int done, int total) {
      // A report is skipped unless the search is complete or 100 ms have passed since the last
      // one. For example, 254 hosts timing out together post about once, plus the final count.
      if (done < total && told.isValid() && told.elapsed() < 100) return;
      told.start();
      PostTo(self, [run, done, total](TPrintersForm& form) {
        // A report that arrives after a cancel, or from an older run, is ignored.
        if (form.FSearchRun != run || !form.FSearching) return;
        form.FSearchDone = done;
        form.prg_Search->setRange(0, qMax(total, 1));
        form.prg_Search->setValue(done);
        form.lbl_Status->setText(QStringLiteral("Searching %1 for printers on TCP port %2: %3 of "
                                                "%4 addresses asked, %5 found")
                                     .arg(form.FSearchWhere,
                                          QString::number(form.FOptions.SearchPort),
                                          QString::number(done), QString::number(total),
                                          QString::number(form.FFound.size())));
      });
    };
    const auto found = [self, run](const TFoundPrinter& printer) {
      PostTo(self, [run, printer](TPrintersForm& form) {
        if (form.FSearchRun == run && form.FSearching) form.AddFound(printer);
      });
    };
    // Nothing may leave the worker; the search itself never raises.
    try {
      SearchPrinters(hosts, plan, progress, found);
    } catch (...) {
    }
    // The end of the search is posted even if SearchPrinters threw, so the window leaves the
    // searching state.
    PostTo(self, [run](TPrintersForm& form) {
      if (form.FSearchRun == run && form.FSearching) form.EndSearch(false);
    });
  });
}

void TPrintersForm::CancelSearch() {
  if (!FSearching) return;
  // The worker sees the stop within a few dozen milliseconds and closes its connections; what it
  // still posts belongs to a run that is over.
  if (FSearchStop) FSearchStop->request_stop();
  // The search is ended on screen at once, without waiting for the worker to notice the stop.
  EndSearch(true);
}

// Lists the stations whose network ESC/POS route (not a device) uses this host and port. The
// addresses are compared through QHostAddress, so differently written forms of the same address
// match. The result reads like "address  description  (used by Grill, Bar)".
QString TPrintersForm::FoundText(const TFoundPrinter& printer) const {
  QStringList users;
  for (const TStationRow& row : FRows) {
    const std::optional<TPrinterRoute> route = TPrinterRoute::Parse(row.Printer);
    if (route && route->Kind == TPrinterRoute::TKind::EscPos && !route->IsDevice() &&
        route->Port == printer.Port &&
        QHostAddress(route->Host).isEqual(QHostAddress(printer.Host))) {
      users << row.Name;
    }
  }
  QString text = printer.Address() + QStringLiteral("  ") + printer.Describe();
  if (!users.isEmpty())
    text += QStringLiteral("  (used by %1)").arg(users.join(QStringLiteral(", ")));
  return text;
}

void TPrintersForm::AddFound(const TFoundPrinter& printer) {
  // In their order as they come in, whatever order the hosts answer in.
  qsizetype at = 0;
  while (at < FFound.size() && ListOrder(FFound[at]) < ListOrder(printer)) ++at;
  FFound.insert(at, printer);
  auto* item = new QListWidgetItem(FoundText(printer));
  // The address is kept in the item for btn_UseFoundClick.
  item->setData(Qt::UserRole, printer.Address());
  // Grey marks a host that answered on the port but not as an ESC/POS printer.
  if (!printer.EscPos) item->setForeground(QColor(0x6b, 0x7b, 0x80));
  lst_Found->insertItem(int(at), item);
  UpdateButtons();
}

void TPrintersForm::EndSearch(bool cancelled) {
  FSearching = false;
  btn_FindPrinters->setText(QStringLiteral("Find &Network Printers"));
  qsizetype printers = 0;
  for (const TFoundPrinter& printer : std::as_const(FFound)) printers += printer.EscPos ? 1 : 0;
  const qsizetype silent = FFound.size() - printers;
  // The first printer that answered as one (else the first host), unless one is chosen already.
  if (!lst_Found->currentItem() && !FFound.isEmpty()) lst_Found->setCurrentRow(0);
  const QString found =
      printers == 1 ? QStringLiteral("1 network printer found")
                    : QStringLiteral("%1 network printers found").arg(QString::number(printers));
  QString others;
  if (silent > 0) {
    // For example, with SearchPort 9100, two printers and one other host give "2 network printers
    // found; 1 more host answers on port 9100 but not as an ESC/POS printer".
    others = QStringLiteral("; %1 more %2 on port %3 but not as an ESC/POS printer")
                 .arg(QString::number(silent),
                      silent == 1 ? QStringLiteral("host answers") : QStringLiteral("hosts answer"),
                      QString::number(FOptions.SearchPort));
  }
  if (cancelled) {
    // A cancelled search leaves the bar at the last count reported.
    prg_Search->setValue(FSearchDone);
    SetStatus(KNavy, QStringLiteral("Search cancelled after %1 of %2 addresses: %3%4.")
                         .arg(QString::number(FSearchDone), QString::number(FSearchTotal),
                              found.toLower(), others));
  } else {
    prg_Search->setValue(prg_Search->maximum());
    if (FFound.isEmpty()) {
      SetStatus(KRed, QStringLiteral("No network printer found."));
    } else {
      // The line is green only when at least one host answered as an ESC/POS printer.
      SetStatus(printers > 0 ? KGreen : KNavy, found + others + QLatin1Char('.'));
    }
  }
  UpdateButtons();
  // SearchFinished is emitted whether the search completed or was cancelled.
  emit SearchFinished();
}

void TPrintersForm::btn_UseFoundClick() {
  const QListWidgetItem* item = lst_Found->currentItem();
  if (!item || CurrentRow() < 0) return;
  // Switching the kind and setting the address each fire EditorChanged, which writes the network
  // route into the selected station's row.
  cmb_Kind->setCurrentIndex(KindNetwork);
  const TPrinterRoute route =
      TPrinterRoute::Parse(QStringLiteral("escpos://") + item->data(Qt::UserRole).toString())
          .value_or(TPrinterRoute{});
  edt_Address->setText(route.Address());
}

void TPrintersForm::btn_SaveClick() {
  Save();
}

// Counts any edited row, or a PDF folder or subnet list that differs from what was last loaded or
// saved, compared trimmed.
bool TPrintersForm::HasUnsavedChanges() const {
  for (const TStationRow& row : FRows) {
    if (row.Edited) return true;
  }
  return edt_PdfFolder->text().trimmed() != FPrinting.PdfFolder.trimmed() ||
         edt_Subnets->text().trimmed() != FSearchSubnets.trimmed();
}

// Close, Escape and the window's close button all come here. Yes closes only if Save succeeds, No
// discards, and Cancel keeps the window open.
void TPrintersForm::reject() {
  if (HasUnsavedChanges()) {
    const QMessageBox::StandardButton answer = MyMessageDlg(
        this, QStringLiteral("The printers have changes that are not saved. Save them?"),
        TMsgDlgType::Confirmation, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel,
        {QStringLiteral("&Save"), QStringLiteral("&Discard"), QStringLiteral("Cancel")},
        QStringLiteral("Printers"));
    if (answer == QMessageBox::Cancel) return;
    if (answer == QMessageBox::Yes && !Save()) return;
  }
  QDialog::reject();
}

void TPrintersForm::btn_BrowsePdfClick() {
  const QString folder = QFileDialog::getExistingDirectory(this, QStringLiteral("PDF Folder"),
                                                           edt_PdfFolder->text().trimmed());
  // A cancelled folder dialog returns an empty string, and the field is left as it was.
  if (!folder.isEmpty()) edt_PdfFolder->setText(folder);
}

// Only edited rows are checked. An unreadable route loaded from the settings and left untouched is
// written back as it was.
bool TPrintersForm::Save() {
  for (const TStationRow& row : FRows) {
    QString error;
    if (row.Edited && !TPrinterRoute::Parse(row.Printer, &error)) {
      SetStatus(
          KRed,
          QStringLiteral("Not saved: the printer of %1 cannot be read: %2").arg(row.Name, error));
      return false;
    }
  }
  const QString pdfFolder = edt_PdfFolder->text().trimmed();
  const QString subnets = edt_Subnets->text().trimmed();
  const bool pdfChanged = pdfFolder != FPrinting.PdfFolder.trimmed();
  const bool subnetsChanged = subnets != FSearchSubnets.trimmed();
  const QString key = QString::fromLatin1(KPrintersKey);
  try {
    TSettingsStore store(FSettingsFile);
    store.Update([&](TSettingsDocument& document) {
      // The key holds exactly the stations that have a printer of their own.
      document.DeleteKey(key);
      document.EnsureKey(key);
      for (const TStationRow& row : FRows) {
        // Routes are written trimmed. Stations with an empty route (Default) are left out.
        if (!row.Printer.trimmed().isEmpty())
          document.SetValue(key, row.Name, row.Printer.trimmed());
      }
      // Only changed values are written, so an untouched PDF folder or subnet setting in the file
      // is not rewritten.
      if (pdfChanged)
        document.SetValue(QString::fromLatin1(KPrintingKey), QStringLiteral("PdfFolder"),
                          pdfFolder);
      // The printer search's own: where the database is looked for stays as it is.
      if (subnetsChanged) {
        document.SetValue(QString::fromLatin1(KPrintingKey),
                          QString::fromLatin1(KPrinterSearchSubnetsValue), subnets);
      }
    });
  } catch (const std::exception& error) {
    SetStatus(KRed, QStringLiteral("The printers could not be saved: ") + ExceptionMessage(error));
    return false;
  }
  // The in-memory state is updated only after the file was written, so a failed write leaves every
  // change still counted as unsaved.
  FSaved = true;
  FPrinting.PdfFolder = pdfFolder;
  FSearchSubnets = subnets;
  for (TStationRow& row : FRows) row.Edited = false;
  // StationPrinters is rebuilt from the rows as they were written, so later descriptions and
  // HasUnsavedChanges compare against the saved state.
  FPrinting.StationPrinters.clear();
  for (const TStationRow& row : FRows) {
    if (!row.Printer.trimmed().isEmpty()) FPrinting.StationPrinters.insert(row.Name, row.Printer);
  }
  SetStatus(KGreen,
            QStringLiteral("Printers saved. The service uses them from its next print cycle."));
  return true;
}

// Runs the window modally over the given settings file, or the default one when the name is empty.
// The data folder is the one the test ticket is prepared with.
bool ShowPrintersWindow(QWidget* owner, const QString& settingsFile) {
  TPrintersForm form(owner,
                     settingsFile.isEmpty() ? TSettingsStore::DefaultFilePath() : settingsFile,
                     ProgramPaths::DataFolder());
  ExecModal(form);
  return form.Saved();
}
