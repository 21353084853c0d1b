/*
 * Parses and reads API JSON tolerantly. Text is first refused when blank or nested too deeply,
 * then parsed without exceptions. Look-ups return null or a default instead of failing.
 */
#include "api/MarjolaJsonSafe.h"

#include <QByteArray>

namespace {

// Every code unit at or below 32 (space and control characters) counts as blank, so
// whitespace-only text is refused before parsing.
bool IsBlank(const QString& text) {
  for (const QChar c : text)
    if (c.unicode() > 32) return false;
  return true;
}

char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The bytes are compared after lowering only A to Z, so non-ASCII UTF-8 bytes must match exactly.
bool EqualsIgnoringAsciiCase(const std::string& a, const QByteArray& b) {
  if (a.size() != static_cast<size_t>(b.size())) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[static_cast<qsizetype>(i)])) return false;
  return true;
}

// Counts brackets outside strings. Cheaper than a parser callback and stops at the first level
// too deep, before anything is built.
bool NestingWithinLimit(const QByteArray& text) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  // A backslash inside a string skips the next character, so \" does not end the string, and
  // brackets inside strings are not counted.
  for (const char c : text) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // Example: 512 nested openers are accepted, and the 513th makes this return false.
      if (++depth > KMaxJsonDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

bool TryParseOfKind(const QString& text, std::optional<TJsonValue>& out, bool wantObject) {
  out.reset();
  if (IsBlank(text)) return false;
  std::optional<TJsonValue> parsed = ParseJsonText(text);
  if (!parsed || (wantObject ? !parsed->is_object() : !parsed->is_array())) return false;
  out = std::move(parsed);
  return true;
}

}  // namespace

const TJsonValue* FindJsonValue(const TJsonValue* Obj, const QString& Name) {
  if (Obj == nullptr || !Obj->is_object()) return nullptr;
  const QByteArray name = Name.toUtf8();
  const std::string exact = name.toStdString();
  // Two passes let an exact match win over an earlier case-insensitive one. In
  // {"Detail":1,"detail":2}, "detail" finds 2 and "DETAIL" finds 1.
  for (auto it = Obj->begin(); it != Obj->end(); ++it)
    if (it.key() == exact) return &it.value();
  for (auto it = Obj->begin(); it != Obj->end(); ++it)
    if (EqualsIgnoringAsciiCase(it.key(), name)) return &it.value();
  return nullptr;
}

QString JsonTextValue(const TJsonValue& Value) {
  switch (Value.type()) {
    case TJsonValue::value_t::string:
      return QString::fromStdString(Value.get_ref<const std::string&>());
    case TJsonValue::value_t::boolean:
      return Value.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    case TJsonValue::value_t::null:
      return QStringLiteral("null");
    case TJsonValue::value_t::number_integer:
    case TJsonValue::value_t::number_unsigned:
    case TJsonValue::value_t::number_float:
      // dump() writes the number as JSON text, so 42 stays "42" and 1.5 gives "1.5".
      return QString::fromStdString(Value.dump());
    default:
      return QString();
  }
}

QString GetJsonString(const TJsonValue* Obj, const QString& Name, const QString& Default) {
  const TJsonValue* value = FindJsonValue(Obj, Name);
  if (value == nullptr || value->is_null()) return Default;
  return JsonTextValue(*value);
}

std::optional<TJsonValue> ParseJsonText(const QString& Text) {
  const QByteArray bytes = Text.toUtf8();
  if (!NestingWithinLimit(bytes)) return std::nullopt;
  // With exceptions off, malformed text yields a discarded value that is checked next, instead of
  // a throw.
  TJsonValue value = TJsonValue::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr,
                                       /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

bool TryParseJsonObject(const QString& Text, std::optional<TJsonValue>& Obj) {
  return TryParseOfKind(Text, Obj, true);
}

bool TryParseJsonArray(const QString& Text, std::optional<TJsonValue>& Arr) {
  return TryParseOfKind(Text, Arr, false);
}
