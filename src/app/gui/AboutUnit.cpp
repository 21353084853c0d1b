/*
 * Shows a fixed-size About dialog with two parts: a side panel holding an 80-pixel emblem and a
 * Close button, and a column of name labels above a read-only credits text. The version and
 * last-updated labels start empty. FormActivate fills them once from the constructor and again
 * every time event sees the window become active, so they are recomputed on each activation. Close
 * and Escape both reject the dialog.
 */
#include "app/gui/AboutUnit.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/gui/ProgramInfo.h"

namespace {

// Credits shown in Memo1; the text is converted from UTF-8 where the memo is built, so it may hold
// non-ASCII characters.
const char* const KCredits =
    "Marjola Restaurant Management System - Printing Server Module\n"
    "\n"
    "Prints kitchen tickets and void tickets for the orders that the point-of-sale terminals "
    "queue, keeps its database connection alive and finds the database server on the local "
    "network when it moves.\n"
    "\n"
    "Developed by the Marjola RMS team.\n"
    "\n"
    "Built with:\n"
    "  Qt, the cross-platform application framework (LGPL v3)\n"
    "  SQLite, the embedded database (public domain)\n"
    "  CUPS, the printing system\n"
    "  libcurl, the HTTP client library\n"
    "  JSON for Modern C++ by Niels Lohmann (MIT)\n"
    "  Liberation and Noto fonts (SIL Open Font License)\n"
    "\n"
    "Thanks to the kitchen teams whose feedback shaped every ticket.";

}  // namespace

TAboutForm::TAboutForm(QWidget* owner) : QDialog(owner) {
  setWindowTitle(QStringLiteral("About"));
  setFont(QFont(QStringLiteral("Tahoma")));
  setFixedSize(579, 279);

  auto* side = new QFrame(this);
  side->setObjectName(QStringLiteral("SidePanel"));
  side->setFixedWidth(120);
  Image1 = new QLabel(side);
  Image1->setFixedSize(80, 80);
  Image1->setPixmap(MarjolaEmblem(80));
  btn_Close = new QPushButton(QStringLiteral("&Close"), side);
  btn_Close->setObjectName(QStringLiteral("btn_Close"));
  btn_Close->setDefault(true);
  btn_Close->setFixedSize(90, 30);
  // Close is wired to reject, so an exec() of this dialog always answers Rejected, the same as
  // pressing Escape.
  connect(btn_Close, &QPushButton::clicked, this, &QDialog::reject);
  auto* sideLayout = new QVBoxLayout(side);
  sideLayout->setContentsMargins(20, 20, 10, 16);
  sideLayout->addWidget(Image1, 0, Qt::AlignHCenter);
  sideLayout->addStretch();
  sideLayout->addWidget(btn_Close, 0, Qt::AlignHCenter);

  lbl_ProductName =
      ProgramInfoLabel(QStringLiteral("Marjola Restaurant Management System"), this, 11);
  Label2 = ProgramInfoLabel(QStringLiteral("Printing Server Module"), this);
  Label1 = ProgramInfoLabel(QStringLiteral("Enterprises Edition"), this);
  // Both labels start empty; FormActivate fills them at the end of the constructor.
  lbl_Version = ProgramInfoLabel(QString(), this);
  lbl_LastUpdated = ProgramInfoLabel(QString(), this);
  Memo1 = new QPlainTextEdit(QString::fromUtf8(KCredits), this);
  Memo1->setReadOnly(true);
  // The scroll bar stays visible even when the credits fit, so the text area keeps the same width
  // either way.
  Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

  auto* right = new QVBoxLayout;
  right->setSpacing(4);
  right->addWidget(lbl_ProductName);
  right->addWidget(Label2);
  right->addWidget(Label1);
  right->addWidget(lbl_Version);
  right->addWidget(lbl_LastUpdated);
  right->addSpacing(6);
  right->addWidget(Memo1, 1);
  auto* layout = new QHBoxLayout(this);
  // Left and top margins are zero so the side panel reaches the window edges; rightWrap adds the
  // 14-pixel top margin for the right column only.
  layout->setContentsMargins(0, 0, 14, 14);
  layout->setSpacing(14);
  layout->addWidget(side);
  auto* rightWrap = new QVBoxLayout;
  rightWrap->setContentsMargins(0, 14, 0, 0);
  rightWrap->addLayout(right);
  layout->addLayout(rightWrap, 1);

  // Filled once here as well, so the lines are there before the first activation reaches the
  // window (and where the platform never activates windows).
  FormActivate();
}

bool TAboutForm::event(QEvent* event) {
  // The labels are refreshed before QDialog handles the event, and the event is still passed on,
  // so normal activation handling is kept.
  if (event->type() == QEvent::WindowActivate) FormActivate();
  return QDialog::event(event);
}

void TAboutForm::FormActivate() {
  // The file time is asked for again on every call, so reopening or reactivating the window shows
  // the current value.
  lbl_LastUpdated->setText(LastUpdatedLine(ProgramFileTime()));
  lbl_Version->setText(VersionLine());
}
