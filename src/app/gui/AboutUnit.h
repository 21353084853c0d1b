#pragma once

#include <QDialog>

class QLabel;
class QPlainTextEdit;
class QPushButton;

// Help > About: what program this is, its version and when its executable was last written. The
// two lines are recomputed every time the window becomes active. Created for one modal showing.
// User-interface thread only.
class TAboutForm : public QDialog {
  Q_OBJECT

 public:
  explicit TAboutForm(QWidget* owner = nullptr);

  QLabel* Image1;
  QPushButton* btn_Close;
  QLabel* lbl_ProductName;
  QLabel* Label2;
  QLabel* Label1;
  QLabel* lbl_Version;
  QLabel* lbl_LastUpdated;
  QPlainTextEdit* Memo1;

 protected:
  bool event(QEvent* event) override;

 private:
  void FormActivate();
};
