/*
 * Turns ticket text into bytes for single-byte ESC/POS character tables. VisualLine reorders a
 * logical line for a printer that prints left to right: it can shape Arabic through Shaped, then
 * runs ICU's bidi algorithm, mirrors characters in right-to-left runs, and drops bidi format
 * characters, keeping an index back to each source character. TCodePageEncoder converts each
 * character through an ICU converter for the chosen table and tries a normalized or shaped form
 * when the table lacks it. It caches each result per character and records the characters that
 * print as "?". KCodePages supplies the route names, ESC t numbers and shaping flag that
 * CodePageInfo, CodePageByName and CodePageNames read.
 */
#include "printers/CodePage.h"

#include <unicode/ubidi.h>
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ushape.h>

#include <QStringList>
#include <array>

namespace {

// CodePageInfo falls back to the first entry, Cp437, and CodePageNames lists the tables in this
// order.
constexpr std::array<TCodePageInfo, 5> KCodePages = {{
    {TCodePage::Cp437, "cp437", 0, false},
    {TCodePage::Cp858, "cp858", 19, false},
    {TCodePage::Windows1252, "windows-1252", 16, false},
    {TCodePage::Cp864, "cp864", 37, true},
    {TCodePage::Windows1256, "windows-1256", 50, false},
}};

// ICU's names of the same tables.
const char* IcuName(TCodePage page) {
  switch (page) {
    case TCodePage::Cp437:
      return "ibm-437";
    case TCodePage::Cp858:
      return "ibm-858";
    case TCodePage::Windows1252:
      return "windows-1252";
    case TCodePage::Cp864:
      return "ibm-864";
    case TCodePage::Windows1256:
      return "windows-1256";
  }
  return "ibm-437";
}

const UChar* Utf16(const QString& text) {
  // QString's code units and ICU's UChar are both UTF-16, so the buffer is passed without copying.
  return reinterpret_cast<const UChar*>(text.utf16());
}

bool IsAlef(QChar c) {
  const char16_t u = c.unicode();
  return u == 0x0622 || u == 0x0623 || u == 0x0625 || u == 0x0627;
}

bool IsBidiFormat(char16_t u) {
  return u == 0x200E || u == 0x200F || u == 0x061C || (u >= 0x202A && u <= 0x202E) ||
         (u >= 0x2066 && u <= 0x2069);
}

// Arabic shaped into presentation forms, lam-alef as one ligature. `sourceIndex` maps each
// result character to the input character it stands for.
QString Shaped(const QString& logical, QVector<int>& sourceIndex) {
  sourceIndex.clear();
  UErrorCode status = U_ZERO_ERROR;
  // Lam-alef resizing only merges characters, so an output as long as the input is enough.
  QString shaped(logical.size(), QChar());
  const int32_t length = u_shapeArabic(
      Utf16(logical), int32_t(logical.size()), reinterpret_cast<UChar*>(shaped.data()),
      int32_t(shaped.size()),
      U_SHAPE_LETTERS_SHAPE | U_SHAPE_LAMALEF_RESIZE | U_SHAPE_TEXT_DIRECTION_LOGICAL, &status);
  // If shaping fails, the text is returned unchanged with an identity index.
  if (U_FAILURE(status)) {
    for (int i = 0; i < logical.size(); ++i) sourceIndex.append(i);
    return logical;
  }
  shaped.truncate(length);
  // ICU merges every lam directly followed by an alef; the alef's place disappears.
  for (int i = 0; i < logical.size(); ++i) {
    sourceIndex.append(i);
    // A lam at index 0 followed by an alef at index 1 becomes one ligature, so sourceIndex gets
    // only 0 and the alef is skipped.
    if (logical.at(i).unicode() == 0x0644 && i + 1 < logical.size() && IsAlef(logical.at(i + 1)))
      ++i;
  }
  // If the count still disagrees with ICU's output, each result character maps to its own
  // position, clamped to the last input character.
  if (sourceIndex.size() != shaped.size()) {
    sourceIndex.clear();
    for (int i = 0; i < shaped.size(); ++i) sourceIndex.append(qMin(i, int(logical.size()) - 1));
  }
  return shaped;
}

}  // namespace

const TCodePageInfo& CodePageInfo(TCodePage page) {
  for (const TCodePageInfo& info : KCodePages) {
    if (info.Page == page) return info;
  }
  return KCodePages.front();
}

std::optional<TCodePage> CodePageByName(const QString& name) {
  // " CP864 " reads as "cp864".
  const QString word = name.trimmed().toLower();
  for (const TCodePageInfo& info : KCodePages) {
    if (word == QLatin1String(info.Name)) return info.Page;
  }
  if (word == QLatin1String("1252") || word == QLatin1String("cp1252"))
    return TCodePage::Windows1252;
  if (word == QLatin1String("1256") || word == QLatin1String("cp1256"))
    return TCodePage::Windows1256;
  return std::nullopt;
}

QString CodePageNames() {
  QStringList names;
  for (const TCodePageInfo& info : KCodePages) names.append(QLatin1String(info.Name));
  return names.join(QStringLiteral(", "));
}

QString WithoutControlCharacters(const QString& text) {
  QString clean = text;
  for (QChar& c : clean) {
    const char16_t u = c.unicode();
    // For example, "a\tb" followed by a BEL becomes "a b?".
    if (u == u'\t') {
      c = u' ';
    } else if (u < 0x20 || (u >= 0x7f && u <= 0x9f)) {
      c = u'?';
    }
  }
  return clean;
}

QString VisualLine(const QString& logical, bool shape, QVector<int>* sourceIndex) {
  QVector<int> shapedIndex;
  QString text;
  if (shape) {
    text = Shaped(logical, shapedIndex);
  } else {
    text = logical;
    for (int i = 0; i < logical.size(); ++i) shapedIndex.append(i);
  }

  QString visual;
  QVector<int> visualIndex;
  UErrorCode status = U_ZERO_ERROR;
  // With UBIDI_DEFAULT_LTR, the first strong character sets the paragraph direction, and the
  // direction is left to right when there is none.
  UBiDi* bidi = ubidi_openSized(int32_t(text.size()), 0, &status);
  if (U_SUCCESS(status))
    ubidi_setPara(bidi, Utf16(text), int32_t(text.size()), UBIDI_DEFAULT_LTR, nullptr, &status);
  QVector<int32_t> map(text.size());
  if (U_SUCCESS(status) && !text.isEmpty()) ubidi_getVisualMap(bidi, map.data(), &status);
  // If ICU fails, the characters keep their logical order, and because status stays failed nothing
  // is mirrored below.
  if (U_FAILURE(status)) {
    for (int i = 0; i < text.size(); ++i) map[i] = i;
  }
  for (int i = 0; i < text.size(); ++i) {
    const int from = map[i];
    if (from < 0 || from >= text.size()) continue;
    char16_t u = text.at(from).unicode();
    if (IsBidiFormat(u)) continue;
    // An odd level is a right-to-left run, where "(" has to print as ")". A lone surrogate half is
    // not mirrored.
    if (U_SUCCESS(status) && (ubidi_getLevelAt(bidi, from) & 1) && !QChar::isSurrogate(u)) {
      u = static_cast<char16_t>(u_charMirror(u));
    }
    visual.append(QChar(u));
    // Passing the bidi position through shapedIndex makes each entry point at the original logical
    // character.
    visualIndex.append(shapedIndex.value(from));
  }
  if (bidi) ubidi_close(bidi);
  // A reversed run reverses the halves of a surrogate pair too.
  for (int i = 0; i + 1 < visual.size(); ++i) {
    if (visual.at(i).isLowSurrogate() && visual.at(i + 1).isHighSurrogate()) {
      const QChar low = visual.at(i);
      visual[i] = visual.at(i + 1);
      visual[i + 1] = low;
      std::swap(visualIndex[i], visualIndex[i + 1]);
      ++i;
    }
  }
  if (sourceIndex) *sourceIndex = visualIndex;
  return visual;
}

struct TCodePageEncoder::TConverter {
  UConverter* Handle = nullptr;
};

TCodePageEncoder::TCodePageEncoder(TCodePage page)
    : FPage(page), FConverter(std::make_unique<TConverter>()) {
  UErrorCode status = U_ZERO_ERROR;
  FConverter->Handle = ucnv_open(IcuName(page), &status);
  // With no converter, Convert returns nullopt for everything from 0x80 up, so those characters
  // print as "?".
  if (U_FAILURE(status)) {
    FConverter->Handle = nullptr;
    return;
  }
  // The table's nearest stand-in counts (CP864 has one form of a letter for two positions).
  ucnv_setFallback(FConverter->Handle, true);
  // The STOP callback turns an unmappable character into an error instead of the table's
  // substitute byte, so Convert can reject it.
  ucnv_setFromUCallBack(FConverter->Handle, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr,
                        &status);
}

TCodePageEncoder::~TCodePageEncoder() {
  if (FConverter->Handle) ucnv_close(FConverter->Handle);
}

// A printer takes every byte below 0x20 for a command, whatever its table shows for it (CP437
// has smileys and arrows there), so no character may become one.
static bool IsCommandByte(unsigned char byte) {
  return byte < 0x20 || byte == 0x7f;
}

std::optional<char> TCodePageEncoder::Convert(char32_t c) {
  // Below 0x80, the character is sent as the same byte without asking ICU, except for command
  // bytes.
  if (c < 0x80) {
    if (IsCommandByte(static_cast<unsigned char>(c))) return std::nullopt;
    return static_cast<char>(c);
  }
  if (!FConverter->Handle) return std::nullopt;
  UChar source[2];
  int32_t length = 0;
  UBool error = false;
  // One or two UTF-16 units are written; a value that is not a code point, such as one above
  // 0x10FFFF, sets error.
  U16_APPEND(source, length, 2, static_cast<UChar32>(c), error);
  if (error) return std::nullopt;
  char target[8];
  UErrorCode status = U_ZERO_ERROR;
  // The reset clears state left by an earlier failed conversion.
  ucnv_resetFromUnicode(FConverter->Handle);
  const int32_t written =
      ucnv_fromUChars(FConverter->Handle, target, sizeof(target), source, length, &status);
  // Only a one-byte result is accepted.
  if (U_FAILURE(status) || written != 1) return std::nullopt;
  if (IsCommandByte(static_cast<unsigned char>(target[0]))) return std::nullopt;
  return target[0];
}

std::optional<char> TCodePageEncoder::ByteFor(char32_t c) {
  // The cache also stores -1 for characters with no byte, so a miss is computed only once.
  if (const auto cached = FCache.constFind(c); cached != FCache.constEnd()) {
    if (*cached < 0) return std::nullopt;
    return static_cast<char>(*cached);
  }
  std::optional<char> byte = Convert(c);
  if (!byte) {
    // A presentation form or a compatibility character prints as its plain letter where the
    // table has that.
    const QString plain = QString::fromUcs4(&c, 1).normalized(QString::NormalizationForm_KC);
    const QList<uint> points = plain.toUcs4();
    if (points.size() == 1 && points.first() != c) byte = Convert(points.first());
  }
  // This runs only for tables that hold shaped Arabic, where shaping a lone letter gives its
  // isolated form.
  if (!byte && CodePageInfo(FPage).ShapesArabic) {
    // A letter that was left unshaped prints in its isolated form.
    QVector<int> unused;
    const QList<uint> points = Shaped(QString::fromUcs4(&c, 1), unused).toUcs4();
    if (points.size() == 1 && points.first() != c) byte = Convert(points.first());
  }
  FCache.insert(c, byte ? static_cast<unsigned char>(*byte) : -1);
  return byte;
}

QByteArray TCodePageEncoder::Encode(const QString& visual) {
  QByteArray bytes;
  // One byte is appended per code point, so the UTF-16 length is an upper bound.
  bytes.reserve(visual.size());
  for (const char32_t c : visual.toUcs4()) {
    if (const std::optional<char> byte = ByteFor(c)) {
      bytes.append(*byte);
    } else {
      bytes.append('?');
      // Each missing character is recorded once, in the order it is met.
      if (!FMissing.contains(c)) FMissing.append(c);
    }
  }
  return bytes;
}
