/*
 * Builds what the order, void and reprint paths share when they make a ticket: the template paths
 * under the program folder, the banner texts, and the texts that say why a ticket is blocked.
 * Ticket pairs a journal entry with a Prepare closure that owns the layout. Each call to Prepare
 * reads the template again, runs Fill, sets the banner chosen by BannerOf, prepares the report and
 * returns the report the layout points to. ReprintEntry copies an entry and clears its identity,
 * lines and delivery state.
 */
#include "engine/OutgoingTickets.h"

#include <QDir>

#include "report/ReportInterfaces.h"

namespace OutgoingTickets {

namespace {

// ShowBanner writes only to this object, and only when the loaded template has it as a text
// object; other templates print with no banner.
const QString KBannerObject = QStringLiteral("Mem_Reprint");

}  // namespace

QString KitchenTemplate(const QString& programFolder) {
  return QDir(programFolder).filePath(QStringLiteral("Reports/en/rep_KitchenOrder.fr3"));
}

QString VoidTemplate(const QString& programFolder) {
  return QDir(programFolder).filePath(QStringLiteral("Reports/mix/rep_KitchenVoid.fr3"));
}

QString ResentBanner() {
  return QStringLiteral("*** RESENT - an earlier copy may be incomplete ***");
}

QString ReprintBanner() {
  return QStringLiteral("*** REPRINT ***");
}

void ShowBanner(IReport& report, const QString& text) {
  // An empty text leaves the object exactly as the template set it, visibility included.
  if (text.isEmpty()) return;
  if (!report.HasObject(KBannerObject) || !report.IsTextObject(KBannerObject)) return;
  report.SetObjectText(KBannerObject, text);
  report.SetObjectVisible(KBannerObject, true);
}

QString BannerOf(const TJournalEntry& entry, const QString& otherwise) {
  // Reprint is checked first, so an entry that is both a reprint and a resend shows REPRINT.
  if (entry.Reprint) return ReprintBanner();
  if (!entry.Resends.isEmpty() || entry.Resent) return ResentBanner();
  return otherwise;
}

TOutgoingTicket Ticket(TJournalEntry entry, TLayout layout, QString blocked) {
  TOutgoingTicket ticket;
  ticket.Entry = std::move(entry);
  ticket.Blocked = std::move(blocked);
  // The entry is passed in at call time, not captured, so the banner follows whatever entry the
  // caller hands over when the ticket goes.
  ticket.Prepare = [layout = std::move(layout)](const TJournalEntry& entry) -> const IReport& {
    IReport& report = *layout.Report;
    // The template is read before Fill, so Fill and the banner work on the template as it is read
    // on this call.
    report.LoadFromFile(layout.Template, layout.Mode);
    if (layout.Fill) layout.Fill(report);
    ShowBanner(report, BannerOf(entry, layout.Otherwise));
    report.PrepareReport();
    return report;
  };
  return ticket;
}

TJournalEntry ReprintEntry(const TJournalEntry& original) {
  TJournalEntry entry = original;
  // Id 0 and a null PrintedAt make the copy a new journal entry that has not printed yet.
  entry.Id = 0;
  entry.PrintedAt = QDateTime();
  entry.Reprint = true;
  // A reprint carries no lines of its own: the original ticket stays the one that counts.
  entry.LineKeys.clear();
  // With resends, Resent, Unconfirmed and Held cleared, BannerOf gives this copy only the REPRINT
  // banner.
  entry.Resends.clear();
  entry.Unconfirmed = false;
  entry.Resent = false;
  entry.Held = false;
  entry.State.clear();
  return entry;
}

QString NamelessStation(const QString& stationId) {
  return QStringLiteral("Kitchen station %1 has no name, so its tickets cannot print")
      .arg(stationId);
}

QString OutcomeUnknown(const QString& printer, TTicketKind kind) {
  return QStringLiteral("Printer \"%1\" was sent %2 whose outcome is not known yet")
      .arg(printer, kind == TTicketKind::Void ? QStringLiteral("this void's ticket")
                                              : QStringLiteral("a ticket of this order"));
}

QString HeldForPrinter(const QString& printer) {
  return QStringLiteral(
             "Printer \"%1\" did not confirm a ticket of this document twice; check the printer. "
             "The ticket goes again, marked RESENT, once the printer confirms a ticket or a test "
             "print")
      .arg(printer);
}

}  // namespace OutgoingTickets
