#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <optional>

#include "engine/PrintJournal.h"

// What printed travels with the outlet's claim. A server whose operator stops it leaves, in a file
// beside the claim, the tickets of the documents still pending (an order half printed while a
// printer was down, a void waiting), from its own ledger. The server that takes the claim next
// takes them into its ledger, so that a planned hand-over prints nothing twice, not even with the
// RESENT banner; and since the one that stopped sent nothing more, it need not wait for a last
// ticket to end.
//
// The file lies beside the embedded database's claim file, or in the folder the HandoverFolder
// setting names for a database server (two programs of one machine, or sharing a folder, name the
// same one); without the setting, in the program's own state folder. It is taken only when it
// belongs to the program's own user (or root) and nobody else may write it: a file someone else
// put there could keep dishes from printing.
class TOutletHandover {
 public:
  struct TNote {
    // The claim's name (TOutletClaim::ClaimName): the outlet the tickets are of.
    QString Claim;
    // The server that wrote it, as the claim names it: "HOST, PID".
    QString Writer;
    // The writer's ledger ("HOST:PATH"): a program that finds its own ledger's note has its
    // tickets already.
    QString Ledger;
    // The database the documents came from (TPrintJournal::Origin).
    QString Origin;
    QDateTime WrittenAt;
    // Nothing was on its way to a printer when it was written: every ticket's outcome is in it.
    bool Complete = false;
    QList<TPrintJournal::THandedTicket> Tickets;
  };

  // The hand-over file of a claim in a folder.
  static QString FileIn(const QString& folder, const QString& claim);

  // Writes the note (replacing an earlier one) readable by the program's own user only. Raises
  // EMarjolaError naming the file when it cannot.
  static void Write(const QString& file, const TNote& note);

  // Takes the note left for `claim` by another server: reads it and removes the file. None when
  // there is none, or it is of another outlet, written by this program itself or not to be
  // trusted; `problem` then says why when the log should know.
  static std::optional<TNote> Take(const QString& file, const QString& claim, const QString& me,
                                   QString& problem);
};
