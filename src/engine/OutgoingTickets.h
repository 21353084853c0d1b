#pragma once

#include <QString>
#include <functional>

#include "engine/PrintJournal.h"
#include "report/ReportInterfaces.h"

// A ticket to send (TTicketDispatcher::Send): what the journal records of it and how to lay it
// out.
struct TOutgoingTicket {
  // Kind, document, station, lines and content; Reprint for reprints; Resends when it goes
  // again for unconfirmed tickets (it then carries the RESENT banner).
  TJournalEntry Entry;
  // Lays the ticket out and answers the report to hand to the printer; raises EReportError when
  // the template cannot be used.
  std::function<const IReport&(const TJournalEntry& entry)> Prepare;
  // Why the ticket cannot be sent now; empty when it can.
  QString Blocked;
};

// What the order step, the void step and reprints share when they make a ticket to send: where
// its template is, how it is laid out with what stands at its top, and why a station's ticket
// cannot go now. Written once here, so the three say the same.
namespace OutgoingTickets {

// The templates in the program's folder (the one holding Reports/).
QString KitchenTemplate(const QString& programFolder);
QString VoidTemplate(const QString& programFolder);

// The texts at the top of a ticket (the templates' Mem_Reprint object).
QString ResentBanner();
QString ReprintBanner();

// Shows `text` at the top of the prepared ticket, if its template has the place for it; nothing
// for an empty text.
void ShowBanner(IReport& report, const QString& text);
// The banner of an entry about to be laid out: REPRINT for a reprint, RESENT for a copy sent
// again or one whose lines an earlier ticket may have carried, else `otherwise`.
QString BannerOf(const TJournalEntry& entry, const QString& otherwise = {});

// How a ticket is laid out when it goes.
struct TLayout {
  IReport* Report = nullptr;
  QString Template;
  // Lenient: a kitchen ticket prints whatever its template lacks. Strict: a template that cannot
  // be read fails the ticket.
  TLoadMode Mode = TLoadMode::Strict;
  // Fills what the template shows, once it is read: the datasets bound to the report, or the
  // void's objects.
  std::function<void(IReport& report)> Fill;
  // The banner when the entry calls for none (what changed while the order printed).
  QString Otherwise;
};
// The ticket of `entry`: laid out when it goes, from its template read anew (an edited template
// shows at the next ticket), filled, with the banner its entry calls for (BannerOf) at the top.
TOutgoingTicket Ticket(TJournalEntry entry, TLayout layout, QString blocked = {});

// The entry of a reprint of a ticket of the journal: the same document, station and content,
// never standing for the lines the original carried.
TJournalEntry ReprintEntry(const TJournalEntry& original);

// Why a station's ticket cannot go now.
QString NamelessStation(const QString& stationId);
QString OutcomeUnknown(const QString& printer, TTicketKind kind);
QString HeldForPrinter(const QString& printer);

}  // namespace OutgoingTickets
