#pragma once

#include <QString>
#include <QStringList>
#include <optional>

#include "service/ControlChannel.h"

// How long a command line waits for the running service.
struct TControlClientTimes {
  // For a place in the queue of connections while it is full.
  int ConnectMs = 5000;
  // For the service's first answer: the status, its readiness or that it is busy.
  int AnswerMs = 10000;
  // Trying again, while the service says it is busy.
  int BusyMs = 15000;
  // For the result of a command that prints: a reprint waits for every station's printer, each
  // up to its job time-out.
  int CommandMs = 10 * 60 * 1000;
};

// What became of a command sent to the running service.
struct TDelivery {
  // The service's result, or what stands for it when the service runs and did not carry the
  // command out (it is busy, does not answer, or refuses this user). Empty when no service
  // takes commands at any of the places looked at.
  std::optional<TAdminResult> Result;
  // The places where a file stood but nobody answered (a socket left by a service that ended,
  // or a file that is no socket). A service may run without its control socket, so a command
  // that would be carried out by the command line itself must first find the outlet's claim free.
  QStringList Unanswered;
};

// The command line's side of the control socket (see TControlChannel): tries the places of
// ControlSocketCandidates in turn, until one answers. A place this user may not reach ends in a
// refusal when no other answers. Blocks the calling thread; needs no event loop.
TDelivery SendToRunningService(const TAdminCommand& command, const TControlClientTimes& times = {});

// Whether a printing server prints for the outlet of a settings file: whether anybody holds the
// outlet's claim (see TOutletClaim), asked without taking it, so that a service that takes its
// claim just then never finds it taken: the lock on the embedded database's claim file, read
// from the system's table of locks; a server's claim, asked over a short connection of its own.
struct TClaimProbe {
  enum class TState { Free, Held, Unknown };
  TState State = TState::Unknown;
  // Who holds it ("HOST, PID"), when held and the database can tell.
  QString Holder;
  // Why it could not be told.
  QString Problem;
};
TClaimProbe ProbeOutletClaim(const QString& settingsFile);
