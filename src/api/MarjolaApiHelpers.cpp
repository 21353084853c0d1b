/*
 * Turns the cloud API's HTTP results into operator texts and parsed values, and wraps three
 * asynchronous requests on TApiHttp::Shared(). ExtractErrorText picks the most readable message
 * from an error body and says whether it fell back to the raw body. DescribeHttpFailure combines
 * that choice with the status code. Each asynchronous call interprets the result inside the
 * request's completion callback, copies the outcome into a job and hands it to QueueOnUi, so the
 * caller's callback sees only finished values.
 */
#include "api/MarjolaApiHelpers.h"

#include "api/UiQueue.h"
#include "core/Text.h"

namespace {

// Only A to Z are lowered and every other character is kept as it is, so the phrase checks below
// do not depend on locale case rules.
QString AsciiLower(const QString& text) {
  QString lower = text;
  for (QChar& c : lower)
    if (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) c = QChar(c.unicode() + ('a' - 'A'));
  return lower;
}

// An error message taken from a body, and whether it is the raw body itself (no JSON error object).
struct TErrorText {
  QString Text;
  bool Raw = false;
};

// The order of preference is errors (with title as the heading, else "Validation Error:"), then
// detail, then title, then message, then the body itself marked Raw. Example:
// {"title":"Bad","errors":{"name":["x","y"]}} gives "Bad\r\n\r\nname: x, y\r\n".
TErrorText ExtractErrorText(const QString& body) {
  // A blank body gives empty Text with Raw false, which DescribeHttpFailure treats as not usable.
  if (TrimControl(body).isEmpty()) return {};
  std::optional<TJsonValue> parsed;
  if (!TryParseJsonObject(body, parsed)) return {body, true};
  const TJsonValue* obj = &*parsed;
  const QString detail = GetJsonString(obj, QStringLiteral("detail"), QString());
  const QString title = GetJsonString(obj, QStringLiteral("title"), QString());
  const QString errors =
      TMarjolaApi::FlattenJsonErrors(FindJsonValue(obj, QStringLiteral("errors")));
  if (!errors.isEmpty()) {
    if (!title.isEmpty()) return {title + QStringLiteral("\r\n\r\n") + errors, false};
    return {QStringLiteral("Validation Error:\r\n") + errors, false};
  }
  if (!detail.isEmpty()) return {detail, false};
  if (!title.isEmpty()) return {title, false};
  const QString message = GetJsonString(obj, QStringLiteral("message"), QString());
  // A JSON object without any of these members counts as raw, so it goes through the same length
  // and markup check as text that is not JSON.
  if (message.isEmpty()) return {body, true};
  return {message, false};
}

// A raw body is fit for a message box only when it is short and not markup, such as the HTML
// error page of a proxy or web server.
bool RawBodyShowable(const QString& body) {
  return body.size() < 500 && !body.startsWith(QLatin1Char('<'));
}

}  // namespace

// For an object, array members are joined with ", " and other members use their text value, and a
// member whose text is empty (an object, an empty array) is dropped. For a top-level array, each
// element gives one line, even an empty one. Any other kind gives empty text.
QString TMarjolaApi::FlattenJsonErrors(const TJsonValue* Value) {
  if (Value == nullptr) return QString();
  QStringList lines;
  if (Value->is_object()) {
    for (auto it = Value->begin(); it != Value->end(); ++it) {
      QString text;
      if (it.value().is_array()) {
        for (const TJsonValue& element : it.value()) {
          if (!text.isEmpty()) text += QStringLiteral(", ");
          text += JsonTextValue(element);
        }
      } else {
        text = JsonTextValue(it.value());
      }
      if (!text.isEmpty()) lines << QString::fromStdString(it.key()) + QStringLiteral(": ") + text;
    }
  } else if (Value->is_array()) {
    for (const TJsonValue& element : *Value) lines << JsonTextValue(element);
  }
  QString result;
  for (const QString& line : lines) result += line + QStringLiteral("\r\n");
  return result;
}

QString TMarjolaApi::ExtractApiErrorMessage(const QString& Body) {
  return ExtractErrorText(Body).Text;
}

QString TMarjolaApi::DescribeHttpFailure(const THttpResult& Http,
                                         const QString& DefaultErrorDescription) {
  // With no status code, only the body text is examined: certain substrings pick a fixed sentence,
  // otherwise the trimmed text is shown, or the default when it is blank.
  if (Http.StatusCode == 0) {
    const QString text = TrimControl(Http.Body);
    const QString lower = AsciiLower(text);
    if (text.contains(QLatin1String("12007")) || lower.contains(QLatin1String("resolve")))
      return QStringLiteral("No Internet Connection. Please check your network.");
    if (lower.contains(QLatin1String("time")) && lower.contains(QLatin1String("out")))
      return QStringLiteral("Connection Timed Out. Server is not responding.");
    return text.isEmpty() ? DefaultErrorDescription : text;
  }
  // Success is whatever Ok() accepts, and it is tested only after the zero-status case.
  if (Http.Ok()) return QString();

  const TErrorText error = ExtractErrorText(Http.Body);
  // Example: a 502 with an HTML page is raw and starts with "<", giving "Server Internal Error
  // (502). Please contact support."; a 404 whose body is "Not found" is shown as "Not found"; a
  // 400 problem object shows its title or detail.
  const bool usable = !error.Text.isEmpty() && (!error.Raw || RawBodyShowable(Http.Body));
  // Only raw text is trimmed, so extracted messages keep their "\r\n" line breaks.
  const QString shown = error.Raw ? TrimControl(error.Text) : error.Text;
  if (Http.StatusCode >= 500 && Http.StatusCode <= 599) {
    if (usable) return QStringLiteral("Server Error: ") + shown;
    return QStringLiteral("Server Internal Error (%1). Please contact support.")
        .arg(Http.StatusCode);
  }
  if (usable) return shown;
  return QStringLiteral("%1 (HTTP %2)")
      .arg(DefaultErrorDescription, QString::number(Http.StatusCode));
}

bool TMarjolaApi::TryParseCodeDescription(const QString& Body, QString& Code,
                                          QString& Description) {
  // The failure values are set first, so both outputs are defined when the body is not a JSON
  // object.
  Code = QStringLiteral("Error");
  Description = QStringLiteral("Invalid JSON response");
  std::optional<TJsonValue> obj;
  if (!TryParseJsonObject(Body, obj)) return false;
  Code = GetJsonString(&*obj, QStringLiteral("Code"), QStringLiteral("Error"));
  Description = GetJsonString(&*obj, QStringLiteral("Description"),
                              QStringLiteral("No description returned"));
  return true;
}

void TMarjolaApi::QueueOnUi(std::function<void()> UiProc) {
  ::QueueOnUi(std::move(UiProc));
}

void TMarjolaApi::GetCodeDescriptionAsync(const QString& RelativePath,
                                          const TNameValueList& QueryParams,
                                          const QString& DefaultErrorDescription,
                                          TCodeDescriptionProc OnCompletedOnUi) {
  TApiHttp::Shared().GetAsync(
      RelativePath, QueryParams,
      [DefaultErrorDescription, done = std::move(OnCompletedOnUi)](const THttpResult& http) {
        QString code;
        QString description;
        const QString err = DescribeHttpFailure(http, DefaultErrorDescription);
        if (!err.isEmpty()) {
          code = QStringLiteral("Error");
          description = err;
        } else {
          // The return value is ignored on purpose: on a body that is not a JSON object, the
          // defaults already set give "Error" and "Invalid JSON response".
          TryParseCodeDescription(http.Body, code, description);
        }
        // The job captures copies of the texts and of the HTTP result, so it does not depend on
        // the request callback's lifetime.
        QueueOnUi([done, code, description, http] {
          if (done) done(code, description, http);
        });
      });
}

void TMarjolaApi::GetJsonStringFieldAsync(const QString& RelativePath,
                                          const TNameValueList& QueryParams,
                                          const QString& JsonFieldName, const QString& DefaultValue,
                                          TStringFieldProc OnCompletedOnUi) {
  TApiHttp::Shared().GetAsync(
      RelativePath, QueryParams,
      [JsonFieldName, DefaultValue, done = std::move(OnCompletedOnUi)](const THttpResult& http) {
        QString value = DefaultValue;
        std::optional<TJsonValue> obj;
        if (http.Ok() && TryParseJsonObject(http.Body, obj)) {
          value = GetJsonString(&*obj, JsonFieldName, DefaultValue);
          // An empty string member, or an object or array member (whose text value is empty), also
          // yields DefaultValue. A failed request or a body that is not an object gives
          // DefaultValue without an error text, so the caller must look at Http to tell these
          // cases apart.
          if (value.isEmpty()) value = DefaultValue;
        }
        QueueOnUi([done, value, http] {
          if (done) done(value, http);
        });
      });
}

void TMarjolaApi::PostMultipartJsonArrayAsync(const QString& RelativePath,
                                              const TNameValueList& FormFields,
                                              const QString& DefaultErrorDescription,
                                              TJsonArrayProc OnCompletedOnUi) {
  TApiHttp::Shared().PostMultipartAsync(
      RelativePath, FormFields,
      [DefaultErrorDescription, done = std::move(OnCompletedOnUi)](const THttpResult& http) {
        QString err = DescribeHttpFailure(http, DefaultErrorDescription);
        // Shared so that the job stays copyable; the callback receives the array by move.
        auto arr = std::make_shared<std::optional<TJsonValue>>();
        // arr stays empty when the request failed or the body is not a JSON array, and err is
        // non-empty in both cases.
        if (err.isEmpty() && !TryParseJsonArray(http.Body, *arr))
          err = QStringLiteral("Invalid JSON response");
        QueueOnUi([done, arr, err, http] {
          // The job runs once, so moving the array out of the shared holder leaves nothing else
          // reading it.
          if (done) done(std::move(*arr), err, http);
        });
      });
}
