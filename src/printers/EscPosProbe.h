#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "printers/EscPosPrinter.h"

// The requests a search of the network sends to a host on the printer port, and what their
// answers mean: the real-time status (DLE EOT 1, 4, 2, 3: four one-byte answers, sent at once,
// answered at once by any ESC/POS printer) and the printer's identity (GS I 66, 67, 68: its maker,
// model and serial number, each answered as "_", the text and a NUL). Pure functions; any thread.
namespace EscPosProbe {

// DLE EOT 1, 4, 2 and 3, in that order; the answers come back in the same order.
QByteArray StatusRequest();
inline constexpr int KStatusAnswers = 4;

// GS I 66 (maker), GS I 67 (model), GS I 68 (serial number). Sent only to a host that answered
// the status request as an ESC/POS printer: anything else (a laser printer on JetDirect) would
// print these bytes as text.
QByteArray IdentityRequest();
inline constexpr int KIdentityAnswers = 3;

// True for a byte that can be the answer to a real-time status request: bits 1 and 4 set, bits 0
// and 7 clear.
bool IsStatusByte(unsigned char answer);
// True for the first byte of the four a printer sends unasked when its automatic status back is
// on (GS a): bit 4 set, bits 0, 1 and 7 clear. Never a real-time status answer.
bool IsAutomaticStatusByte(unsigned char first);
inline constexpr int KAutomaticStatusBytes = 4;

// True when the answer to DLE EOT 1 says the printer is offline (it then tells why through 2 and
// 3).
bool SaysOffline(int printer);

// What the answers to DLE EOT 1 (printer), 4 (paper sensors), 2 (offline cause) and 3 (error
// cause) say. An answer not asked counts as nothing set (an online printer answers 2 and 3 so).
TEscPosStatus StatusOf(int printer, int paper, int offline, int error);

// The printer's maker, model and serial number, as far as it told them.
struct TIdentity {
  QString Maker;
  QString Model;
  QString Serial;

  bool IsEmpty() const { return Maker.isEmpty() && Model.isEmpty() && Serial.isEmpty(); }
  // "EPSON TM-T88VI, serial X4ZB012345", "TM-T20III", or empty.
  QString Describe() const;
};

// The answers to IdentityRequest found in `bytes` so far, in order: each text between a "_" and
// the NUL that ends it. Bytes before a "_" (status bytes the printer sends unasked) are skipped;
// an answer not yet ended is not counted. Control characters in a text become blanks, and a text
// is cut at 64 characters: it comes from the network and is shown in a list.
QStringList IdentityAnswers(const QByteArray& bytes);
// The identity those answers give (maker, model, serial in the order asked).
TIdentity IdentityOf(const QStringList& answers);

}  // namespace EscPosProbe
