/*
 * Sends every message box and modal window through one process-wide answering state, so each is
 * either shown for real or answered from queues. Run either executes the box after turning CR LF
 * into LF, or records a TShown and returns the next queued answer or the escape answer.
 * OrderedButtons fixes one button order, which both CreateMessageDlg's caption renaming and the
 * recorded captions follow. SetAnswering resets both queues but keeps the recorded boxes until
 * ClearShown; ExecModal defers to a hook whenever one is set.
 */
#include "app/gui/MessageDialogs.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QDialog>
#include <QPushButton>

namespace {

// Queue and Checks are consumed front first, one entry per box, and Checks only by boxes that have
// a check box; Shown grows until ClearShown; ModalHook replaces dialog.exec in ExecModal.
struct TAnswering {
  bool On = false;
  QList<QMessageBox::StandardButton> Queue;
  QList<bool> Checks;
  QList<TMessageBox::TShown> Shown;
  std::function<int(QDialog&)> ModalHook;
};

// A function-local static, created on first use, so every caller in the process shares the same
// state.
TAnswering& State() {
  static TAnswering state;
  return state;
}

// The order in which a standard message dialog holds its buttons, whatever order the platform
// draws them in. Renaming by position follows this order.
constexpr QMessageBox::StandardButton KButtonOrder[] = {
    QMessageBox::Yes,     QMessageBox::No,       QMessageBox::Ok,
    QMessageBox::Cancel,  QMessageBox::Abort,    QMessageBox::Retry,
    QMessageBox::Ignore,  QMessageBox::YesToAll, QMessageBox::NoToAll,
    QMessageBox::Help,    QMessageBox::Close,    QMessageBox::Save,
    QMessageBox::Discard, QMessageBox::Apply,    QMessageBox::Reset,
    QMessageBox::Open,    QMessageBox::SaveAll,  QMessageBox::RestoreDefaults};

// Standard buttons come first in KButtonOrder's order, then any other buttons in the box's own
// order, each only once; a box with Ok and Yes gives Yes, Ok.
QList<QAbstractButton*> OrderedButtons(const QMessageBox& box) {
  QList<QAbstractButton*> ordered;
  for (QMessageBox::StandardButton which : KButtonOrder) {
    if (QAbstractButton* b = box.button(which)) ordered << b;
  }
  for (QAbstractButton* b : box.buttons()) {
    if (!ordered.contains(b)) ordered << b;
  }
  return ordered;
}

// No, Cancel, Close and Ok are tried in turn; failing those, the first ordered button answers, so
// a Yes and Abort box answers Yes, and a box without buttons answers NoButton.
QMessageBox::StandardButton EscapeAnswer(const QMessageBox& box) {
  for (QMessageBox::StandardButton which :
       {QMessageBox::No, QMessageBox::Cancel, QMessageBox::Close, QMessageBox::Ok}) {
    if (box.button(which)) return which;
  }
  const QList<QAbstractButton*> buttons = OrderedButtons(box);
  return buttons.isEmpty() ? QMessageBox::NoButton : box.standardButton(buttons.first());
}

// Custom, and any value not listed, gives no icon.
QMessageBox::Icon IconOf(TMsgDlgType type) {
  switch (type) {
    case TMsgDlgType::Warning:
      return QMessageBox::Warning;
    case TMsgDlgType::Error:
      return QMessageBox::Critical;
    case TMsgDlgType::Information:
      return QMessageBox::Information;
    case TMsgDlgType::Confirmation:
      return QMessageBox::Question;
    case TMsgDlgType::Custom:
      break;
  }
  return QMessageBox::NoIcon;
}

const QString KProgramTitle = QStringLiteral("Printing Server");

}  // namespace

// Switching either way empties both queues; the recorded boxes stay.
void TMessageBox::SetAnswering(bool answering) {
  State().On = answering;
  State().Queue.clear();
  State().Checks.clear();
}

void TMessageBox::SetNextCheck(bool checked) {
  State().Checks << checked;
}

bool TMessageBox::Answering() {
  return State().On;
}

void TMessageBox::SetNextAnswer(QMessageBox::StandardButton answer) {
  State().Queue << answer;
}

const QList<TMessageBox::TShown>& TMessageBox::Shown() {
  return State().Shown;
}

void TMessageBox::ClearShown() {
  State().Shown.clear();
}

QMessageBox::StandardButton TMessageBox::Run(QMessageBox& box) {
  TAnswering& state = State();
  if (!state.On) {
    // The program's texts break lines with CR LF; a label would draw the CR.
    QString text = box.text();
    box.setText(text.replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
    box.exec();
    // A clicked button that is not a standard one yields NoButton.
    return box.standardButton(box.clickedButton());
  }
  TShown shown;
  shown.Title = box.windowTitle();
  shown.Text = box.text();
  shown.Icon = box.icon();
  for (QAbstractButton* b : OrderedButtons(box)) shown.ButtonCaptions << b->text();
  if (QPushButton* button = box.defaultButton()) shown.Default = box.standardButton(button);
  // One queued answer is taken per box, whichever box comes next, so a test queues them in the
  // order the boxes will appear.
  shown.Answer = state.Queue.isEmpty() ? EscapeAnswer(box) : state.Queue.takeFirst();
  if (QCheckBox* check = box.checkBox()) {
    // Left unchecked unless a queued value is waiting and it is true.
    check->setChecked(!state.Checks.isEmpty() && state.Checks.takeFirst());
    shown.CheckBoxText = check->text();
    shown.Checked = check->isChecked();
  }
  state.Shown << shown;
  return shown.Answer;
}

void TMessageBox::ShowMessage(QWidget* parent, const QString& text) {
  QMessageBox box(QMessageBox::Information, KProgramTitle, text, QMessageBox::Ok, parent);
  Run(box);
}

void TMessageBox::ShowError(QWidget* parent, const QString& text) {
  QMessageBox box(QMessageBox::Critical, KProgramTitle, text, QMessageBox::Ok, parent);
  Run(box);
}

std::unique_ptr<QMessageBox> CreateMessageDlg(QWidget* parent, const QString& Msg,
                                              TMsgDlgType DlgTypt,
                                              QMessageBox::StandardButtons button,
                                              const QStringList& Caption,
                                              const QString& dlgcaption) {
  // Created without buttons so that they are added below in KButtonOrder's order.
  auto box = std::make_unique<QMessageBox>(IconOf(DlgTypt), dlgcaption, Msg, QMessageBox::NoButton,
                                           parent);
  for (QMessageBox::StandardButton which : KButtonOrder) {
    if (button.testFlag(which)) box->addButton(which);
  }
  const QList<QAbstractButton*> buttons = OrderedButtons(*box);
  // Captions pair with the ordered buttons by position until either list ends: Yes and No with the
  // captions {"Upgrade"} give "Upgrade" and the standard "No".
  for (qsizetype i = 0; i < buttons.size() && i < Caption.size(); ++i) {
    buttons[i]->setText(Caption[i]);
  }
  return box;
}

QMessageBox::StandardButton MyMessageDlg(QWidget* parent, const QString& Msg, TMsgDlgType DlgTypt,
                                         QMessageBox::StandardButtons button,
                                         const QStringList& Caption, const QString& dlgcaption) {
  const std::unique_ptr<QMessageBox> box =
      CreateMessageDlg(parent, Msg, DlgTypt, button, Caption, dlgcaption);
  return TMessageBox::Run(*box);
}

// With a hook installed the dialog is not executed here; the hook's return value is the result.
int ExecModal(QDialog& dialog) {
  if (State().ModalHook) return State().ModalHook(dialog);
  return dialog.exec();
}

// Passing an empty function removes the hook, since ExecModal tests it before calling it.
void SetModalHook(std::function<int(QDialog&)> hook) {
  State().ModalHook = std::move(hook);
}
