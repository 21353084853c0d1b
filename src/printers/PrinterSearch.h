#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <stop_token>

#include "printers/EscPosProbe.h"

// A host of the searched subnets that took a connection on the printer port.
struct TFoundPrinter {
  QString Host;
  quint16 Port = 0;
  // It answered the real-time status request as an ESC/POS printer does. False for a host that
  // takes the connection and says nothing (a switch, a phone, a printer asleep) or something else:
  // it may still be a printer, and the operator may still choose it.
  bool EscPos = false;
  TEscPosStatus Status;
  // What it answered to the identity requests (empty when it did not).
  EscPosProbe::TIdentity Identity;

  // "192.168.1.50:9100" (the port always written).
  QString Address() const;
  // "EPSON TM-T88VI, serial X4ZB012345: online", "online", or "answers on 9100, not as an ESC/POS
  // printer".
  QString Describe() const;
};

// How long each step with one host may take. The defaults suit printers on a restaurant's LAN,
// where a printer answers a status request within milliseconds: a host that says nothing costs
// little, and every host of a subnet is asked at once.
struct TPrinterSearchTimeouts {
  // Taking the connection (a printer waking up may take a moment).
  int ConnectMs = 1000;
  // The answer to the status request, once connected.
  int StatusMs = 1500;
  // The answers to the identity requests, once the status came (a printer that does not know
  // them keeps silent).
  int IdentityMs = 1500;
};

struct TPrinterSearchPlan {
  quint16 Port = 9100;
  TPrinterSearchTimeouts Timeouts;
  // Hosts under way at once (each holds one socket), clamped to 1..1024.
  int MaxConcurrent = 254;
  // Ends the search within a few dozen milliseconds: nothing more is started, every connection
  // under way is closed, and what was found so far is answered.
  std::stop_token Stop;
};

// Searches the hosts (IPv4 addresses; anything else is passed over) for those that take a
// connection on the plan's port, asks each one that
// does for its real-time status and, when it answers as an ESC/POS printer, for its maker, model
// and serial number (GS I). Every host is its own small conversation, all of them under way at
// once (up to MaxConcurrent) on the calling thread with non-blocking sockets and poll, so a /24
// of hosts that never answer costs about one connect and one status time-out, not one per host.
// The hosts are asked in the order given.
//
// `progress` is called as each host is done with (refused, no answer, or asked), with the hosts
// done and the hosts given; `found` as each host that took the connection is done with.
// Both run on the calling thread, in the order the hosts finish; what they raise is swallowed.
// Answers the hosts found, in address order. Never raises; blocks its thread until every host is
// done with or the stop is requested.
QList<TFoundPrinter> SearchPrinters(const QStringList& hosts, const TPrinterSearchPlan& plan,
                                    const std::function<void(int done, int total)>& progress,
                                    const std::function<void(const TFoundPrinter&)>& found);
