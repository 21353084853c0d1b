#pragma once

#include <QString>

struct TJournalEntry;

// The one model of where a ticket stands, and the only place that moves it on. Every ticket of
// the ledger has one state; the ledger stores it with the ticket, the print cycle, voids and
// reprints move it with Settle, and the print history, the status displays and the control
// channel describe it with Describe. Nothing else looks at the ledger's flags to tell.
//
//   noted (being sent)
//     -> printed       the printer confirmed it
//     -> unconfirmed   the printer took it whole and never confirmed it: goes again once, with
//                      the RESENT banner
//     -> flagged       that copy was not confirmed either: counts as printed, the operator is
//                      asked to check the printer (never a third copy)
//     -> cut off       the printer took part of it: failed part-way, goes again with the banner
//                      once the printer takes tickets again
//     -> lost          this program ended before the printer's verdict: goes again with the
//                      banner, however often that happens; never counts as printed
//     -> held          a print server confirmed neither the ticket nor its copy sent again:
//                      waits until the printer confirms a ticket or a test print, then goes
//                      again with the banner
//     -> (nothing)     failed before a byte left: the note goes, the ticket is planned anew
//   unconfirmed, cut off, lost, held -> resent   a later copy with the banner took its place
//   reprints: reprinted, or reprint failed
namespace TicketState {

enum class TState {
  Printed,
  Flagged,
  Unconfirmed,
  CutOff,
  Lost,
  Held,
  Resent,
  Reprinted,
  ReprintFailed,
};

// What the printer said of a ticket sent to it, or why it did not say.
enum class TVerdict {
  Confirmed,
  // Took it whole, no confirmation.
  TakenSilent,
  // A print server took it and cannot tell paper from a job that waited for a printer that was
  // off.
  MayBeUnsent,
  // Took part of it and not the rest.
  CutOff,
  // This program ended before the verdict.
  ProgramEnded,
  // Refused or failed it before its first byte (reprints keep such an entry).
  Failed,
};

// The state's name as the ledger stores it.
QString Name(TState state);
// The state of a stored name; false when the name is unknown (an entry of an older program).
bool FromName(const QString& name, TState& state);

// The entry's state: the one stored, or for an entry of an older program, what its flags say.
TState Of(const TJournalEntry& entry);

// Puts the entry in `state`: its stored state and the flags the ledger's queries use.
void Put(TJournalEntry& entry, TState state);

// Settles a ticket sent to a printer: the entry's next state for the printer's verdict, and its
// outcome text. A copy sent again for unconfirmed tickets (entry.Resends) is a second copy.
// Answers the new state.
TState Settle(TJournalEntry& entry, TVerdict verdict, const QString& reason);

// True while the ticket counts as on paper for the lines it carried.
bool CountsAsPrinted(TState state);
// True while the ticket waits to go again with the RESENT banner.
bool GoesAgain(TState state);

// What the kitchen and the operator are told of the entry: "Printed", "Not confirmed — check the
// printer (...)", "Cut off (...); goes again marked RESENT", ...
QString Describe(const TJournalEntry& entry);

}  // namespace TicketState
