/*
 * Lists the queues of the CUPS server that libcups is set to reach, and picks the queue a
 * station's name selects. ListCupsQueues sends one CUPS-Get-Printers request for five attributes
 * per printer and walks the response's flat attribute list. Each attribute outside the printer
 * group closes the queue being read, and the end of the list closes the last one. ChooseCupsQueue
 * then searches that list, and Describe turns one entry's state into text for the operator.
 */
#include "printers/CupsQueues.h"

#include <cups/cups.h>

#include <iterator>
#include <memory>

namespace {

// Bounds both the connection and each wait for an answer, in milliseconds.
constexpr int KTimeoutMs = 5000;

struct THttpCloser {
  void operator()(http_t* http) const { httpClose(http); }
};
struct TIppDeleter {
  void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};

QString TextValue(ipp_attribute_t* attribute) {
  return QString::fromUtf8(ippGetString(attribute, 0, nullptr));
}

}  // namespace

QString TCupsQueueInfo::Describe() const {
  // Any state other than stopped or processing, unknown values included, reads as idle.
  QString text = State == IPP_PSTATE_STOPPED      ? QStringLiteral("stopped")
                 : State == IPP_PSTATE_PROCESSING ? QStringLiteral("printing")
                                                  : QStringLiteral("idle");
  if (!Accepting) text += QStringLiteral(", not accepting jobs");
  if (!StateMessage.isEmpty()) text += QStringLiteral(" (%1)").arg(StateMessage);
  return text;
}

bool ListCupsQueues(QList<TCupsQueueInfo>& queues, QString& error) {
  queues.clear();
  error.clear();
  const char* server = cupsServer();
  std::unique_ptr<http_t, THttpCloser> http(httpConnect2(server, ippPort(), nullptr, AF_UNSPEC,
                                                         cupsEncryption(), 1, KTimeoutMs, nullptr));
  if (!http) {
    error = QStringLiteral("the print server %1 does not answer").arg(QString::fromUtf8(server));
    return false;
  }
  // The time-out callback returns 0, so a server that stays silent for 5 seconds ends the request
  // instead of being waited on again.
  httpSetTimeout(
      http.get(), KTimeoutMs / 1000.0, [](http_t*, void*) { return 0; }, nullptr);

  static const char* const attributes[] = {"printer-name", "printer-info", "printer-state",
                                           "printer-state-message", "printer-is-accepting-jobs"};
  ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(attributes)), nullptr, attributes);
  // cupsDoRequest takes the request and frees it.
  std::unique_ptr<ipp_t, TIppDeleter> response(cupsDoRequest(http.get(), request, "/"));
  // A server without any queue answers "not found" to the whole request.
  if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return true;
  // Codes above the last successful status are errors; a missing response also fails.
  if (!response || cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE) {
    error = QStringLiteral("the print server's queues cannot be listed (%1)")
                .arg(QString::fromUtf8(cupsLastErrorString()));
    return false;
  }
  // The queue whose attributes are being read; one without a name is never listed.
  TCupsQueueInfo current;
  // Resets current after appending, so one queue's fields never carry into the next.
  const auto finish = [&] {
    if (!current.Name.isEmpty()) queues.append(std::move(current));
    current = TCupsQueueInfo();
  };
  for (ipp_attribute_t* attribute = ippFirstAttribute(response.get()); attribute != nullptr;
       attribute = ippNextAttribute(response.get())) {
    // Operation attributes and the separators between printers land here; finish on an empty
    // current appends nothing.
    if (ippGetGroupTag(attribute) != IPP_TAG_PRINTER) {
      finish();
      continue;
    }
    const QByteArray name = ippGetName(attribute);
    if (name == "printer-name") {
      current.Name = TextValue(attribute);
    } else if (name == "printer-info") {
      current.Description = TextValue(attribute);
    } else if (name == "printer-state") {
      current.State = ippGetInteger(attribute, 0);
    } else if (name == "printer-state-message") {
      current.StateMessage = TextValue(attribute);
    } else if (name == "printer-is-accepting-jobs") {
      current.Accepting = ippGetBoolean(attribute, 0) != 0;
    }
  }
  finish();
  return true;
}

// The pointer points into `queues` and stays valid only while that list is unchanged. With
// descriptions "Kitchen" on two queues and no queue named "Kitchen", the name "Kitchen" gives
// null.
const TCupsQueueInfo* ChooseCupsQueue(const QList<TCupsQueueInfo>& queues, const QString& name) {
  for (const TCupsQueueInfo& queue : queues) {
    if (queue.Name == name) return &queue;
  }
  const TCupsQueueInfo* described = nullptr;
  for (const TCupsQueueInfo& queue : queues) {
    if (queue.Description != name) continue;
    // A second description match makes the choice ambiguous.
    if (described) return nullptr;
    described = &queue;
  }
  return described;
}
