#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QVector>
#include <memory>
#include <optional>

// The character tables an ESC/POS printer in text mode prints with, and how a line of a ticket
// becomes bytes for one of them.
enum class TCodePage { Cp437, Cp858, Windows1252, Cp864, Windows1256 };

struct TCodePageInfo {
  TCodePage Page;
  // The word that names it in a printer's route ("cp864").
  const char* Name;
  // The table's number for the select-character-table command (ESC t n) in the common ESC/POS
  // numbering.
  int EscPosTable;
  // CP864 holds Arabic only in its presentation forms, so Arabic is shaped into them before it
  // is encoded; Windows-1256 holds the plain letters, which the printer prints one by one.
  bool ShapesArabic;
};

const TCodePageInfo& CodePageInfo(TCodePage page);
// Reads a route's word for a table, without regard to case; also "1252" and "1256" alone.
std::optional<TCodePage> CodePageByName(const QString& name);
// "cp437, cp858, windows-1252, cp864, windows-1256": for messages.
QString CodePageNames();

// Replaces what a printer would take for a command: C0 controls, DEL and C1 controls become "?"
// (a tab a blank). Line breaks are not expected here: callers split lines first. Any thread.
QString WithoutControlCharacters(const QString& text);

// One line of logical text (as stored) in the order a printer that prints left to right must get
// it: runs of Arabic or Hebrew reversed by the Unicode bidirectional algorithm with the paragraph
// direction taken from the first strong character, mirrored brackets, bidi format characters
// removed; with `shape`, Arabic letters first replaced by their contextual presentation forms
// (lam and alef become one ligature). `sourceIndex`, when given, receives for each character of
// the result the index of the logical character it came from. Any thread.
QString VisualLine(const QString& logical, bool shape, QVector<int>* sourceIndex = nullptr);

// Encodes visual lines for one table. A character the table lacks, even by the table's nearest
// stand-in, becomes "?" and is remembered (Missing). Not thread-safe; one per ticket.
class TCodePageEncoder {
 public:
  explicit TCodePageEncoder(TCodePage page);
  ~TCodePageEncoder();
  TCodePageEncoder(const TCodePageEncoder&) = delete;
  TCodePageEncoder& operator=(const TCodePageEncoder&) = delete;

  QByteArray Encode(const QString& visual);
  // The characters that printed as "?", each once, in the order met.
  const QList<char32_t>& Missing() const { return FMissing; }

 private:
  // The byte for one character; nullopt when the table has none.
  std::optional<char> ByteFor(char32_t c);
  std::optional<char> Convert(char32_t c);

  TCodePage FPage;
  struct TConverter;
  std::unique_ptr<TConverter> FConverter;
  QHash<char32_t, int> FCache;
  QList<char32_t> FMissing;
};
