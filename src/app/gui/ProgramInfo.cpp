#include "app/gui/ProgramInfo.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include "core/LocaleSeparators.h"

QString GetAppVersionStr() {
  return QStringLiteral("%1.%2.%3 Build %4")
      .arg(QString::number(MARJOLA_VERSION_MAJOR), QString::number(MARJOLA_VERSION_MINOR),
           QString::number(MARJOLA_VERSION_PATCH), QString::number(MARJOLA_VERSION_BUILD));
}

QString VersionLine() {
  return QStringLiteral("Version %1").arg(GetAppVersionStr());
}

QDateTime ProgramFileTime() {
  // The path as started, resolved to an absolute one, so the working folder does not matter.
  return QFileInfo(QCoreApplication::applicationFilePath()).lastModified().toLocalTime();
}

QString LastUpdatedLine(const QDateTime& written, const QLocale& locale) {
  const QChar date = LocaleDateSeparator(locale);
  const QChar time = LocaleTimeSeparator(locale);
  // Digits in the C locale, so the system's own digits and names never enter the line; only the
  // separators are the system's (never letters or quotes, so they need no quoting).
  const QString format = QStringLiteral("dd%1MM%1yyyy HH%2mm").arg(date, time);
  return QStringLiteral("Last updated on %1").arg(QLocale::c().toString(written, format));
}

QLabel* ProgramInfoLabel(const QString& text, QWidget* parent, int pointSize) {
  auto* label = new QLabel(text, parent);
  QFont font = label->font();
  font.setBold(true);
  if (pointSize > 0) font.setPointSize(pointSize);
  label->setFont(font);
  return label;
}

QPixmap MarjolaEmblem(int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal s = size;

  // A rounded tile in the program's teal.
  QLinearGradient tile(0, 0, 0, s);
  tile.setColorAt(0, QColor(0x1f, 0x9e, 0x8f));
  tile.setColorAt(1, QColor(0x12, 0x5e, 0x6b));
  p.setPen(Qt::NoPen);
  p.setBrush(tile);
  p.drawRoundedRect(QRectF(0.03 * s, 0.03 * s, 0.94 * s, 0.94 * s), 0.2 * s, 0.2 * s);

  // A ticket with a torn lower edge, as the kitchen printer hands it out.
  QPainterPath ticket;
  const qreal left = 0.27 * s, right = 0.73 * s, top = 0.18 * s, bottom = 0.8 * s;
  ticket.moveTo(left, top);
  ticket.lineTo(right, top);
  ticket.lineTo(right, bottom);
  const int teeth = 5;
  const qreal step = (right - left) / teeth;
  for (int i = teeth; i > 0; --i) {
    ticket.lineTo(left + (i - 0.5) * step, bottom - 0.05 * s);
    ticket.lineTo(left + (i - 1) * step, bottom);
  }
  ticket.closeSubpath();
  p.setBrush(QColor(0xfb, 0xf8, 0xf1));
  p.drawPath(ticket);

  // Printed lines on the ticket and a bold "M" at its head.
  p.setBrush(QColor(0x9a, 0xa7, 0xad));
  for (int i = 0; i < 4; ++i) {
    const qreal y = 0.5 * s + i * 0.065 * s;
    const qreal width = (i % 2 == 0 ? 0.34 : 0.26) * s;
    p.drawRoundedRect(QRectF(left + 0.06 * s, y, width, 0.025 * s), 0.012 * s, 0.012 * s);
  }
  QPainterPath m;
  const qreal mt = 0.25 * s, mb = 0.43 * s, ml = 0.36 * s, mr = 0.64 * s;
  m.moveTo(ml, mb);
  m.lineTo(ml, mt);
  m.lineTo(0.5 * s, 0.36 * s);
  m.lineTo(mr, mt);
  m.lineTo(mr, mb);
  QPen pen(QColor(0xe0, 0x6c, 0x2e), 0.055 * s, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  p.drawPath(m);
  return pixmap;
}
