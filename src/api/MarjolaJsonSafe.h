#pragma once

#include <QString>
#include <nlohmann/json.hpp>
#include <optional>

// Tolerant access to JSON answers of the API services. Nothing here fails on a missing member, a
// member of another type, a JSON null or text that is not JSON: the caller gets a default or
// "none" (a null pointer or an empty optional). Members keep their document order, which the
// look-up by name relies on. Stateless; callable from any thread.
using TJsonValue = nlohmann::ordered_json;

// Nesting deeper than this is refused as not JSON, so a hostile body cannot exhaust the stack of
// whoever walks or prints the parsed value.
inline constexpr int KMaxJsonDepth = 512;

// The member called Name: first an exact match, else the first member, in document order, whose
// name matches when A to Z are compared without regard to case. Null when Obj is null, is not an
// object or has no such member.
const TJsonValue* FindJsonValue(const TJsonValue* Obj, const QString& Name);

// The text value of a JSON value: a string's content, a number's text, "true", "false", "null";
// empty text for an object or an array.
QString JsonTextValue(const TJsonValue& Value);

// The text value of the member called Name; Default when there is no such member or it is null.
QString GetJsonString(const TJsonValue* Obj, const QString& Name, const QString& Default);

// Parses Text as JSON (nesting up to KMaxJsonDepth). Empty when it is not JSON.
std::optional<TJsonValue> ParseJsonText(const QString& Text);

// True and the parsed object in Obj when Text (not blank) is a JSON object; otherwise false and
// Obj emptied.
bool TryParseJsonObject(const QString& Text, std::optional<TJsonValue>& Obj);
// The same for a JSON array.
bool TryParseJsonArray(const QString& Text, std::optional<TJsonValue>& Arr);
