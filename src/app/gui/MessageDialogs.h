#pragma once

#include <QList>
#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

class QDialog;
class QWidget;

// The kinds of message dialog the program shows; the kind selects the icon.
enum class TMsgDlgType { Warning, Error, Information, Confirmation, Custom };

// Every message box and modal window of the desktop program goes through here, so that tests can
// answer them in advance instead of blocking on a modal loop.
//
// Normally a box is shown modally and its answer returned. A test switches answering on: from
// then on no box is shown; each takes the next queued answer, or its escape button (No, Cancel or
// OK) when none is queued, and is recorded with its title, text, icon and button captions.
// User-interface thread only.
class TMessageBox {
 public:
  struct TShown {
    QString Title;
    QString Text;
    QMessageBox::Icon Icon = QMessageBox::NoIcon;
    // The buttons' captions in the order the dialog holds them.
    QStringList ButtonCaptions;
    QMessageBox::StandardButton Answer = QMessageBox::NoButton;
    // The button Enter presses, when the box names one.
    QMessageBox::StandardButton Default = QMessageBox::NoButton;
    // The box's check box ("Don't ask again"), when it has one, and how it was left.
    QString CheckBoxText;
    bool Checked = false;
  };

  // Test seam: answer boxes without showing them (see above).
  static void SetAnswering(bool answering);
  static bool Answering();
  static void SetNextAnswer(QMessageBox::StandardButton answer);
  // How the check box of the next box that has one is left (unchecked when none is queued).
  static void SetNextCheck(bool checked);
  static const QList<TShown>& Shown();
  static void ClearShown();

  // Shows the box modally (or answers it, see above) and returns the pressed standard button.
  static QMessageBox::StandardButton Run(QMessageBox& box);

  // A box with an OK button, the program's title and the information icon.
  static void ShowMessage(QWidget* parent, const QString& text);
  // A box for an error the program could not handle in place.
  static void ShowError(QWidget* parent, const QString& text);
};

// The platform's standard message dialog for `Msg`, `DlgTypt` and `button`, titled `dlgcaption`,
// with its buttons renamed, in the order the dialog holds them, by the captions of `Caption`
// while captions remain; further buttons keep their standard captions.
std::unique_ptr<QMessageBox> CreateMessageDlg(QWidget* parent, const QString& Msg,
                                              TMsgDlgType DlgTypt,
                                              QMessageBox::StandardButtons button,
                                              const QStringList& Caption,
                                              const QString& dlgcaption);

// Shows that dialog modally and returns the standard button pressed, whatever its caption.
QMessageBox::StandardButton MyMessageDlg(QWidget* parent, const QString& Msg, TMsgDlgType DlgTypt,
                                         QMessageBox::StandardButtons button,
                                         const QStringList& Caption, const QString& dlgcaption);

// Runs a window modally and returns its result. Tests may install a hook that runs instead (it
// may inspect the window, drive it, or exec it itself under its own control).
int ExecModal(QDialog& dialog);
void SetModalHook(std::function<int(QDialog&)> hook);
