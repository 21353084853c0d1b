#include "app/gui/PrintHistoryUnit.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <QThreadPool>
#include <QVBoxLayout>

#include "app/PrintingServer.h"
#include "app/ServiceHost.h"
#include "core/Errors.h"
#include "core/WorkerPool.h"

namespace {

QString KindText(const TJournalEntry& entry) {
  return entry.Kind == TTicketKind::Void ? QStringLiteral("Void") : QStringLiteral("Order");
}

QString ResultText(const TJournalEntry& entry) {
  if (!entry.Reprint) return QStringLiteral("Printed");
  return entry.Printed ? QStringLiteral("Reprinted")
                       : QStringLiteral("Reprint failed: ") + entry.Outcome;
}

// Runs `work` on the window's thread later; `form` may be gone by then.
template <typename Work>
void OnWindowThread(QPointer<TPrintHistoryForm> form, Work work) {
  QMetaObject::invokeMethod(
      qApp,
      [form, work = std::move(work)] {
        if (form) work(*form);
      },
      Qt::QueuedConnection);
}

}  // namespace

TPrintHistoryForm::TPrintHistoryForm(QWidget* owner, TServiceHost& host)
    : QDialog(owner), FHost(host) {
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

  btn_Reprint = new QPushButton(QStringLiteral("Reprint"), this);
  btn_Reprint->setObjectName(QStringLiteral("btn_Reprint"));
  btn_Refresh = new QPushButton(QStringLiteral("Refresh"), this);
  btn_Close = new QPushButton(QStringLiteral("Close"), this);
  lbl_Status = new QLabel(this);
  lbl_Status->setObjectName(QStringLiteral("lbl_Status"));
  btn_Reprint->setEnabled(false);

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(lbl_Status, 1);
  buttons->addWidget(btn_Refresh);
  buttons->addWidget(btn_Reprint);
  buttons->addWidget(btn_Close);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(grid_Tickets, 1);
  layout->addLayout(buttons);

  connect(btn_Reprint, &QPushButton::clicked, this, &TPrintHistoryForm::btn_ReprintClick);
  connect(btn_Refresh, &QPushButton::clicked, this, &TPrintHistoryForm::Refresh);
  connect(btn_Close, &QPushButton::clicked, this, &QDialog::reject);
  connect(grid_Tickets, &QTableWidget::itemSelectionChanged, this,
          [this] { btn_Reprint->setEnabled(grid_Tickets->currentRow() >= 0); });
  Refresh();
}

void TPrintHistoryForm::Refresh() {
  lbl_Status->setText(QStringLiteral("Reading the print history..."));
  const QPointer<TPrintHistoryForm> self(this);
  TPrintingServer* server = &FHost.Server();
  const auto read = [self](TPrintJournal& journal) {
    QList<TJournalEntry> entries;
    QString problem;
    try {
      entries = journal.Recent(KShownTickets);
    } catch (const std::exception& error) {
      problem = ExceptionMessage(error);
    }
    OnWindowThread(self, [entries, problem](TPrintHistoryForm& form) {
      form.Fill(entries);
      if (!problem.isEmpty()) form.lbl_Status->setText(problem);
    });
  };
  // The journal's file is read through a connection of its own on a worker, so the history shows
  // at once even while the service thread waits for a search or a printer. The name never
  // changes once the journal is open.
  const QString file = server->Journal().FileName();
  if (file.isEmpty()) {
    // Kept in memory only (tests): only the service's own connection sees it.
    FHost.Post([server, read] { read(server->Journal()); });
    return;
  }
  SharedWorkerPool().start([file, read, self] {
    try {
      TPrintJournal journal(file);
      read(journal);
    } catch (const std::exception& error) {
      const QString problem = ExceptionMessage(error);
      OnWindowThread(self,
                     [problem](TPrintHistoryForm& form) { form.lbl_Status->setText(problem); });
    }
  });
}

void TPrintHistoryForm::Fill(const QList<TJournalEntry>& entries) {
  FEntries = entries;
  grid_Tickets->setRowCount(static_cast<int>(entries.size()));
  for (int row = 0; row < entries.size(); ++row) {
    const TJournalEntry& entry = entries[row];
    const QStringList cells = {entry.PrintedAt.toString(QStringLiteral("dd/MM/yyyy HH:mm:ss")),
                               KindText(entry),
                               QString::number(entry.DocumentKey),
                               entry.Station,
                               entry.Printer,
                               ResultText(entry)};
    for (int column = 0; column < cells.size(); ++column)
      grid_Tickets->setItem(row, column, new QTableWidgetItem(cells[column]));
  }
  grid_Tickets->resizeColumnsToContents();
  lbl_Status->setText(QStringLiteral("%1 tickets").arg(entries.size()));
  emit Loaded();
}

void TPrintHistoryForm::btn_ReprintClick() {
  const int row = grid_Tickets->currentRow();
  if (row < 0 || row >= FEntries.size()) return;
  const qint64 id = FEntries[row].Id;
  btn_Reprint->setEnabled(false);
  lbl_Status->setText(QStringLiteral("Reprinting %1 #%2 on %3...")
                          .arg(KindText(FEntries[row]), QString::number(FEntries[row].DocumentKey),
                               FEntries[row].Station));
  const QPointer<TPrintHistoryForm> self(this);
  TPrintingServer* server = &FHost.Server();
  FHost.Post([server, self, id] {
    bool printed = false;
    QString outcome;
    try {
      const TJournalEntry reprint = server->Reprinter.ReprintEntry(id, server->Cycle.StopToken());
      printed = reprint.Printed;
      outcome = reprint.Outcome;
    } catch (const std::exception& error) {
      outcome = ExceptionMessage(error);
      server->Log.WriteToLogFile(outcome);
    }
    OnWindowThread(
        self, [printed, outcome](TPrintHistoryForm& form) { form.ShowReprint(printed, outcome); });
  });
}

void TPrintHistoryForm::ShowReprint(bool printed, const QString& outcome) {
  lbl_Status->setText(printed ? QStringLiteral("Reprinted") : outcome);
  btn_Reprint->setEnabled(grid_Tickets->currentRow() >= 0);
  emit ReprintFinished(printed, outcome);
  Refresh();
}
