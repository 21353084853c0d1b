#pragma once

#include <QDateTime>
#include <QList>
#include <QString>

class IReport;

// One void ticket's heading data.
struct TVoidContext {
  qint64 Customer_ID = 0;
  qint64 Restaurant_ID = 0;
  qint64 Outlet_ID = 0;
  qint64 Master_ID = 0;
  qint32 Master_Seq = 0;
  QDateTime WorkingDate;
  QDateTime VoidDateTime;
  QString RestaurantHeader;
  QString AuthorizedBy;
  QString Reason;
};

// One voided item.
struct TVoidItem {
  qint64 AKV_ID = 0;
  qint64 Detail_ID = 0;
  qint64 Item_ID = 0;
  QString NamePL;
  QString NameSL;
  QString FullDisplayedName;
  QString Remarks;
  qint64 Price = 0;  // fixed point, four decimals
  bool IsPrinted = false;
  bool IsServed = false;
  bool WithRemarks = false;
};

// Fills the named objects of the void template. Raises EInvalidOperation when the template lacks
// an object it needs; objects filled before that keep their new texts.
namespace VoidHelper {

void FillVoidTemplate(IReport& report, const TVoidContext& context, const QList<TVoidItem>& items,
                      bool IsAll);
QString BuildVoidItemsText(const QList<TVoidItem>& items);
// Replaces the text of the named text object; raises when the name denotes no text object.
void SetTemplateMemo(IReport& report, const QString& name, const QString& text);

// The label printed above an item's remarks, in English and Arabic.
extern const QString KRemarksLabel;

}  // namespace VoidHelper
