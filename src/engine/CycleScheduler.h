#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>

// When the print cycle runs. A timer ticks once a second (shorter in scripted runs): the first
// tick after the start runs a cycle at once, the sixth tick since the last cycle runs one whatever
// happens (the floor: the probe cannot see everything, a line edited or a connection to heal),
// and in between each tick asks the change probe one cheap question and runs a cycle at once when
// the answer differs from the one the last cycle began with. The timer is off while a cycle runs.
// Lives on the service thread.
class TCycleScheduler : public QObject {
  Q_OBJECT

 public:
  // The ticks from one cycle to the next, whatever the probe says.
  static constexpr int KTicksPerCycle = 6;

  struct TCollaborators {
    // Runs one cycle; it calls CycleBegins and CycleEnded.
    std::function<void()> RunCycle;
    // The outlet's queue and voids as the change probe answers now; raises when the database
    // cannot be asked.
    std::function<QString()> Probe;
    // True while the connection is open: the probe is asked only then.
    std::function<bool()> Connected;
  };

  explicit TCycleScheduler(TCollaborators collaborators, QObject* parent = nullptr);

  // The service starts: ticking, and the first tick runs a cycle.
  void Start();
  // The service stops: no more ticks; the count and the progress go back to zero.
  void Stop();
  // True while ticking (the service runs and no cycle is under way).
  bool Active() const { return FTimer.isActive(); }
  // The length of one tick (1000 ms; shorter for scripted runs).
  void SetTickInterval(int milliseconds) { FTimer.setInterval(milliseconds); }
  // Off: a cycle every sixth tick only, the probe never asked between cycles (benchmarks compare
  // the two paces).
  void SetProbing(bool on) { FProbing = on; }
  // One tick of the timer.
  void Tick();
  // The ticks since the last cycle ended.
  int TicksSinceCycle() const { return FTicks; }

  // A cycle begins: no tick until it ended.
  void CycleBegins();
  // A cycle ended, whatever happened in it: counting from zero with the timer on.
  void CycleEnded();
  // The probe's answer as the cycle began, which the ticks until the next cycle compare with;
  // empty: no probing (standing by, healing, a database the probe cannot ask).
  void SetProbed(const QString& answer) { FProbed = answer; }

 signals:
  // The progress bar's position: the ticks since the last cycle (above 5 shows a full bar).
  void ProgressChanged(int position);

 private:
  // True when the probe answers otherwise than as the last cycle began.
  bool QueueChanged();

  TCollaborators FParts;
  QTimer FTimer;
  int FTicks = 0;
  QString FProbed;
  bool FProbing = true;
};
