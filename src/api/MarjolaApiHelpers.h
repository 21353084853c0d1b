#pragma once

#include <QString>
#include <functional>
#include <optional>

#include "api/ApiHttp.h"
#include "api/MarjolaJsonSafe.h"

// Turns raw results of the cloud API into values and into texts for the operator, and offers three
// asynchronous calls on TApiHttp::Shared() whose callbacks run on the UI thread with an already
// interpreted result. Only class-level operations; never instantiated.
//
// The text rules and JSON helpers keep no state and may be called from any thread. The
// asynchronous calls may be started from any thread; their interpretation and callbacks run on
// the UI thread, in the order in which the requests end.
class TMarjolaApi {
 public:
  TMarjolaApi() = delete;

  using TCodeDescriptionProc =
      std::function<void(const QString& Code, const QString& Description, const THttpResult& Http)>;
  using TStringFieldProc = std::function<void(const QString& Value, const THttpResult& Http)>;
  // Arr is the parsed array, or empty on a failure; the callback owns it.
  using TJsonArrayProc = std::function<void(std::optional<TJsonValue> Arr, const QString& Err,
                                            const THttpResult& Http)>;

  // One line per validation message, each ending in "\r\n"; empty text when there are none.
  static QString FlattenJsonErrors(const TJsonValue* Value);
  // The most readable message of an error body (problem details or a "message" member); the body
  // unchanged when it is not such a JSON object; empty text for a blank body.
  static QString ExtractApiErrorMessage(const QString& Body);
  // Empty text when the call succeeded, otherwise the error text for the operator. A raw body that
  // is not a JSON error object is shown (trimmed) only when it is shorter than 500 characters and
  // does not begin with "<"; an HTML page or a long dump gives the status's plain sentence.
  static QString DescribeHttpFailure(const THttpResult& Http,
                                     const QString& DefaultErrorDescription);
  // True when Body is a JSON object; Code and Description are "Error" and "Invalid JSON response"
  // otherwise, and the member defaults "Error" and "No description returned" when absent.
  static bool TryParseCodeDescription(const QString& Body, QString& Code, QString& Description);
  static void QueueOnUi(std::function<void()> UiProc);

  static void GetCodeDescriptionAsync(const QString& RelativePath,
                                      const TNameValueList& QueryParams,
                                      const QString& DefaultErrorDescription,
                                      TCodeDescriptionProc OnCompletedOnUi);
  static void GetJsonStringFieldAsync(const QString& RelativePath,
                                      const TNameValueList& QueryParams,
                                      const QString& JsonFieldName, const QString& DefaultValue,
                                      TStringFieldProc OnCompletedOnUi);
  static void PostMultipartJsonArrayAsync(const QString& RelativePath,
                                          const TNameValueList& FormFields,
                                          const QString& DefaultErrorDescription,
                                          TJsonArrayProc OnCompletedOnUi);
};
