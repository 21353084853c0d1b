/*
 * Builds the bytes that a network search sends to a printer port and reads what comes back.
 * StatusRequest asks for all four real-time statuses at once. Each one-byte answer can be told
 * apart from an unasked automatic status block with IsStatusByte and IsAutomaticStatusByte, and
 * StatusOf then turns the answers into one status. IdentityRequest asks for maker, model and
 * serial number; IdentityAnswers pulls the "_"-headed, NUL-ended texts out of the bytes gathered
 * so far, and IdentityOf maps them by position. No state is kept between calls.
 */
#include "printers/EscPosProbe.h"

namespace EscPosProbe {

namespace {

constexpr char DLE = 0x10, EOT = 0x04, GS = 0x1d;
// The header byte of every answer to GS I with n of 65 or more.
constexpr char KIdentityHeader = 0x5f;
// Applied after blanks are collapsed, so the limit counts shown characters.
constexpr int KMaxIdentityChars = 64;

// Real-time status bits (DLE EOT n).
constexpr int KOffline = 0x08;               // n = 1
constexpr int KCoverOpen = 0x04;             // n = 2
constexpr int KStoppedByPaperEnd = 0x20;     // n = 2
constexpr int KErrorOccurred = 0x40;         // n = 2
constexpr int KCutterError = 0x08;           // n = 3
constexpr int KUnrecoverableError = 0x20;    // n = 3
constexpr int KAutoRecoverableError = 0x40;  // n = 3
constexpr int KPaperNearEnd = 0x0c;          // n = 4
constexpr int KPaperEnd = 0x60;              // n = 4

}  // namespace

QByteArray StatusRequest() {
  // The order 1, 4, 2, 3 matches the parameter order of StatusOf (printer, paper, offline, error),
  // so the answers can be passed on as they arrive.
  const char request[] = {DLE, EOT, 1, DLE, EOT, 4, DLE, EOT, 2, DLE, EOT, 3};
  return QByteArray(request, sizeof(request));
}

QByteArray IdentityRequest() {
  const char request[] = {GS, 'I', 66, GS, 'I', 67, GS, 'I', 68};
  return QByteArray(request, sizeof(request));
}

bool IsStatusByte(unsigned char answer) {
  // The mask keeps bits 0, 1, 4 and 7. For example, 0x16 & 0x93 is 0x12, so 0x16 is a status byte.
  // The automatic check wants bit 1 clear, so no byte passes both tests.
  return (answer & 0x93) == 0x12;
}

bool IsAutomaticStatusByte(unsigned char first) {
  return (first & 0x93) == 0x10;
}

bool SaysOffline(int printer) {
  return (printer & KOffline) != 0;
}

TEscPosStatus StatusOf(int printer, int paper, int offline, int error) {
  TEscPosStatus status;
  status.Answered = true;
  status.Online = !SaysOffline(printer);
  // The mask covers two bits, and either one counts.
  status.PaperNearEnd = (paper & KPaperNearEnd) != 0;
  status.PaperEnd = (paper & KPaperEnd) != 0;
  if (!status.Online) {
    // Only an offline printer says why; an online one answers these with nothing set.
    status.CoverOpen = (offline & KCoverOpen) != 0;
    // Paper end may come from the paper sensor or from the offline cause; the OR keeps one from
    // clearing the other.
    status.PaperEnd = status.PaperEnd || (offline & KStoppedByPaperEnd) != 0;
    // Only the first cause found is named. With error 0x28, the cutter bit wins over the
    // unrecoverable bit, and the offline answer's general error bit is used only when the error
    // answer names nothing.
    if (error & KCutterError) {
      status.ErrorText = QStringLiteral("cutter error");
    } else if (error & KUnrecoverableError) {
      status.ErrorText = QStringLiteral("unrecoverable error");
    } else if (error & KAutoRecoverableError) {
      status.ErrorText = QStringLiteral("print head too hot or voltage out of range");
    } else if (offline & KErrorOccurred) {
      status.ErrorText = QStringLiteral("error");
    }
    status.Error = !status.ErrorText.isEmpty();
  }
  // One problem is chosen, in this priority: cover, paper end, error, offline. An online printer
  // whose paper is only near its end gets an empty Problem.
  if (status.CoverOpen) {
    status.Problem = QStringLiteral("cover open");
  } else if (status.PaperEnd) {
    status.Problem = QStringLiteral("paper end");
  } else if (status.Error) {
    status.Problem = status.ErrorText;
  } else if (!status.Online) {
    status.Problem = QStringLiteral("offline");
  }
  return status;
}

QString TIdentity::Describe() const {
  QString name = Model;
  // Makers write their name into the model too ("EPSON TM-T88VI" on some firmware).
  if (!Maker.isEmpty() && !Model.startsWith(Maker, Qt::CaseInsensitive))
    name = Model.isEmpty() ? Maker : Maker + QLatin1Char(' ') + Model;
  // With Maker "AB" and Model "T1", name is "AB T1". A model "ab T1" already starts with the
  // maker, so it is kept as it is.
  if (Serial.isEmpty()) return name;
  const QString serial = QStringLiteral("serial ") + Serial;
  return name.isEmpty() ? serial : name + QStringLiteral(", ") + serial;
}

QStringList IdentityAnswers(const QByteArray& bytes) {
  QStringList answers;
  qsizetype at = 0;
  while (true) {
    const qsizetype header = bytes.indexOf(KIdentityHeader, at);
    if (header < 0) break;
    const qsizetype end = bytes.indexOf('\0', header + 1);
    // An answer without its NUL ends the search. The whole buffer is read again on each call, so
    // the same answer is found complete once more bytes have come.
    if (end < 0) break;
    // Latin-1 maps each byte to one character, so no byte can fail to convert.
    QString text = QString::fromLatin1(bytes.mid(header + 1, end - header - 1));
    for (QChar& c : text) {
      if (c.unicode() < 0x20 || c.unicode() == 0x7f) c = QLatin1Char(' ');
    }
    answers << text.simplified().left(KMaxIdentityChars);
    at = end + 1;
  }
  return answers;
}

TIdentity IdentityOf(const QStringList& answers) {
  TIdentity identity;
  // value() gives an empty string past the end, so with fewer than three answers the later fields
  // stay empty.
  identity.Maker = answers.value(0);
  identity.Model = answers.value(1);
  identity.Serial = answers.value(2);
  return identity;
}

}  // namespace EscPosProbe
