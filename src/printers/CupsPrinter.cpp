#include "printers/CupsPrinter.h"

#include <cups/cups.h>
#include <cups/pwg.h>

#include <QDeadlineTimer>
#include <QStringList>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

#include "core/Errors.h"
#include "report/ReportInterfaces.h"

// How long a request to the print server may go without an answer, and the stop that ends the
// wait sooner. libcups asks its time-out callback every slice of silence whether to go on.
struct TCupsWait {
  std::stop_token Stop;
  int LimitMs = 0;
  int SilentMs = 0;
  bool TimedOut = false;
  bool Stopped = false;
  // Shared with the printer: until when (steady clock, ms) its print server is taken for silent.
  std::shared_ptr<std::atomic<qint64>> SilentUntilMs;
};

namespace {

struct THttpCloser {
  void operator()(http_t* http) const { httpClose(http); }
};
using THttpPtr = std::unique_ptr<http_t, THttpCloser>;

struct TIppDeleter {
  void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using TIppPtr = std::unique_ptr<ipp_t, TIppDeleter>;

// A queue as the CUPS server describes it.
struct TCupsQueue {
  QString Name;
  QString Description;
  QByteArray Uri;
  ipp_pstate_t State = IPP_PSTATE_IDLE;
  bool Accepting = true;
  QString StateMessage;
};

struct TJobStatus {
  ipp_jstate_t State = IPP_JSTATE_PENDING;
  QString Message;
  // The job waits because its queue was stopped (job-state-reasons "printer-stopped"): under
  // CUPS's default error policy, what a backend that failed leaves its job in.
  bool PrinterStopped = false;
};

enum class TCancelOutcome { Cancelled, CompletedMeanwhile, Failed };

[[noreturn]] void Fail(const QString& printerName, const QString& reason) {
  throw EPrinterError(QStringLiteral("Printer \"%1\" %2").arg(printerName, reason));
}

QString WithDetail(const QString& text, const QString& detail) {
  return detail.isEmpty() ? text : QStringLiteral("%1 (%2)").arg(text, detail);
}

constexpr int KCupsSliceMs = 250;
// How long the cancel of a job may wait for the print server once the service is stopping.
constexpr int KCancelOnStopMs = 500;

// The wait of the request this thread is making; libcups's own error text says nothing useful
// ("Success") about a request that the callback gave up.
thread_local TCupsWait* CurrentWait = nullptr;

// Makes `wait` the one the requests of this thread report against, from now until the scope ends.
class TCurrentWait {
 public:
  explicit TCurrentWait(TCupsWait* wait) : FPrevious(CurrentWait) {
    CurrentWait = wait;
    if (wait != nullptr) wait->SilentMs = 0;
  }
  ~TCurrentWait() { CurrentWait = FPrevious; }
  TCurrentWait(const TCurrentWait&) = delete;
  TCurrentWait& operator=(const TCurrentWait&) = delete;

 private:
  TCupsWait* FPrevious;
};

qint64 SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// After a request the print server did not answer, the tickets of the other stations fail at
// once instead of each waiting the whole time-out again, so a hung print server costs one
// time-out per cycle, not one per station. After one more time-out the server is asked again.
void NoteServerSilent(TCupsWait& wait) {
  if (wait.SilentUntilMs) *wait.SilentUntilMs = SteadyMs() + wait.LimitMs;
}

int KeepWaiting(http_t*, void* data) {
  auto* wait = static_cast<TCupsWait*>(data);
  if (wait->Stop.stop_requested()) {
    wait->Stopped = true;
    return 0;
  }
  wait->SilentMs += KCupsSliceMs;
  if (wait->SilentMs < wait->LimitMs) return 1;
  wait->TimedOut = true;
  NoteServerSilent(*wait);
  return 0;
}

QString LastCupsError() {
  if (CurrentWait != nullptr && CurrentWait->Stopped)
    return QStringLiteral("the service is stopping");
  if (CurrentWait != nullptr && CurrentWait->TimedOut) {
    return QStringLiteral("the print server did not answer within %1 s")
        .arg(CurrentWait->LimitMs / 1000.0);
  }
  return QString::fromUtf8(cupsLastErrorString());
}

bool LastRequestSucceeded() {
  return cupsLastError() <= IPP_STATUS_OK_EVENTS_COMPLETE;
}

QString TextValue(ipp_attribute_t* attribute) {
  return QString::fromUtf8(ippGetString(attribute, 0, nullptr));
}

// IPP wants the target URI right after the charset and language that ippNewRequest adds.
TIppPtr NewRequest(ipp_op_t operation, const char* printerUri) {
  TIppPtr request(ippNewRequest(operation));
  if (printerUri != nullptr) {
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printerUri);
  }
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  return request;
}

// cupsDoRequest takes the request and frees it.
TIppPtr DoRequest(http_t* http, TIppPtr request, const char* resource) {
  return TIppPtr(cupsDoRequest(http, request.release(), resource));
}

QByteArray ResourceOf(const QByteArray& uri) {
  char scheme[32], userPass[256], host[256], resource[1024];
  int port = 0;
  if (httpSeparateURI(HTTP_URI_CODING_MOST, uri.constData(), scheme, sizeof scheme, userPass,
                      sizeof userPass, host, sizeof host, &port, resource,
                      sizeof resource) < HTTP_URI_STATUS_OK) {
    return QByteArrayLiteral("/");
  }
  return QByteArray(resource);
}

THttpPtr Connect(const QString& printerName, TCupsWait& wait) {
  const char* server = cupsServer();
  if (wait.SilentUntilMs && SteadyMs() < *wait.SilentUntilMs) {
    Fail(printerName, QStringLiteral("cannot be reached: the print server %1 did not answer "
                                     "within %2 s a moment ago")
                          .arg(QString::fromUtf8(server), QString::number(wait.LimitMs / 1000.0)));
  }
  int cancel = 0;
  THttpPtr http;
  {
    const std::stop_callback onStop(wait.Stop, [&cancel] { cancel = 1; });
    http.reset(httpConnect2(server, ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                            wait.LimitMs, &cancel));
  }
  if (!http && wait.Stop.stop_requested()) {
    throw EPrintCancelled(
        QStringLiteral("Printer \"%1\" was not asked: the service is stopping").arg(printerName));
  }
  if (!http) {
    Fail(printerName, WithDetail(QStringLiteral("cannot be reached: the print server %1 does not "
                                                "answer")
                                     .arg(QString::fromUtf8(server)),
                                 LastCupsError()));
  }
  // A server that stops answering in the middle of a request must not hold the caller forever;
  // the callback tells libcups to give up once the time-out has passed or the stop is requested.
  httpSetTimeout(http.get(), KCupsSliceMs / 1000.0, KeepWaiting, &wait);
  return http;
}

std::vector<TCupsQueue> ListQueues(http_t* http, const QString& printerName) {
  static const char* const attributes[] = {"printer-name",          "printer-info",
                                           "printer-uri-supported", "printer-state",
                                           "printer-state-message", "printer-is-accepting-jobs"};
  TIppPtr request = NewRequest(IPP_OP_CUPS_GET_PRINTERS, nullptr);
  ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(attributes)), nullptr, attributes);
  TIppPtr response = DoRequest(http, std::move(request), "/");
  // A server without any queue answers "not found" to the whole request.
  if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return {};
  if (!response || !LastRequestSucceeded()) {
    Fail(printerName, WithDetail(QStringLiteral("cannot be looked up"), LastCupsError()));
  }

  std::vector<TCupsQueue> queues;
  // The queue whose attributes are being read; one without a name is never listed.
  TCupsQueue current;
  const auto finishQueue = [&] {
    if (!current.Name.isEmpty()) queues.push_back(std::move(current));
    current = TCupsQueue();
  };
  for (ipp_attribute_t* attribute = ippFirstAttribute(response.get()); attribute != nullptr;
       attribute = ippNextAttribute(response.get())) {
    if (ippGetGroupTag(attribute) != IPP_TAG_PRINTER) {
      finishQueue();
      continue;
    }
    const QByteArray name = ippGetName(attribute);
    if (name == "printer-name") {
      current.Name = TextValue(attribute);
    } else if (name == "printer-info") {
      current.Description = TextValue(attribute);
    } else if (name == "printer-uri-supported") {
      current.Uri = ippGetString(attribute, 0, nullptr);
    } else if (name == "printer-state") {
      current.State = static_cast<ipp_pstate_t>(ippGetInteger(attribute, 0));
    } else if (name == "printer-state-message") {
      current.StateMessage = TextValue(attribute);
    } else if (name == "printer-is-accepting-jobs") {
      current.Accepting = ippGetBoolean(attribute, 0) != 0;
    }
  }
  finishQueue();
  return queues;
}

const TCupsQueue* ChooseQueue(const std::vector<TCupsQueue>& queues, const QString& printerName) {
  for (const TCupsQueue& queue : queues) {
    if (queue.Name == printerName) return &queue;
  }
  std::vector<const TCupsQueue*> described;
  for (const TCupsQueue& queue : queues) {
    if (queue.Description == printerName) described.push_back(&queue);
  }
  if (described.empty()) Fail(printerName, QStringLiteral("not found"));
  if (described.size() > 1) {
    QStringList names;
    for (const TCupsQueue* queue : described) names << queue->Name;
    Fail(printerName, QStringLiteral("is ambiguous: the queues %1 share that description")
                          .arg(names.join(QStringLiteral(", "))));
  }
  return described.front();
}

// Queue names and descriptions are compared exactly. CUPS itself treats queue names without
// regard to case, so the job always goes to the chosen queue's own URI.
TCupsQueue FindQueue(http_t* http, const QString& printerName) {
  if (printerName.isEmpty()) Fail(printerName, QStringLiteral("not found"));
  const std::vector<TCupsQueue> queues = ListQueues(http, printerName);
  TCupsQueue queue = *ChooseQueue(queues, printerName);
  if (queue.Uri.isEmpty()) {
    char uri[1024];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(),
                     "/printers/%s", queue.Name.toUtf8().constData());
    queue.Uri = uri;
  }
  return queue;
}

int SubmitJob(http_t* http, const TCupsQueue& queue, const QByteArray& pdf, const QString& media,
              const QString& printerName) {
  TIppPtr request = NewRequest(IPP_OP_PRINT_JOB, queue.Uri.constData());
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr,
               "Kitchen ticket");
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
               CUPS_FORMAT_PDF);
  if (!media.isEmpty()) {
    ippAddString(request.get(), IPP_TAG_JOB, IPP_TAG_KEYWORD, "media", nullptr,
                 media.toUtf8().constData());
  }
  // One Print-Job request rather than Create-Job and Send-Document: CUPS creates the job only
  // once the whole document has arrived, so a failed upload leaves no half job behind. The
  // document goes chunked, as libcups sends documents itself.
  const QByteArray resource = ResourceOf(queue.Uri);
  http_status_t status =
      cupsSendRequest(http, request.get(), resource.constData(), CUPS_LENGTH_VARIABLE);
  if (status == HTTP_STATUS_CONTINUE) {
    status = cupsWriteRequestData(http, pdf.constData(), static_cast<size_t>(pdf.size()));
  }
  TIppPtr response;
  if (status == HTTP_STATUS_CONTINUE) response.reset(cupsGetResponse(http, resource.constData()));
  if (!response || !LastRequestSucceeded()) {
    Fail(printerName, WithDetail(QStringLiteral("refused the job"), LastCupsError()));
  }
  ipp_attribute_t* jobId = ippFindAttribute(response.get(), "job-id", IPP_TAG_INTEGER);
  if (jobId == nullptr) {
    Fail(printerName, QStringLiteral("accepted the job without telling its number"));
  }
  return ippGetInteger(jobId, 0);
}

std::optional<TJobStatus> QueryJob(http_t* http, const TCupsQueue& queue, int jobId) {
  static const char* const attributes[] = {"job-state", "job-state-reasons",
                                           "job-printer-state-message"};
  TIppPtr request = NewRequest(IPP_OP_GET_JOB_ATTRIBUTES, queue.Uri.constData());
  ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", jobId);
  ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(attributes)), nullptr, attributes);
  TIppPtr response = DoRequest(http, std::move(request), "/jobs/");
  if (!response || !LastRequestSucceeded()) return std::nullopt;
  ipp_attribute_t* state = ippFindAttribute(response.get(), "job-state", IPP_TAG_ENUM);
  if (state == nullptr) return std::nullopt;
  TJobStatus status;
  status.State = static_cast<ipp_jstate_t>(ippGetInteger(state, 0));
  if (ipp_attribute_t* message =
          ippFindAttribute(response.get(), "job-printer-state-message", IPP_TAG_TEXT)) {
    status.Message = TextValue(message);
  }
  ipp_attribute_t* reasons = ippFindAttribute(response.get(), "job-state-reasons", IPP_TAG_KEYWORD);
  for (int i = 0; reasons != nullptr && i < ippGetCount(reasons); ++i) {
    if (qstrcmp(ippGetString(reasons, i, nullptr), "printer-stopped") == 0)
      status.PrinterStopped = true;
  }
  return status;
}

// True when the queue's backend is still trying to reach the printer (its "connecting-to-device"
// reason, which CUPS's socket, IPP and LPD backends hold until they connect): a job it works on
// has sent nothing to the printer yet.
bool StillConnecting(http_t* http, const TCupsQueue& queue) {
  static const char* const attributes[] = {"printer-state-reasons"};
  TIppPtr request = NewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, queue.Uri.constData());
  ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(attributes)), nullptr, attributes);
  TIppPtr response = DoRequest(http, std::move(request), "/");
  if (!response || !LastRequestSucceeded()) return false;
  ipp_attribute_t* reasons =
      ippFindAttribute(response.get(), "printer-state-reasons", IPP_TAG_KEYWORD);
  for (int i = 0; reasons != nullptr && i < ippGetCount(reasons); ++i) {
    if (qstrcmp(ippGetString(reasons, i, nullptr), "connecting-to-device") == 0) return true;
  }
  return false;
}

TCancelOutcome CancelJob(http_t* http, const TCupsQueue& queue, int jobId, QString* error) {
  TIppPtr request = NewRequest(IPP_OP_CANCEL_JOB, queue.Uri.constData());
  ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", jobId);
  TIppPtr response = DoRequest(http, std::move(request), "/jobs/");
  if (LastRequestSucceeded()) return TCancelOutcome::Cancelled;
  *error = LastCupsError();
  // The job may have completed between the last look and the cancel; then the ticket printed.
  const std::optional<TJobStatus> status = QueryJob(http, queue, jobId);
  if (status && status->State == IPP_JSTATE_COMPLETED) return TCancelOutcome::CompletedMeanwhile;
  if (status && (status->State == IPP_JSTATE_CANCELED || status->State == IPP_JSTATE_ABORTED)) {
    return TCancelOutcome::Cancelled;
  }
  return TCancelOutcome::Failed;
}

}  // namespace

TCupsPrinter::TCupsPrinter(int jobTimeoutSeconds, const TStopSwitch* stop)
    : FJobTimeoutSeconds(jobTimeoutSeconds >= 1 ? jobTimeoutSeconds : DefaultJobTimeoutSeconds),
      FStop(stop) {}

QString TCupsPrinter::MediaName(double lengthMm) {
  // Beyond a kilometre the length is garbage, and the hundredths would not fit an int.
  if (!std::isfinite(lengthMm) || lengthMm <= 0.0 || lengthMm > 1.0e6) return {};
  const int length = std::max(1, static_cast<int>(std::lround(lengthMm * 100.0)));
  const int width = static_cast<int>(std::lround(TicketWidthMm * 100.0));
  char keyword[128];
  if (pwgFormatSizeName(keyword, sizeof keyword, "custom", nullptr, width, length, "mm") == 0) {
    return {};
  }
  return QString::fromUtf8(keyword);
}

namespace {

constexpr const char* KJobReference = "cups-job:";

// A job on a CUPS queue: its connection, queue and number. Waits by asking for the job's state
// every poll interval until it completed, failed, the time-out passed or the caller gave up.
class TCupsJob final : public ITicketJob {
 public:
  TCupsJob(std::unique_ptr<TCupsWait> wait, THttpPtr http, TCupsQueue queue, int jobId,
           QString printerName, int timeoutSeconds, std::chrono::milliseconds pollInterval)
      : FCupsWait(std::move(wait)),
        FHttp(std::move(http)),
        FQueue(std::move(queue)),
        FJobId(jobId),
        FPrinterName(std::move(printerName)),
        FTimeoutSeconds(timeoutSeconds),
        FPollInterval(pollInterval),
        FDeadline(std::chrono::seconds(timeoutSeconds)) {}

  void Wait(std::stop_token stop) override;
  QString Reference() const override {
    return QLatin1String(KJobReference) + QString::number(FJobId);
  }
  bool MayStillPrint() const override { return FMayStillPrint; }
  // CUPS's job states do not say whether the backend reached the printer.
  bool MayBeUnsent() const override { return true; }
  // The print server ended or stopped the job while its backend was sending it to the printer
  // (the backend failed in the middle: "Unable to write print data"): the printer has part of
  // it, and the job, aborted or cancelled, sends no more.
  bool TookPart() const override { return FTookPart; }

 private:
  // Cancels the job and raises the reason; returns only when the job completed after all.
  // `cutOff`: the print server stopped the job; if it was being sent, the printer has part of it.
  void CancelAndFail(const QString& reason, bool cutOff = false);
  // True when the job was being sent to the printer when last asked: the printer may have part
  // of the ticket, as opposed to a job waiting in the queue or for its printer to answer.
  bool WasSending();

  bool FMayStillPrint = false;
  bool FTookPart = false;
  // The job's state when it was last asked, until it completed.
  ipp_jstate_t FLastState = IPP_JSTATE_PENDING;
  // The job was seen being sent to the printer (processing, the backend connected).
  bool FSending = false;
  // Lives as long as the connection whose time-out callback reads it.
  std::unique_ptr<TCupsWait> FCupsWait;
  THttpPtr FHttp;
  TCupsQueue FQueue;
  int FJobId;
  QString FPrinterName;
  int FTimeoutSeconds;
  std::chrono::milliseconds FPollInterval;
  QDeadlineTimer FDeadline;
};

void TCupsJob::Wait(std::stop_token stop) {
  http_t* http = FHttp.get();
  FCupsWait->Stop = stop;
  const TCurrentWait current(FCupsWait.get());
  QString lastMessage;
  for (;;) {
    if (stop.stop_requested()) {
      QString cancelError;
      // The cancel itself must go out although the stop was asked, but a print server that does
      // not answer is not waited for: the job's note then stays for the next start to resolve.
      FCupsWait->Stop = {};
      FCupsWait->LimitMs = KCancelOnStopMs;
      FCupsWait->SilentMs = 0;
      FCupsWait->TimedOut = false;
      // Cancelled jobs never print later; one that completed meanwhile did print. One that was
      // printing when it was cancelled may have put part of the ticket on paper.
      const bool sending = WasSending();
      const TCancelOutcome outcome = CancelJob(http, FQueue, FJobId, &cancelError);
      if (outcome == TCancelOutcome::CompletedMeanwhile) return;
      FMayStillPrint = outcome == TCancelOutcome::Failed || sending;
      throw EPrintCancelled(QStringLiteral("Printer \"%1\" was not waited for: the service is "
                                           "stopping and the job was cancelled")
                                .arg(FPrinterName));
    }
    if (const std::optional<TJobStatus> status = QueryJob(http, FQueue, FJobId)) {
      if (!status->Message.isEmpty()) lastMessage = status->Message;
      // A job that ended after it was seen being sent to the printer may have left part of the
      // ticket on paper.
      if (status->State == IPP_JSTATE_PROCESSING && !FSending)
        FSending = !StillConnecting(http, FQueue);
      const bool wasPrinting = FSending;
      if (status->State != IPP_JSTATE_COMPLETED) FLastState = status->State;
      switch (status->State) {
        case IPP_JSTATE_COMPLETED:
          return;
        case IPP_JSTATE_CANCELED:
          FMayStillPrint = wasPrinting;
          Fail(FPrinterName, WithDetail(QStringLiteral("cancelled the job"), status->Message));
        case IPP_JSTATE_ABORTED:
          // Aborted by the print server, which sends no more of it: if it was being sent, the
          // printer has part of it.
          FTookPart = wasPrinting;
          Fail(FPrinterName, WithDetail(QStringLiteral("aborted the job"), status->Message));
        case IPP_JSTATE_HELD:
          // Nothing releases a held job by itself within the time-out.
          return CancelAndFail(WithDetail(QStringLiteral("holds the job"), status->Message));
        case IPP_JSTATE_STOPPED:
          return CancelAndFail(
              WithDetail(QStringLiteral("stopped while printing the job"), status->Message), true);
        case IPP_JSTATE_PENDING:
          // Sent back to wait because its queue stopped under it (its backend failed): it would
          // print from its start once the queue is enabled again, so it is cancelled now.
          if (status->PrinterStopped && wasPrinting) {
            return CancelAndFail(
                WithDetail(QStringLiteral("stopped while printing the job"), status->Message),
                true);
          }
          break;
        case IPP_JSTATE_PROCESSING:
          break;
      }
    } else {
      lastMessage = LastCupsError();
    }
    if (FDeadline.hasExpired()) break;
    QThread::msleep(static_cast<unsigned long>(
        std::min<qint64>(FPollInterval.count(), std::max<qint64>(1, FDeadline.remainingTime()))));
  }
  CancelAndFail(
      WithDetail(QStringLiteral("did not finish the job within %1 seconds").arg(FTimeoutSeconds),
                 lastMessage));
}

bool TCupsJob::WasSending() {
  return FSending || (FLastState == IPP_JSTATE_PROCESSING && !StillConnecting(FHttp.get(), FQueue));
}

void TCupsJob::CancelAndFail(const QString& reason, bool cutOff) {
  QString cancelError;
  const bool sending = WasSending();
  switch (CancelJob(FHttp.get(), FQueue, FJobId, &cancelError)) {
    case TCancelOutcome::CompletedMeanwhile:
      return;
    case TCancelOutcome::Cancelled:
      // Cancelled while its backend was still at it, the job may have put all of it on paper;
      // stopped by the print server, its backend had given up part-way.
      FTookPart = cutOff && sending;
      FMayStillPrint = sending && !FTookPart;
      Fail(FPrinterName, reason);
    case TCancelOutcome::Failed:
      FMayStillPrint = true;
      Fail(FPrinterName,
           reason + WithDetail(QStringLiteral("; the job could not be cancelled"), cancelError));
  }
}

}  // namespace

std::unique_ptr<ITicketJob> TCupsPrinter::Submit(const IReport& preparedReport,
                                                 const QString& printerName) {
  const QByteArray pdf = preparedReport.ExportPdf();
  if (pdf.isEmpty()) Fail(printerName, QStringLiteral("cannot print an empty ticket"));
  const QString media = MediaName(preparedReport.PreparedPageSizeMm().height());

  auto wait = NewWait();
  const TCurrentWait current(wait.get());
  THttpPtr http = Connect(printerName, *wait);
  TCupsQueue queue = FindQueue(http.get(), printerName);
  // A paused or rejecting queue would only keep the job until the time-out and then cancel it;
  // saying so at once keeps the cycle short and leaves nothing in the queue.
  if (queue.State == IPP_PSTATE_STOPPED) {
    Fail(printerName, WithDetail(QStringLiteral("is stopped"), queue.StateMessage));
  }
  if (!queue.Accepting) {
    Fail(printerName, WithDetail(QStringLiteral("is not accepting jobs"), queue.StateMessage));
  }
  const int jobId = SubmitJob(http.get(), queue, pdf, media, printerName);
  return std::make_unique<TCupsJob>(std::move(wait), std::move(http), std::move(queue), jobId,
                                    printerName, FJobTimeoutSeconds, FPollInterval);
}

std::unique_ptr<ITicketJob> TCupsPrinter::Resume(const QString& printerName,
                                                 const QString& reference) {
  if (!reference.startsWith(QLatin1String(KJobReference))) return nullptr;
  bool isNumber = false;
  const int jobId = reference.mid(int(qstrlen(KJobReference))).toInt(&isNumber);
  if (!isNumber || jobId <= 0) return nullptr;
  auto wait = NewWait();
  const TCurrentWait current(wait.get());
  THttpPtr http = Connect(printerName, *wait);
  TCupsQueue queue = FindQueue(http.get(), printerName);
  if (!QueryJob(http.get(), queue, jobId)) {
    // Only a job the server says it does not have is unknown; any other failure may pass.
    if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return nullptr;
    Fail(printerName, WithDetail(QStringLiteral("cannot tell what became of job %1").arg(jobId),
                                 LastCupsError()));
  }
  return std::make_unique<TCupsJob>(std::move(wait), std::move(http), std::move(queue), jobId,
                                    printerName, FJobTimeoutSeconds, FPollInterval);
}

std::unique_ptr<TCupsWait> TCupsPrinter::NewWait() const {
  auto wait = std::make_unique<TCupsWait>();
  wait->LimitMs = FJobTimeoutSeconds * 1000;
  wait->SilentUntilMs = FSilentUntilMs;
  if (FStop != nullptr) wait->Stop = FStop->Token();
  return wait;
}
