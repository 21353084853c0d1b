#pragma once

#include <QString>
#include <optional>

#include "printers/CodePage.h"

// Which printer a station's tickets go to, as written in the station's value under
// "\Software\Kelvane Solutions\Marjola RMS\Printing Server\Printers":
//
//   cups:QUEUE                        a CUPS queue, chosen by name or description as always
//   escpos://HOST[:PORT][?OPTIONS]    a network ESC/POS printer (port 9100 by default)
//   escpos:///dev/PATH[?OPTIONS]      an ESC/POS printer on a USB (/dev/usb/lp0) or serial line
//   pdf                               the PDF folder of the Printing key
//
// ESC/POS options, joined by "&": dots=N (the head's width, 576 by default), mode=raster|text,
// columns=N (text mode; by default dots / 12: 48 for 576 dots, 42 for 512), codepage=NAME (text
// mode; cp437 by default, cp858, windows-1252, cp864, windows-1256), red=voids,remarks (text
// mode; also one of them, or none), buzzer=N (times the bell sounds after each new ticket, 0 to 9)
// and, for a serial line, baud=N and flow=rtscts|xonxoff|none (rtscts by default). In text mode
// the route must give at least KMinColumns columns, with columns=N or a dots width that makes
// them; a route that gives fewer is refused.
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
  static constexpr int KMinColumns = 16;
  static constexpr int KMaxColumns = 96;
  static constexpr int KMaxBuzzer = 9;

  enum class TMode { Raster, Text };
  // How a serial line's printer holds back data while its buffer is full.
  enum class TFlow { RtsCts, XonXoff, None };

  TKind Kind = TKind::Default;
  // Cups: the queue's name or description.
  QString Queue;
  // EscPos: host name or address (IPv6 without brackets), port and the head's width in dots.
  QString Host;
  quint16 Port = KDefaultEscPosPort;
  int Dots = KDefaultDots;
  // EscPos on a line of this machine: the device's path (then Host is empty), and the serial
  // line's speed, 0 to leave it as it is set.
  QString Device;
  int Baud = 0;
  TFlow Flow = TFlow::RtsCts;
  TMode Mode = TMode::Raster;
  // Text mode: characters across, 0 for the default of the paper width (ColumnCount).
  int Columns = 0;
  TCodePage CodePage = TCodePage::Cp437;
  bool RedVoids = false;
  bool RedRemarks = false;
  int Buzzer = 0;

  bool IsDevice() const { return Kind == TKind::EscPos && !Device.isEmpty(); }
  int ColumnCount() const { return Columns > 0 ? Columns : Dots / 12; }

  // Reads a value. Surrounding blanks are ignored. Returns std::nullopt with `error` saying, for
  // the operator, what is wrong with the text (without repeating it).
  static std::optional<TPrinterRoute> Parse(const QString& text, QString* error = nullptr);

  // The value that Parse reads back as this route; empty for the default route. Port and dots
  // are written only when they differ from the defaults.
  QString ToText() const;
  // "HOST:PORT", with brackets around an IPv6 address; the device's path for a device.
  QString Address() const;

  // Why the file at a device route's path must not be printed on: it exists and is neither a
  // character device (a printer, a serial line) nor a FIFO, so ESC/POS bytes would overwrite a
  // file or go nowhere. Empty when it may be opened, and when nothing is there (the printer is
  // off or unplugged, which the printer reports itself). Looks at the file system; any thread.
  static QString DeviceProblem(const QString& path);

  static TPrinterRoute CupsQueue(const QString& queue);
  static TPrinterRoute EscPos(const QString& host, quint16 port = KDefaultEscPosPort,
                              int dots = KDefaultDots);
  static TPrinterRoute EscPosDevice(const QString& path, int baud = 0);
  static TPrinterRoute Pdf();

  friend bool operator==(const TPrinterRoute&, const TPrinterRoute&) = default;
};
