#pragma once

#include <QWidget>

class QLabel;
class QProgressBar;
class TSettingsStore;

// The borderless window shown while the program builds its main window and data module. Creating
// it applies the stored visual style (ApplyAppTheme) and fills the version and last-updated lines;
// the start-up moves its progress bar to 40, 60 and 100. User-interface thread only.
class TSplashForm : public QWidget {
  Q_OBJECT

 public:
  explicit TSplashForm(TSettingsStore& settings, QWidget* parent = nullptr);

  // Sets the bar and repaints at once, as the start-up does not return to the event loop between.
  void SetProgress(int position);

  QLabel* lbl_ProductName;
  QLabel* Label2;
  QLabel* Label1;
  QLabel* lbl_Version;
  QLabel* lbl_LastUpdated;
  QLabel* Image1;
  QProgressBar* ProgressBar1;

 private:
  void FormCreate(TSettingsStore& settings);
};
