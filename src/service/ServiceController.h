#pragma once

#include <QObject>
#include <QString>
#include <functional>

#include "core/StopSwitch.h"
#include "engine/OrderStatements.h"

class TActivityLog;
class TPrintCycle;
class IDatabaseSession;
class IAutoHealer;
class IOperatorDialogs;

// Starts and stops the printing service: the connection (found on the network when the
// configured server does not answer), the outlet's settings record, the "ScreenOnly" rule and the
// print timer. The enabled state of the Start and Stop buttons is observable state here; a window
// only mirrors it through ButtonsChanged. Service thread only.
class TServiceController : public QObject {
  Q_OBJECT

 public:
  struct TCollaborators {
    TPrintCycle& Cycle;
    TActivityLog& Log;
    TOrderStatements& Statements;
    IDatabaseSession& Session;
    IAutoHealer& Healer;
    IOperatorDialogs& Dialogs;
    std::function<TOutletIdentity()> Outlet;
  };

  explicit TServiceController(TCollaborators collaborators, QObject* parent = nullptr);

  // The service's stop: a start under way when it is requested ends at its next step, without
  // questions to the operator. None by default.
  void SetStopSwitch(const TStopSwitch* stop) { FStop = stop; }

  void btn_StartServiceClick();
  // Safe when the service is not running: it always runs every step and writes every line.
  void btn_StopServiceClick();
  // The Exit button, File > Exit and the tray's Exit: stop, then ask for the window to close.
  void btn_ExitClick();

  bool StartEnabled() const { return FStartEnabled; }
  bool StopEnabled() const { return FStopEnabled; }
  bool IsRunning() const;
  QString PrintingOptions;

  // The start-up update check: Start is unavailable (and a start refused silently) from its
  // beginning to its end, with the two log lines around it.
  void BeginUpdateCheck();
  void EndUpdateCheck();
  // The program closes so that an installer can run: the service stops, a start is refused from
  // now on, and the window is asked to close.
  void CloseForUpdate();
  bool UpdateCheckPending() const { return FUpdateCheckPending; }
  bool ClosingForUpdate() const { return FClosingForUpdate; }

 signals:
  void ButtonsChanged(bool startEnabled, bool stopEnabled);
  // A start has ended: `running` tells whether the timer now runs.
  void StartFinished(bool running);
  void CloseRequested();

 private:
  void SetStartEnabled(bool enabled);
  void SetStopEnabled(bool enabled);
  // Reads the outlet's settings record; false (after its lines) when the service must not run.
  bool ReadSettingsRecord();
  bool Stopping() const { return FStop != nullptr && FStop->StopRequested(); }
  // Ends a start that a stop request overtook.
  void EndStartForStop();

  TCollaborators FParts;
  const TStopSwitch* FStop = nullptr;
  bool FUpdateCheckPending = false;
  bool FClosingForUpdate = false;
  bool FStartEnabled = true;
  bool FStopEnabled = false;
};
