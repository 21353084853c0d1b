/*
 * Builds the startup splash: a frameless, always-on-top window of fixed size with a gradient style
 * sheet, bold lines about the product, the version and last-updated lines, the emblem and a 0–100
 * progress bar. It centres itself on the primary screen, and FormCreate then applies the theme and
 * fills the version lines. SetProgress moves the bar and repaints at once.
 */
#include "app/gui/SplashUnit.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QScreen>
#include <QVBoxLayout>

#include "app/gui/AppStyle.h"
#include "app/gui/ProgramInfo.h"

TSplashForm::TSplashForm(TSettingsStore& settings, QWidget* parent)
    : QWidget(parent, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
  setObjectName(QStringLiteral("SplashForm"));
  setWindowTitle(QStringLiteral("Loading, Please Wait..."));
  setFixedSize(450, 220);
  setFont(QFont(QStringLiteral("Tahoma")));
  // A plain QWidget paints its style-sheet background only with this attribute set, so the
  // #SplashForm gradient and border need it.
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet(QStringLiteral(
      "#SplashForm { background: qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 #ffffff, "
      "stop:1 #dcefec); border: 1px solid #1f9e8f; }"));

  lbl_ProductName =
      ProgramInfoLabel(QStringLiteral("Marjola Restaurant Management System"), this, 12);
  Label2 = ProgramInfoLabel(QStringLiteral("Printing Server Module"), this, 11);
  Label1 = ProgramInfoLabel(QStringLiteral("Enterprise Edition"), this);
  lbl_Version = ProgramInfoLabel(QString(), this);
  lbl_LastUpdated = ProgramInfoLabel(QString(), this);
  Image1 = new QLabel(this);
  Image1->setFixedSize(80, 80);
  Image1->setPixmap(MarjolaEmblem(80));
  ProgressBar1 = new QProgressBar(this);
  ProgressBar1->setRange(0, 100);
  ProgressBar1->setTextVisible(false);
  ProgressBar1->setFixedHeight(14);

  auto* texts = new QVBoxLayout;
  texts->setSpacing(6);
  texts->addWidget(lbl_ProductName);
  texts->addWidget(Label2);
  texts->addWidget(Label1);
  texts->addSpacing(10);
  texts->addWidget(lbl_Version);
  texts->addWidget(lbl_LastUpdated);
  texts->addStretch();
  auto* top = new QHBoxLayout;
  top->addLayout(texts, 1);
  top->addWidget(Image1, 0, Qt::AlignTop | Qt::AlignRight);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(22, 20, 16, 12);
  layout->addLayout(top, 1);
  layout->addWidget(ProgressBar1);

  // Centres on the available area: with 1920×1040 at the origin (centre 960,520) and
  // rect().center() of 224,109, the window moves to 736,411. With no primary screen, it stays
  // where it was placed.
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());

  // Runs last because it fills labels created above.
  FormCreate(settings);
}

void TSplashForm::FormCreate(TSettingsStore& settings) {
  ApplyAppTheme(settings, this);
  lbl_LastUpdated->setText(LastUpdatedLine(ProgramFileTime()));
  lbl_Version->setText(VersionLine());
}

// Positions outside 0–100 leave the bar unchanged; repaint draws at once rather than waiting for
// the event loop, so the bar moves while startup work runs.
void TSplashForm::SetProgress(int position) {
  ProgressBar1->setValue(position);
  repaint();
}
