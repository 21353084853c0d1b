#pragma once

#include <QString>

#include "engine/PrintJournal.h"

class IReport;

// What the order step, the void step and reprints share when they make a ticket to send: where
// its template is, what stands at its top, and why a station's ticket cannot go now. Written
// once here, so the three say the same.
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

// Why a station's ticket cannot go now.
QString NamelessStation(const QString& stationId);
QString OutcomeUnknown(const QString& printer, TTicketKind kind);
QString HeldForPrinter(const QString& printer);

}  // namespace OutgoingTickets
