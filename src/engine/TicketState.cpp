/*
 * Names each ticket state for the ledger and reads it back, and works out an entry's state from
 * its stored name or, for entries without one, from the older flags. Settle picks the next state
 * from a printer verdict and writes an outcome text in the form "prefix: reason", which Describe
 * later splits with ReasonOf. Every state change goes through Put, which stores the name together
 * with the Printed, Unconfirmed and Held flags the ledger's queries read. This keeps those flags
 * in step with the stored name.
 */
#include "engine/TicketState.h"

#include "engine/PrintJournal.h"

namespace TicketState {

namespace {

struct TNamed {
  TState State;
  const char* Name;
};
// Each of the nine states has one unique name here, so Name and FromName are inverse lookups over
// the same table.
constexpr TNamed KNames[] = {
    {TState::Printed, "printed"},
    {TState::Flagged, "flagged"},
    {TState::Unconfirmed, "unconfirmed"},
    {TState::CutOff, "cut off"},
    {TState::Lost, "lost"},
    {TState::Held, "held"},
    {TState::Resent, "resent"},
    {TState::Reprinted, "reprinted"},
    {TState::ReprintFailed, "reprint failed"},
};

// The reason part of an outcome such as "not confirmed: the printer did not answer".
QString ReasonOf(const QString& outcome) {
  // Only the first ": " splits the text, so "not confirmed again: timeout: port" gives "timeout:
  // port". An outcome without one, such as "printed", comes back whole.
  const qsizetype colon = outcome.indexOf(QStringLiteral(": "));
  return colon < 0 ? outcome : outcome.mid(colon + 2);
}

}  // namespace

QString Name(TState state) {
  for (const TNamed& named : KNames) {
    if (named.State == state) return QString::fromLatin1(named.Name);
  }
  return {};
}

bool FromName(const QString& name, TState& state) {
  for (const TNamed& named : KNames) {
    if (name == QLatin1String(named.Name)) {
      state = named.State;
      return true;
    }
  }
  return false;
}

// The flags are tried in a fixed order and the first match decides. For example, an entry with
// Reprint set and Printed clear is ReprintFailed, whatever its other flags say.
TState Of(const TJournalEntry& entry) {
  TState state = TState::Printed;
  if (FromName(entry.State, state)) return state;
  // Written by an older program: its flags tell.
  if (entry.Reprint) return entry.Printed ? TState::Reprinted : TState::ReprintFailed;
  if (entry.Held) return TState::Held;
  if (entry.Unconfirmed) return TState::Unconfirmed;
  if (!entry.Printed) return TState::Resent;
  // A second copy whose outcome is not "printed…" but is still marked Printed was the copy that
  // went unconfirmed again, which is Flagged.
  if (entry.Resent && !entry.Outcome.startsWith(QLatin1String("printed"))) return TState::Flagged;
  return TState::Printed;
}

// Printed is set for Printed, Flagged and Reprinted. Unconfirmed is set for the four states that
// go again. Outcome, Resent and Reprint are left as they are.
void Put(TJournalEntry& entry, TState state) {
  entry.State = Name(state);
  entry.Printed = CountsAsPrinted(state) || state == TState::Reprinted;
  entry.Unconfirmed = GoesAgain(state);
  entry.Held = state == TState::Held;
}

bool CountsAsPrinted(TState state) {
  return state == TState::Printed || state == TState::Flagged;
}

bool GoesAgain(TState state) {
  return state == TState::Unconfirmed || state == TState::CutOff || state == TState::Lost ||
         state == TState::Held;
}

TState Settle(TJournalEntry& entry, TVerdict verdict, const QString& reason) {
  // A copy sent again for unconfirmed tickets; a copy with the banner for another reason (its
  // lines matched an earlier ticket by content only) is a first copy of its own.
  const bool again = !entry.Resends.isEmpty();
  // Once set, Resent stays set, so a later confirmed copy still reads "printed (resent)".
  entry.Resent = entry.Resent || again;
  TState state = TState::Printed;
  // A reprint has only two ends. For a partial verdict the reason gains a suffix, so CutOff with
  // "paper out" gives "paper out; part of it may have printed" and ReprintFailed.
  if (entry.Reprint) {
    state = verdict == TVerdict::Confirmed ? TState::Reprinted : TState::ReprintFailed;
    entry.Outcome = verdict == TVerdict::Confirmed ? QStringLiteral("printed")
                    : verdict == TVerdict::TakenSilent || verdict == TVerdict::MayBeUnsent ||
                            verdict == TVerdict::CutOff
                        ? reason + QStringLiteral("; part of it may have printed")
                        : reason;
    Put(entry, state);
    return state;
  }
  switch (verdict) {
    case TVerdict::Confirmed:
      state = TState::Printed;
      entry.Outcome = entry.Resent ? QStringLiteral("printed (resent)") : QStringLiteral("printed");
      break;
    case TVerdict::TakenSilent:
      // A second silent copy counts as printed rather than going a third time.
      state = again ? TState::Flagged : TState::Unconfirmed;
      entry.Outcome =
          (again ? QStringLiteral("not confirmed again: ") : QStringLiteral("not confirmed: ")) +
          reason;
      break;
    case TVerdict::MayBeUnsent:
      // A second "may be unsent" copy is Held, so it waits for the printer instead of being
      // counted as printed.
      state = again ? TState::Held : TState::Unconfirmed;
      entry.Outcome =
          (again ? QStringLiteral("not confirmed again: ") : QStringLiteral("not confirmed: ")) +
          reason;
      break;
    case TVerdict::CutOff:
      state = TState::CutOff;
      entry.Outcome = QStringLiteral("cut off: ") + reason;
      break;
    case TVerdict::ProgramEnded:
      state = TState::Lost;
      entry.Outcome = QStringLiteral("lost: ") + reason;
      break;
    // The outcome is the bare reason with no prefix, so ReasonOf returns all of it.
    case TVerdict::Failed:
      // Nothing of it left: an original leaves no entry (the caller drops it).
      state = TState::Resent;
      entry.Outcome = reason;
      break;
  }
  Put(entry, state);
  return state;
}

// Goes through Of, so entries that only carry the older flags are described too.
QString Describe(const TJournalEntry& entry) {
  const QString reason = ReasonOf(entry.Outcome);
  switch (Of(entry)) {
    case TState::Printed:
      return entry.Resent ? QStringLiteral("Printed (resent)") : QStringLiteral("Printed");
    case TState::Flagged:
      return QStringLiteral("Not confirmed — check the printer (%1)").arg(reason);
    case TState::Unconfirmed:
      return QStringLiteral("Not confirmed (%1); goes again marked RESENT").arg(reason);
    case TState::CutOff:
      return QStringLiteral("Cut off (%1); goes again marked RESENT").arg(reason);
    case TState::Lost:
      return QStringLiteral("Not known (%1); goes again marked RESENT").arg(reason);
    case TState::Held:
      return QStringLiteral("Not confirmed twice — check the printer (%1); waits for the printer")
          .arg(reason);
    case TState::Resent:
      return QStringLiteral("Not confirmed (%1); sent again").arg(reason);
    case TState::Reprinted:
      return QStringLiteral("Reprinted");
    case TState::ReprintFailed:
      // Uses the whole outcome, not just its reason, so the "; part of it may have printed" suffix
      // stays visible.
      return QStringLiteral("Reprint failed: ") + entry.Outcome;
  }
  // Fallback for a value not covered by the cases above.
  return entry.Outcome;
}

}  // namespace TicketState
