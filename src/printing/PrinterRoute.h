#pragma once

#include <QString>
#include <optional>

// Which printer a station's tickets go to, as written in the station's value under
// "\Software\Kelvane Solutions\Marjola RMS\Printing Server\Printers":
//
//   cups:QUEUE                        a CUPS queue, chosen by name or description as always
//   escpos://HOST[:PORT][?dots=N]     a network ESC/POS printer (port 9100, 576 dots by default)
//   pdf                               the PDF folder of the Printing key
//
// An empty text is the default route: the Backend setting decides, with the station's name as
// the printer's name. The scheme words are read without regard to case; the queue and the host
// are kept as written. Plain value type; any thread.
struct TPrinterRoute {
  enum class TKind { Default, Cups, EscPos, PdfFolder };

  static constexpr quint16 KDefaultEscPosPort = 9100;
  static constexpr int KDefaultDots = 576;
  // The widest raster line the image command can carry is far wider; this bounds a typing error.
  static constexpr int KMaxDots = 4096;

  TKind Kind = TKind::Default;
  // Cups: the queue's name or description.
  QString Queue;
  // EscPos: host name or address (IPv6 without brackets), port and the head's width in dots.
  QString Host;
  quint16 Port = KDefaultEscPosPort;
  int Dots = KDefaultDots;

  // Reads a value. Surrounding blanks are ignored. Returns std::nullopt with `error` saying, for
  // the operator, what is wrong with the text (without repeating it).
  static std::optional<TPrinterRoute> Parse(const QString& text, QString* error = nullptr);

  // The value that Parse reads back as this route; empty for the default route. Port and dots
  // are written only when they differ from the defaults.
  QString ToText() const;
  // "HOST:PORT", with brackets around an IPv6 address.
  QString Address() const;

  static TPrinterRoute CupsQueue(const QString& queue);
  static TPrinterRoute EscPos(const QString& host, quint16 port = KDefaultEscPosPort,
                              int dots = KDefaultDots);
  static TPrinterRoute Pdf();

  friend bool operator==(const TPrinterRoute&, const TPrinterRoute&) = default;
};
