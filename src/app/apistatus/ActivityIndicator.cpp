/*
 * Draws a busy spinner: a 90 ms timer advances the frame and repaints, and each paint places eight
 * dots on a circle, fading each by how many frames it lags the current one.
 */
#include "app/apistatus/ActivityIndicator.h"

#include <QPainter>
#include <cmath>
#include <numbers>

namespace {

constexpr int KDots = 8;
constexpr int KFrameMs = 90;

}  // namespace

TActivityIndicator::TActivityIndicator(QWidget* parent) : QWidget(parent) {
  FTimer.setInterval(KFrameMs);
  connect(&FTimer, &QTimer::timeout, this, [this] {
    FFrame = (FFrame + 1) % KDots;
    update();
  });
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void TActivityIndicator::SetAnimate(bool AAnimate) {
  if (AAnimate == Animate()) return;
  if (AAnimate) {
    FFrame = 0;
    FTimer.start();
  } else {
    FTimer.stop();
  }
  update();
}

QSize TActivityIndicator::sizeHint() const {
  return {24, 24};
}

void TActivityIndicator::paintEvent(QPaintEvent*) {
  // Stopped, it paints nothing but keeps its fixed 24×24 place in the layout.
  if (!Animate()) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  const qreal side = std::min(width(), height());
  const qreal dot = side / 7.0;
  const qreal radius = side / 2.0 - dot;
  const QPointF centre(width() / 2.0, height() / 2.0);
  QColor colour = palette().color(QPalette::Highlight);
  for (int i = 0; i < KDots; ++i) {
    // The dot of the current frame is opaque; the ones behind it fade out like a trail.
    const int age = (FFrame - i + KDots) % KDots;
    // Age 0 gives alpha 1.0 and age 7 gives 1 − 0.85 = 0.15, so the oldest dot stays faintly
    // visible.
    colour.setAlphaF(1.0 - 0.85 * age / (KDots - 1));
    painter.setBrush(colour);
    // Subtracting π/2 puts dot 0 at the top; as i grows the dots go clockwise, because screen y
    // grows downward.
    const qreal angle = 2.0 * std::numbers::pi * i / KDots - std::numbers::pi / 2.0;
    painter.drawEllipse(centre + QPointF(std::cos(angle), std::sin(angle)) * radius, dot / 2.0,
                        dot / 2.0);
  }
}
