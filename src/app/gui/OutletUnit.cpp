/*
 * A dialog that lists the outlets read from the database and stores the one the operator picks in
 * the settings. The constructor builds the grid and buttons; when no reader is supplied it makes
 * one from the settings file's current database target, then starts the first Refresh. Refresh
 * runs the reader on the shared worker pool under a fresh stop source and posts the result back to
 * the user-interface thread, where Fill or ShowProblem updates the grid and status line and emits
 * Loaded. FOutlets mirrors the grid's rows, so SelectedOutlet maps the selected row back to its
 * record; btn_UseClick saves that record through SaveOutlet and accepts.
 */
#include "app/gui/OutletUnit.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <QThreadPool>
#include <QVBoxLayout>

#include "app/gui/MessageDialogs.h"
#include "core/Errors.h"
#include "core/WorkerPool.h"
#include "data/DataUnit1.h"
#include "data/SettingsStore.h"

namespace {

// ScreenOnly wins over any printing options; otherwise the options are shown in brackets, so
// options "A" give "Prints (A)".
QString PrintingText(const TOutletRecord& outlet) {
  if (outlet.ScreenOnly()) return QStringLiteral("ScreenOnly: screens only, nothing prints");
  return outlet.PrintingOptions.isEmpty()
             ? QStringLiteral("Prints (no option set)")
             : QStringLiteral("Prints (%1)").arg(outlet.PrintingOptions);
}

QString StationsText(const TOutletRecord& outlet) {
  return outlet.Stations.isEmpty() ? QStringLiteral("none")
                                   : outlet.Stations.join(QStringLiteral(", "));
}

// An invalid date, meaning no order, reads "no orders".
QString LatestOrderText(const TOutletRecord& outlet) {
  return outlet.LatestOrder.isValid()
             ? outlet.LatestOrder.toString(QStringLiteral("yyyy-MM-dd HH:mm"))
             : QStringLiteral("no orders");
}

// The three IDs are compared after trimming white space at both ends, so " 12" matches "12".
bool SameOutlet(const TOutletIdentity& a, const TOutletIdentity& b) {
  return a.Customer_ID.trimmed() == b.Customer_ID.trimmed() &&
         a.Restaurant_ID.trimmed() == b.Restaurant_ID.trimmed() &&
         a.Outlet_ID.trimmed() == b.Outlet_ID.trimmed();
}

}  // namespace

TOutletSetupForm::TOutletSetupForm(QWidget* owner, TSettingsStore& settings, TOutletReader reader)
    : QDialog(owner), FSettings(settings), FReader(std::move(reader)) {
  setWindowTitle(QStringLiteral("Outlet"));
  resize(820, 340);
  lbl_Intro = new QLabel(
      QStringLiteral("Choose the outlet whose kitchen this printing server serves. The list "
                     "comes from the database set under Settings > Database Connection "
                     "Settings."),
      this);
  lbl_Intro->setWordWrap(true);
  // Seven columns, in the order of the cells Fill writes.
  grid_Outlets = new QTableWidget(0, 7, this);
  grid_Outlets->setObjectName(QStringLiteral("grid_Outlets"));
  grid_Outlets->setHorizontalHeaderLabels(
      {QStringLiteral("Customer"), QStringLiteral("Restaurant"), QStringLiteral("Outlet"),
       QStringLiteral("Kitchen stations"), QStringLiteral("Latest order"),
       QStringLiteral("Orders waiting"), QStringLiteral("Printing")});
  grid_Outlets->setSelectionBehavior(QAbstractItemView::SelectRows);
  // SelectedOutlet reads only the first selected item's row, which single row selection makes the
  // whole choice.
  grid_Outlets->setSelectionMode(QAbstractItemView::SingleSelection);
  grid_Outlets->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Tab moves on to the buttons; the arrows move within the list.
  grid_Outlets->setTabKeyNavigation(false);
  grid_Outlets->verticalHeader()->hide();
  grid_Outlets->horizontalHeader()->setStretchLastSection(true);
  lbl_Intro->setBuddy(grid_Outlets);

  lbl_Status = new QLabel(this);
  lbl_Status->setObjectName(QStringLiteral("lbl_Status"));
  lbl_Status->setWordWrap(true);
  // The status can carry error text from the database, which is shown as written and never read as
  // markup.
  lbl_Status->setTextFormat(Qt::PlainText);
  btn_Refresh = new QPushButton(QStringLiteral("&Refresh"), this);
  btn_Use = new QPushButton(QStringLiteral("&Use This Outlet"), this);
  btn_Use->setObjectName(QStringLiteral("btn_Use"));
  btn_Use->setDefault(true);
  btn_Cancel = new QPushButton(QStringLiteral("&Cancel"), this);
  // With auto-default off, Enter keeps pressing Use This Outlet even while Refresh or Cancel has
  // the focus.
  for (QPushButton* button : {btn_Refresh, btn_Cancel}) button->setAutoDefault(false);

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(btn_Refresh);
  buttons->addStretch();
  buttons->addWidget(btn_Use);
  buttons->addWidget(btn_Cancel);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(lbl_Intro);
  layout->addWidget(grid_Outlets, 1);
  layout->addWidget(lbl_Status);
  layout->addLayout(buttons);

  connect(btn_Refresh, &QPushButton::clicked, this, &TOutletSetupForm::Refresh);
  connect(btn_Use, &QPushButton::clicked, this, &TOutletSetupForm::btn_UseClick);
  connect(btn_Cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(grid_Outlets, &QTableWidget::itemSelectionChanged, this,
          &TOutletSetupForm::UpdateButtons);
  connect(grid_Outlets, &QTableWidget::cellDoubleClicked, this, &TOutletSetupForm::btn_UseClick);

  if (!FReader) {
    // The login as the file holds it now: the database window may just have saved a new one.
    TDataModule1 data(FSettings);
    data.DataModuleCreate();
    TDbTarget target = data.DatabaseTarget();
    // A window waits for an answer: a server that does not answer is said soon.
    target.LoginTimeoutSeconds =
        qMin(target.LoginTimeoutSeconds > 0 ? target.LoginTimeoutSeconds : 10, 10);
    // The target is captured by value, so the reader runs on a worker thread without touching
    // FSettings.
    FReader = [target](std::stop_token stop) { return ReadOutlets(target, std::move(stop)); };
  }
  // Use starts disabled; the list arrives later, because Refresh only starts the read.
  UpdateButtons();
  Refresh();
}

TOutletSetupForm::~TOutletSetupForm() {
  // Stops a read still running; its posted answer is then dropped.
  if (FReadStop) FReadStop->request_stop();
}

void TOutletSetupForm::Refresh() {
  // Stopping the previous read makes its answer stale, so it is dropped even when it arrives after
  // this one's.
  if (FReadStop) FReadStop->request_stop();
  FReadStop = std::make_shared<std::stop_source>();
  lbl_Status->setStyleSheet(QString());
  lbl_Status->setText(QStringLiteral("Reading the outlets from the database..."));
  // Enabled again by Fill or ShowProblem, whichever ends the read.
  btn_Refresh->setEnabled(false);
  const QPointer<TOutletSetupForm> self(this);
  // Reader and stop source are held by value in the task, so they outlive the window; self becomes
  // null once the window is destroyed.
  SharedWorkerPool().start([self, reader = FReader, stop = FReadStop] {
    QList<TOutletRecord> outlets;
    QString problem;
    // Anything the reader throws becomes problem text on the worker thread, so nothing escapes
    // into the pool.
    try {
      outlets = reader(stop->get_token());
    } catch (const std::exception& error) {
      problem = ExceptionMessage(error);
    } catch (...) {
      problem = QStringLiteral("Unknown error");
    }
    // Queued on the application object, so the result is handled on the user-interface thread,
    // where the checks below decide whether the window still wants it.
    QMetaObject::invokeMethod(
        qApp,
        [self, stop, outlets, problem] {
          // A later refresh, or the window's end, made this answer stale.
          if (!self || stop->stop_requested()) return;
          if (problem.isEmpty())
            self->Fill(outlets);
          else
            self->ShowProblem(problem);
        },
        Qt::QueuedConnection);
  });
}

void TOutletSetupForm::Fill(const QList<TOutletRecord>& outlets) {
  // Replaced before the rows are written, so row indexes match records for SelectedOutlet.
  FOutlets = outlets;
  btn_Refresh->setEnabled(true);
  grid_Outlets->setRowCount(static_cast<int>(outlets.size()));
  const std::optional<TOutletIdentity> stored = StoredOutlet(FSettings);
  int current = -1;
  for (int row = 0; row < outlets.size(); ++row) {
    const TOutletRecord& outlet = outlets[row];
    const QStringList cells = {outlet.Identity.Customer_ID, outlet.Identity.Restaurant_ID,
                               outlet.Identity.Outlet_ID,   StationsText(outlet),
                               LatestOrderText(outlet),     QString::number(outlet.WaitingOrders),
                               PrintingText(outlet)};
    for (int column = 0; column < cells.size(); ++column) {
      auto* item = new QTableWidgetItem(cells[column]);
      item->setToolTip(cells[column]);
      grid_Outlets->setItem(row, column, item);
    }
    // When several rows match the stored outlet, the last one is selected.
    if (stored && SameOutlet(*stored, outlet.Identity)) current = row;
  }
  grid_Outlets->resizeColumnsToContents();
  grid_Outlets->horizontalHeader()->setStretchLastSection(true);
  // The row with the focus is the one chosen: Enter or Use This Outlet takes it at once.
  if (current < 0 && !outlets.isEmpty()) current = 0;
  if (current >= 0) {
    grid_Outlets->setCurrentCell(current, 0);
    grid_Outlets->selectRow(current);
  }
  if (outlets.isEmpty()) {
    lbl_Status->setStyleSheet(QStringLiteral("color: #b71c1c;"));
    lbl_Status->setText(
        QStringLiteral("The database holds no outlet (its table POSGeneralSettings is empty): "
                       "set up the outlet in the point of sale first, or check the database."));
  } else {
    // Three outlets give "3 outlets in the database".
    QString text = outlets.size() == 1
                       ? QStringLiteral("1 outlet in the database")
                       : QStringLiteral("%1 outlets in the database").arg(outlets.size());
    lbl_Status->setStyleSheet(QString());
    if (!outlets.first().DetailsProblem.isEmpty()) {
      // The outlets can be chosen all the same; only what tells them apart is missing.
      text += QStringLiteral(" (their orders and stations could not be read: %1)")
                  .arg(outlets.first().DetailsProblem);
    }
    lbl_Status->setText(text);
  }
  // The focus goes to the list so that the arrows and Enter act on it at once.
  grid_Outlets->setFocus();
  UpdateButtons();
  // Emitted after a failed read as well (see ShowProblem), so a listener learns that each read has
  // ended.
  emit Loaded();
}

void TOutletSetupForm::ShowProblem(const QString& problem) {
  // Emptied together with the rows, so no old selection can map to a stale record, and Use becomes
  // disabled.
  FOutlets.clear();
  grid_Outlets->setRowCount(0);
  btn_Refresh->setEnabled(true);
  lbl_Status->setStyleSheet(QStringLiteral("color: #b71c1c;"));
  lbl_Status->setText(QStringLiteral("The outlets cannot be read: %1\nCheck Settings > Database "
                                     "Connection Settings, then Refresh.")
                          .arg(problem));
  UpdateButtons();
  emit Loaded();
}

void TOutletSetupForm::UpdateButtons() {
  btn_Use->setEnabled(SelectedOutlet().has_value());
}

std::optional<TOutletRecord> TOutletSetupForm::SelectedOutlet() const {
  const QList<QTableWidgetItem*> selected = grid_Outlets->selectedItems();
  if (selected.isEmpty()) return std::nullopt;
  const int row = selected.first()->row();
  // A selected row without a matching record counts as no selection.
  if (row < 0 || row >= FOutlets.size()) return std::nullopt;
  return FOutlets[row];
}

void TOutletSetupForm::btn_UseClick() {
  const std::optional<TOutletRecord> outlet = SelectedOutlet();
  if (!outlet) return;
  if (outlet->ScreenOnly()) {
    const std::unique_ptr<QMessageBox> question = CreateMessageDlg(
        this,
        QStringLiteral("%1 shows its orders on screens only: the printing server "
                       "does not start for it. Use it anyway?")
            .arg(OutletText(outlet->Identity)),
        TMsgDlgType::Warning, QMessageBox::Yes | QMessageBox::No, {}, QStringLiteral("Outlet"));
    // Yes leaves the kitchen without printing: Enter answers No.
    question->setDefaultButton(QMessageBox::No);
    // Any answer but Yes, including No, the escape answer when answering is on, keeps the window
    // open without saving.
    if (TMessageBox::Run(*question) != QMessageBox::Yes) return;
  }
  // The window closes only after a successful save; a failure stays on screen in the status line.
  try {
    SaveOutlet(FSettings, outlet->Identity);
  } catch (const std::exception& error) {
    lbl_Status->setStyleSheet(QStringLiteral("color: #b71c1c;"));
    lbl_Status->setText(QStringLiteral("The outlet could not be stored: ") +
                        ExceptionMessage(error));
    return;
  }
  accept();
}
