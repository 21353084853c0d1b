#pragma once

#include <QList>
#include <QString>

// A queue of the CUPS server, as the printer window lists it.
struct TCupsQueueInfo {
  QString Name;
  QString Description;
  // IPP printer-state: 3 idle, 4 processing, 5 stopped.
  int State = 3;
  bool Accepting = true;
  QString StateMessage;

  // "idle", "printing", "stopped", with "not accepting jobs" and the server's message.
  QString Describe() const;
};

// The queues of the CUPS server that libcups is set to reach (CUPS_SERVER, else the client
// configuration), asked directly (no network printer discovery). Returns false with `error` when
// the server cannot be asked; a server without queues gives an empty list. Blocks its thread for
// at most a few seconds; any thread.
bool ListCupsQueues(QList<TCupsQueueInfo>& queues, QString& error);

// The queue a station's name selects, as the CUPS backend chooses it: the queue named exactly
// so, else the one queue whose description is exactly that. Null when none or several match.
const TCupsQueueInfo* ChooseCupsQueue(const QList<TCupsQueueInfo>& queues, const QString& name);
