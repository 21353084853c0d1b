/*
 * Fills the void report: each named text object gets its text through SetTemplateMemo, the voided
 * items are joined into one block, and one of two title objects is shown. A missing or non-text
 * object raises EInvalidOperation, after the objects before it have been set.
 */
#include "engine/VoidHelper.h"

#include "core/Errors.h"
#include "core/Text.h"
#include "report/ReportInterfaces.h"

namespace VoidHelper {

namespace {

const QString KCrLf = QStringLiteral("\r\n");

}  // namespace

// "Remarks | " and the Arabic word for remarks (meem, lam, alef, hah, zah, alef, teh), then ":".
const QString KRemarksLabel = QStringLiteral("Remarks | ") +
                              QString::fromUtf16(u"\u0645\u0644\u0627\u062D\u0638\u0627\u062A") +
                              QStringLiteral(":");

void SetTemplateMemo(IReport& report, const QString& name, const QString& text) {
  // Both checks run first, so only a text object ever gets SetObjectText.
  if (!report.HasObject(name) || !report.IsTextObject(name)) {
    throw EInvalidOperation(QStringLiteral("Void report is missing %1.").arg(name));
  }
  report.SetObjectText(name, text);
}

QString BuildVoidItemsText(const QList<TVoidItem>& items) {
  QString text;
  for (const TVoidItem& item : items) {
    // The separator goes between items only. Two items "A" and "B" without remarks give "1 x A",
    // CR LF twice, 24 dashes, CR LF, then "1 x B".
    if (!text.isEmpty()) text += KCrLf + KCrLf + QString(24, QLatin1Char('-')) + KCrLf;
    text += QStringLiteral("1 x ") + item.FullDisplayedName;
    // The blank test uses the trimmed remarks, but the remarks are printed as stored.
    if (!TrimControl(item.Remarks).isEmpty()) text += KCrLf + KRemarksLabel + KCrLf + item.Remarks;
  }
  return text;
}

void FillVoidTemplate(IReport& report, const TVoidContext& context, const QList<TVoidItem>& items,
                      bool IsAll) {
  SetTemplateMemo(report, QStringLiteral("Mem_RestaurantHeader"), context.RestaurantHeader);
  SetTemplateMemo(report, QStringLiteral("Mem_OrderSequence"), QString::number(context.Master_Seq));
  SetTemplateMemo(report, QStringLiteral("Mem_OrderReference"), QString::number(context.Master_ID));
  SetTemplateMemo(report, QStringLiteral("Mem_AffectedCount"), QString::number(items.size()));
  SetTemplateMemo(report, QStringLiteral("Mem_Items"), BuildVoidItemsText(items));
  SetTemplateMemo(report, QStringLiteral("Mem_Reason"), context.Reason);
  SetTemplateMemo(report, QStringLiteral("Mem_AuthorizedBy"), context.AuthorizedBy);
  SetTemplateMemo(report, QStringLiteral("Mem_VoidDateTime"),
                  context.VoidDateTime.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
  const QString single = QStringLiteral("Title_Single");
  const QString all = QStringLiteral("Title_All");
  // These headings are checked only after every memo above has been filled.
  if (!report.HasObject(single) || !report.HasObject(all)) {
    throw EInvalidOperation(
        QStringLiteral("The Mix void template is missing its action headings."));
  }
  // Exactly one of the two headings is visible: Title_All for a whole-order void, Title_Single
  // otherwise.
  report.SetObjectVisible(single, !IsAll);
  report.SetObjectVisible(all, IsAll);
}

}  // namespace VoidHelper
