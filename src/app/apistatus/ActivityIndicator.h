#pragma once

#include <QTimer>
#include <QWidget>

// A small busy indicator: a ring of dots whose bright dot circles while it animates, and nothing
// at all while it stands still. User-interface thread only.
class TActivityIndicator : public QWidget {
  Q_OBJECT

 public:
  explicit TActivityIndicator(QWidget* parent = nullptr);

  bool Animate() const { return FTimer.isActive(); }
  void SetAnimate(bool AAnimate);

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QTimer FTimer;
  int FFrame = 0;
};
