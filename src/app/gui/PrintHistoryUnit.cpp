#include "app/gui/PrintHistoryUnit.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "data/DataUnit1.h"
#include "printers/StationPrinters.h"
#include "service/PrinterSettings.h"
#include "service/PrintingService.h"

namespace {

QString KindText(const THistoryRow& row) {
  if (row.Attempt) return QStringLiteral("Attempt");
  return row.Kind == TTicketKind::Void ? QStringLiteral("Void") : QStringLiteral("Order");
}

// What did not plainly print: a failed attempt or reprint, or a ticket the printer did not
// confirm, cut off, or lost.
bool NeedsAttention(const THistoryRow& row) {
  using TState = TicketState::TState;
  if (row.Attempt) return true;
  return row.State != TState::Printed && row.State != TState::Reprinted &&
         row.State != TState::Resent;
}

}  // namespace

TPrintHistoryForm::TPrintHistoryForm(QWidget* owner, IPrintingService& service)
    : QDialog(owner), FService(service), FSettingsFile(service.SettingsFile()) {
  setWindowTitle(QStringLiteral("Print History"));
  resize(760, 420);
  grid_Tickets = new QTableWidget(0, 6, this);
  grid_Tickets->setObjectName(QStringLiteral("grid_Tickets"));
  grid_Tickets->setHorizontalHeaderLabels({QStringLiteral("Time"), QStringLiteral("Ticket"),
                                           QStringLiteral("Number"), QStringLiteral("Station"),
                                           QStringLiteral("Printer"), QStringLiteral("Result")});
  grid_Tickets->setSelectionBehavior(QAbstractItemView::SelectRows);
  grid_Tickets->setSelectionMode(QAbstractItemView::SingleSelection);
  grid_Tickets->setEditTriggers(QAbstractItemView::NoEditTriggers);
  grid_Tickets->verticalHeader()->hide();
  grid_Tickets->horizontalHeader()->setStretchLastSection(true);
  // Tab moves on to the buttons; the arrows move within the list.
  grid_Tickets->setTabKeyNavigation(false);

  btn_Reprint = new QPushButton(QStringLiteral("&Reprint"), this);
  btn_Reprint->setObjectName(QStringLiteral("btn_Reprint"));
  btn_Refresh = new QPushButton(QStringLiteral("R&efresh"), this);
  btn_Close = new QPushButton(QStringLiteral("&Close"), this);
  // Enter closes: a reprint, which puts paper in the kitchen, is asked for by name only.
  for (QPushButton* button : {btn_Reprint, btn_Refresh}) button->setAutoDefault(false);
  btn_Close->setDefault(true);
  lbl_Status = new QLabel(this);
  lbl_Status->setObjectName(QStringLiteral("lbl_Status"));
  lbl_Result = new QLabel(this);
  lbl_Result->setObjectName(QStringLiteral("lbl_Result"));
  lbl_Result->setTextFormat(Qt::PlainText);
  lbl_Result->setWordWrap(true);
  lbl_Result->setTextInteractionFlags(Qt::TextSelectableByMouse);
  lbl_Result->hide();
  btn_Reprint->setEnabled(false);

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(lbl_Status, 1);
  buttons->addWidget(btn_Refresh);
  buttons->addWidget(btn_Reprint);
  buttons->addWidget(btn_Close);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(grid_Tickets, 1);
  layout->addWidget(lbl_Result);
  layout->addLayout(buttons);

  connect(btn_Reprint, &QPushButton::clicked, this, &TPrintHistoryForm::btn_ReprintClick);
  connect(btn_Refresh, &QPushButton::clicked, this, &TPrintHistoryForm::Refresh);
  connect(btn_Close, &QPushButton::clicked, this, &QDialog::reject);
  connect(grid_Tickets, &QTableWidget::itemSelectionChanged, this, [this] {
    FSelectedId = SelectedEntryId();
    const QList<QTableWidgetItem*> selected = grid_Tickets->selectedItems();
    const int row = selected.isEmpty() ? -1 : selected.first()->row();
    FSelectedKey = row >= 0 && row < FEntries.size() ? KeyOf(FEntries[row]) : QString();
    btn_Reprint->setEnabled(FSelectedId != 0 && !FReprinting);
  });
  // New tickets come in on top while the list is open: as the service prints, and now and then
  // for what reaches the journal otherwise.
  connect(&FService, &IPrintingService::KitchenChanged, this, &TPrintHistoryForm::RefreshSoon);
  auto* timer = new QTimer(this);
  timer->setInterval(KRefreshMs);
  connect(timer, &QTimer::timeout, this, &TPrintHistoryForm::RefreshSoon);
  timer->start();
  Refresh();
}

void TPrintHistoryForm::RefreshSoon() {
  if (FReading) {
    FReadAgain = true;
    return;
  }
  Refresh();
}

void TPrintHistoryForm::Refresh() {
  if (FEntries.isEmpty()) lbl_Status->setText(QStringLiteral("Reading the print history..."));
  FReading = true;
  FReadAgain = false;
  // Read beside the service: the history shows at once even while the service waits for a
  // search or a printer. The attempts are taken first: a ticket that a failure left is in the
  // ledger before its attempt is counted, so the read that follows holds it too.
  const QList<TFailedAttempt> attempts = FService.FailedAttempts();
  OnAnswer(FService.History(KShownTickets), this, [this, attempts](const TTicketHistory& history) {
    FReading = false;
    Fill(MergeFailedAttempts(history.Rows, attempts, KShownTickets));
    if (!history.Problem.isEmpty()) lbl_Status->setText(history.Problem);
    if (FReadAgain) Refresh();
  });
}

void TPrintHistoryForm::Fill(const QList<THistoryRow>& entries) {
  const QString selected = FSelectedKey;
  {
    // Refilling clears the selection; the ticket that was selected is selected again below.
    const QSignalBlocker quiet(grid_Tickets);
    const TPrinterSettings printers = CurrentPrinters();
    FEntries = entries;
    grid_Tickets->clearSelection();
    grid_Tickets->setRowCount(static_cast<int>(entries.size()));
    for (int row = 0; row < entries.size(); ++row) {
      const THistoryRow& entry = entries[row];
      const QStringList cells = {entry.PrintedAt.toString(QStringLiteral("dd/MM/yyyy HH:mm:ss")),
                                 KindText(entry),
                                 entry.Attempt ? QString() : QString::number(entry.DocumentKey),
                                 entry.Station,
                                 PrinterText(entry, printers),
                                 entry.Result};
      const bool attention = NeedsAttention(entry);
      for (int column = 0; column < cells.size(); ++column) {
        auto* item = new QTableWidgetItem(cells[column]);
        item->setToolTip(cells[column]);
        if (attention) item->setForeground(QColor(0xb7, 0x1c, 0x1c));
        grid_Tickets->setItem(row, column, item);
      }
    }
    // Sized to the first contents only: later refreshes keep the widths the operator sees.
    if (!FColumnsSized && !entries.isEmpty()) {
      grid_Tickets->resizeColumnsToContents();
      FColumnsSized = true;
    }
    int row = -1;
    for (int i = 0; i < entries.size(); ++i) {
      if (!selected.isEmpty() && KeyOf(entries[i]) == selected) row = i;
    }
    // Opened: the newest row, so that the keyboard has a selection to work on.
    if (FFirstFill && row < 0 && !entries.isEmpty()) row = 0;
    if (!entries.isEmpty()) FFirstFill = false;
    FSelectedId = row >= 0 ? entries[row].Id : 0;
    FSelectedKey = row >= 0 ? KeyOf(entries[row]) : QString();
    if (row >= 0) {
      grid_Tickets->setCurrentCell(row, 0);
      grid_Tickets->selectRow(row);
    }
  }
  btn_Reprint->setEnabled(FSelectedId != 0 && !FReprinting);
  qsizetype attempts = 0;
  for (const THistoryRow& entry : entries) attempts += entry.Attempt ? 1 : 0;
  QString count = QStringLiteral("%1 tickets").arg(entries.size() - attempts);
  if (attempts > 0) {
    count += attempts == 1 ? QStringLiteral(", 1 failed attempt")
                           : QStringLiteral(", %1 failed attempts").arg(attempts);
  }
  lbl_Status->setText(count);
  emit Loaded();
}

QString TPrintHistoryForm::KeyOf(const THistoryRow& row) {
  if (!row.Attempt) return QStringLiteral("ticket ") + QString::number(row.Id);
  return QStringLiteral("attempt %1 %2")
      .arg(QString::number(row.FirstAttempt.toMSecsSinceEpoch()), row.Station);
}

qint64 TPrintHistoryForm::SelectedEntryId() const {
  const QList<QTableWidgetItem*> selected = grid_Tickets->selectedItems();
  if (selected.isEmpty()) return 0;
  const int row = selected.first()->row();
  return row >= 0 && row < FEntries.size() ? FEntries[row].Id : 0;
}

TPrinterSettings TPrintHistoryForm::CurrentPrinters() const {
  TSettingsStore settings(FSettingsFile);
  TDataModule1 data(settings);
  data.ReloadPrinterSettings();
  return PrinterSettingsOf(data);
}

QString TPrintHistoryForm::PrinterText(const THistoryRow& entry, const TPrinterSettings& printers) {
  // Tickets go to the printer that bears the station's name unless the station has a printer of
  // its own: where the journal names the station, the route of today says where it goes.
  if (entry.Printer != entry.Station && !entry.Printer.isEmpty()) return entry.Printer;
  const QString route = DescribeStationPrinter(printers, entry.Station);
  return route.isEmpty() ? entry.Printer : route;
}

void TPrintHistoryForm::btn_ReprintClick() {
  if (FReprinting) return;
  const qint64 id = SelectedEntryId();
  const auto entry = std::find_if(FEntries.cbegin(), FEntries.cend(),
                                  [id](const THistoryRow& e) { return e.Id == id; });
  if (id == 0 || entry == FEntries.cend()) return;
  FReprinting = true;
  btn_Reprint->setEnabled(false);
  const QString what =
      QStringLiteral("%1 #%2 on %3")
          .arg(KindText(*entry), QString::number(entry->DocumentKey), entry->Station);
  lbl_Result->setStyleSheet(QString());
  lbl_Result->setText(QStringLiteral("Reprinting %1...").arg(what));
  lbl_Result->show();
  // The reprint's own cancellation: a Stop of the service does not end it.
  OnAnswer(FService.ReprintEntry(id), this, [this, what](const THistoryRow& reprint) {
    lbl_Result->setText(
        reprint.Printed ? QStringLiteral("Reprinted %1").arg(what)
                        : QStringLiteral("Reprint of %1 failed: %2").arg(what, reprint.Problem));
    lbl_Result->setStyleSheet(reprint.Printed
                                  ? QStringLiteral("color: #1b5e20;")
                                  : QStringLiteral("color: #b71c1c; font-weight: bold;"));
    ShowReprint(reprint.Printed, reprint.Printed ? QStringLiteral("printed") : reprint.Problem);
  });
}

void TPrintHistoryForm::ShowReprint(bool printed, const QString& outcome) {
  FReprinting = false;
  btn_Reprint->setEnabled(FSelectedId != 0);
  emit ReprintFinished(printed, outcome);
  Refresh();
}
