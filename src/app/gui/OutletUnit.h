#pragma once

#include <QDialog>
#include <QList>
#include <functional>
#include <memory>
#include <stop_token>

#include "service/OutletChoice.h"

class QLabel;
class QPushButton;
class QTableWidget;
class TSettingsStore;

// Reads the outlets of the database (tests replace the database read). Runs on a worker thread.
using TOutletReader = std::function<QList<TOutletRecord>(std::stop_token stop)>;

// Settings > Outlet...: the outlets the database holds (customer, restaurant, outlet, and since
// the database gives them no names, what tells them apart: the kitchen stations their orders go
// to, their latest order's time and the orders waiting, then their printing option), the one the
// settings file names selected (else the first, so Enter chooses it), and "Use This Outlet" that
// stores the choice. The database is read on a worker thread through a connection of its own, with
// the login the settings file holds now, so the window never waits for the server and the service's
// connection is never touched. Closes with Accepted only after the choice was stored.
// User-interface thread only.
class TOutletSetupForm : public QDialog {
  Q_OBJECT

 public:
  // `reader` empty: the database of the settings file's login.
  TOutletSetupForm(QWidget* owner, TSettingsStore& settings, TOutletReader reader = {});
  ~TOutletSetupForm() override;

  void Refresh();
  void btn_UseClick();

  // The outlet the window would store: the selected row's, when one is selected.
  std::optional<TOutletRecord> SelectedOutlet() const;
  const QList<TOutletRecord>& Outlets() const { return FOutlets; }

  QLabel* lbl_Intro;
  QTableWidget* grid_Outlets;
  QLabel* lbl_Status;
  QPushButton* btn_Refresh;
  QPushButton* btn_Use;
  QPushButton* btn_Cancel;

 signals:
  // The list shows what the database answered (or why it could not be read).
  void Loaded();

 private:
  void Fill(const QList<TOutletRecord>& outlets);
  void ShowProblem(const QString& problem);
  void UpdateButtons();

  TSettingsStore& FSettings;
  TOutletReader FReader;
  QList<TOutletRecord> FOutlets;
  // Ends the read under way when the window goes.
  std::shared_ptr<std::stop_source> FReadStop;
};
