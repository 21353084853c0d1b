/*
 * Reads a report template from XML into a TReportTemplate, checking every element and attribute as
 * it goes. LoadTemplateFile checks that the file exists, can be read and is within the size limit,
 * then hands the bytes to ParseTemplate, which runs a TParser over them. TParser walks the
 * document in one forward pass with a QXmlStreamReader: report, one page, bands, objects and their
 * content. Each element gets a TAttributes that marks the attributes it reads, so any left unread
 * is reported. Faults are thrown as TParseFault with a line and turned into EReportError naming
 * the file.
 */
#include "report/TemplateLoader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QVarLengthArray>
#include <QXmlStreamReader>
#include <cmath>

#include "core/Errors.h"
#include "report/Expression.h"

namespace {

// A fault at a known line; turned into EReportError with the file name at the top.
struct TParseFault {
  // The reader's line at the fault, or the line where unexpected text began.
  qint64 Line;
  QString What;
};

// The line comes from the reader's current position. A fault raised after an element's content has
// been read is therefore reported at its end tag.
[[noreturn]] void Fail(const QXmlStreamReader& xml, const QString& what) {
  throw TParseFault{xml.lineNumber(), what};
}

// The attributes of one element. Every attribute must be read, so a misspelt one is reported
// instead of being silently ignored. An element has a handful of attributes, so a list searched
// from the end (the last of a repeated name counts) is cheaper than hashing them for every object.
class TAttributes {
 public:
  // Copies the attributes of the reader's current start element, so it must be built while the
  // reader stands on it. Each copy starts unread.
  explicit TAttributes(const QXmlStreamReader& xml) : FXml(xml), FElement(xml.name().toString()) {
    const QXmlStreamAttributes attributes = xml.attributes();
    FValues.reserve(attributes.size());
    for (const QXmlStreamAttribute& attribute : attributes) {
      FValues.append({attribute.qualifiedName().toString(), attribute.value().toString(), false});
    }
  }

  // Only looks: unlike Use it marks nothing, so an attribute tested with Has must still be read
  // before CheckAllUsed.
  bool Has(const QString& name) const { return Find(name) != nullptr; }

  QString Text(const QString& name, const QString& fallback = {}) {
    const TValue* value = Use(name);
    return value ? value->Value : fallback;
  }

  // Measures and sizes: a number from 0 to 10000 (ten metres of paper is no ticket).
  double Number(const QString& name, std::optional<double> fallback = std::nullopt) {
    // Without a fallback a missing attribute is a fault; a fallback is returned without the range
    // check.
    const TValue* text = Use(name);
    if (!text) {
      if (!fallback)
        Fail(FXml, QStringLiteral("<%1> needs the attribute \"%2\"").arg(FElement, name));
      return *fallback;
    }
    bool ok = false;
    const double value = text->Value.trimmed().toDouble(&ok);
    // The text is trimmed first, so " 12.5 " reads as 12.5. Non-numbers, infinity, NaN, -1 and
    // 10001 fail; both 0 and 10000 pass.
    if (!ok || !std::isfinite(value) || value < 0 || value > 10000) {
      Fail(FXml, QStringLiteral("\"%1\" of <%2> must be a positive number up to 10000, not \"%3\"")
                     .arg(name, FElement, text->Value));
    }
    return value;
  }

  bool Flag(const QString& name, bool fallback) {
    const TValue* text = Use(name);
    if (!text) return fallback;
    // Case and surrounding blanks are ignored, so " YES " reads as true.
    const QString value = text->Value.trimmed().toLower();
    if (value == u"true" || value == u"yes" || value == u"1") return true;
    if (value == u"false" || value == u"no" || value == u"0") return false;
    Fail(FXml, QStringLiteral("\"%1\" of <%2> must be true or false, not \"%3\"")
                   .arg(name, FElement, text->Value));
  }

  // Font attributes on top of an inherited font.
  TFontSpec Font(const TFontSpec& inherited) {
    // Each level (page, band, object, span) overrides only what it states and inherits the rest.
    TFontSpec font = inherited;
    // Checked with Has first, so a missing "font" keeps the inherited family; Text then marks it
    // read.
    if (Has(QStringLiteral("font"))) font.Family = Text(QStringLiteral("font")).trimmed();
    // The inherited size is the fallback. A stated size must then lie above 0 and at most 500,
    // which is tighter than Number's range: size="600" passes Number and fails here.
    font.SizePt = Number(QStringLiteral("size"), inherited.SizePt);
    if (font.SizePt <= 0 || font.SizePt > 500)
      Fail(FXml, QStringLiteral("\"size\" of <%1> must be above 0 and up to 500").arg(FElement));
    font.Bold = Flag(QStringLiteral("bold"), inherited.Bold);
    font.Italic = Flag(QStringLiteral("italic"), inherited.Italic);
    font.Underline = Flag(QStringLiteral("underline"), inherited.Underline);
    return font;
  }

  void CheckAllUsed() const {
    for (const TValue& value : FValues) {
      // Find and Use reach only the last entry of a repeated name. The second test therefore lets
      // an earlier duplicate pass once that last entry has been read.
      if (!value.Used && !Find(value.Name)->Used) {
        Fail(FXml, QStringLiteral("<%1> has no attribute \"%2\"").arg(FElement, value.Name));
      }
    }
  }

 private:
  struct TValue {
    QString Name;
    QString Value;
    bool Used;
  };

  // Searches from the end, so the last of a repeated name is found.
  const TValue* Find(const QString& name) const {
    for (auto it = FValues.crbegin(); it != FValues.crend(); ++it) {
      if (it->Name == name) return &*it;
    }
    return nullptr;
  }

  // The attribute of that name, marked as read; null when the element has none.
  const TValue* Use(const QString& name) {
    // The entry belongs to this object's own FValues, so it may be written through once const is
    // removed.
    TValue* value = const_cast<TValue*>(Find(name));
    if (value) value->Used = true;
    return value;
  }

  const QXmlStreamReader& FXml;
  QString FElement;
  // Up to twelve attributes fit without a heap allocation; more spill over.
  QVarLengthArray<TValue, 12> FValues;
};

// Each Parse method is entered with the reader on its element's start tag and returns with it on
// that element's end tag. One parser serves one document, because names and the object count
// accumulate.
class TParser {
 public:
  TParser(const QByteArray& content, QString baseFolder)
      : FXml(content), FBaseFolder(std::move(baseFolder)) {}

  TReportTemplate Parse() {
    TReportTemplate result;
    if (!NextElement()) Fail(FXml, QStringLiteral("the file holds no <report> element"));
    if (FXml.name() != u"report") {
      Fail(FXml, QStringLiteral("the root element must be <report>, not <%1>").arg(FXml.name()));
    }
    TAttributes attributes(FXml);
    // An absent version counts as "1"; a blank around it is allowed.
    const QString version = attributes.Text(QStringLiteral("version"), QStringLiteral("1"));
    if (version.trimmed() != u"1") {
      Fail(FXml, QStringLiteral("unknown template version \"%1\"").arg(version));
    }
    attributes.CheckAllUsed();

    bool hasPage = false;
    // The loop keeps going after the page, so a second <page> or any other child is reported.
    while (NextChild()) {
      if (FXml.name() != u"page") Unexpected(QStringLiteral("report"));
      if (hasPage) Fail(FXml, QStringLiteral("a report has one <page>"));
      hasPage = true;
      ParsePage(result);
    }
    if (!hasPage) Fail(FXml, QStringLiteral("the report has no <page>"));
    // Anything after the root element is a fault of the file as well.
    while (!FXml.atEnd()) {
      // Only another start element fails here; errors of the reader itself are raised by CheckXml
      // below.
      FXml.readNext();
      if (FXml.isStartElement()) Fail(FXml, QStringLiteral("content after </report>"));
    }
    CheckXml();
    return result;
  }

 private:
  QXmlStreamReader FXml;
  // Counts objects across all bands, not per band.
  int FObjectCount = 0;
  QString FBaseFolder;
  // Holds lower-cased names of bands and objects together, so a band and an object cannot share a
  // name.
  QSet<QString> FNames;

  void CheckXml() {
    if (FXml.hasError()) Fail(FXml, FXml.errorString());
  }

  // Moves to the first start element of the document.
  bool NextElement() {
    // The reader's atEnd is also true after an error, so CheckXml must tell a failed read from a
    // document with no element.
    while (!FXml.atEnd()) {
      FXml.readNext();
      if (FXml.isStartElement()) return true;
    }
    CheckXml();
    return false;
  }

  // Moves to the next child element of the current element; false at its end. Text between
  // child elements must be blank.
  bool NextChild() {
    while (!FXml.atEnd()) {
      FXml.readNext();
      if (FXml.isStartElement()) return true;
      // An end element reached here is the current element's own end, since every child is
      // consumed by its parser before the next call.
      if (FXml.isEndElement()) return false;
      if (FXml.isCharacters() && !FXml.isWhitespace()) {
        // XML's blanks are four characters; a template edited in a word processor may also hold
        // no-break and other Unicode spaces between elements, which are just as blank.
        const QString text = FXml.text().toString();
        if (text.trimmed().isEmpty()) continue;
        // The reader stands at the end of the text; the fault is where the text begins.
        qsizetype start = 0;
        while (start < text.size() && text.at(start).isSpace()) ++start;
        throw TParseFault{FXml.lineNumber() - text.mid(start).count(u'\n'),
                          QStringLiteral("unexpected text \"%1\"").arg(text.trimmed())};
      }
    }
    // A reader error, such as a truncated document, is raised first with the reader's own message;
    // the message below covers an end without one.
    CheckXml();
    Fail(FXml, QStringLiteral("the file ends inside an element"));
  }

  [[noreturn]] void Unexpected(const QString& parent) {
    Fail(FXml, QStringLiteral("<%1> cannot stand inside <%2>").arg(FXml.name(), parent));
  }

  void ClaimName(const QString& name) {
    // Unnamed elements claim nothing, so any number of them may stand in a template.
    if (name.isEmpty()) return;
    // Names match without regard to case, as the program looks them up.
    const QString key = name.toLower();
    if (FNames.contains(key)) Fail(FXml, QStringLiteral("the name \"%1\" is used twice").arg(name));
    FNames.insert(key);
  }

  void ParsePage(TReportTemplate& result) {
    TAttributes attributes(FXml);
    TPageSpec& page = result.Page;
    // Each default equals the one in TPageSpec, so a bare <page/> describes the default page.
    page.WidthMm = attributes.Number(QStringLiteral("width"), 72.0);
    page.LeftMarginMm = attributes.Number(QStringLiteral("margin-left"), 0.0);
    page.RightMarginMm = attributes.Number(QStringLiteral("margin-right"), 0.0);
    page.TopMarginMm = attributes.Number(QStringLiteral("margin-top"), 0.0);
    page.BottomMarginMm = attributes.Number(QStringLiteral("margin-bottom"), 0.0);
    page.MaxHeightMm = attributes.Number(QStringLiteral("max-height"), 3276.0);
    // A ticket narrower than any printer's paper would be scaled up to the printer's width and
    // come out metres long, or as a blank dot row.
    if (!(page.WidthMm >= KMinPageWidthMm)) {
      Fail(FXml, QStringLiteral("the page is %1 mm wide; a ticket's page is at least %2 mm wide")
                     .arg(QString::number(page.WidthMm), QString::number(KMinPageWidthMm)));
    }
    // Example: a 72 mm page with margins of 36 and 36 mm leaves 0 mm and fails.
    if (page.WidthMm <= page.LeftMarginMm + page.RightMarginMm) {
      Fail(FXml, QStringLiteral("the page margins leave no room for content"));
    }
    if (page.MaxHeightMm <= page.TopMarginMm + page.BottomMarginMm) {
      Fail(FXml, QStringLiteral("\"max-height\" leaves no room for content"));
    }
    // The page font starts from TFontSpec's defaults and is inherited by every band.
    const TFontSpec font = attributes.Font(TFontSpec{});
    attributes.CheckAllUsed();

    // Holds the kinds already seen; master-data bands may repeat.
    QSet<int> single;
    while (NextChild()) {
      if (FXml.name() != u"band") Unexpected(QStringLiteral("page"));
      TTemplateBand band = ParseBand(font);
      if (band.Kind != TBandKind::MasterData) {
        // ParseBand has already consumed the band, so this fault carries the line of the
        // duplicate's end tag.
        if (single.contains(int(band.Kind))) {
          Fail(FXml, QStringLiteral("a page has only one band of each kind but master-data"));
        }
        single.insert(int(band.Kind));
      }
      // Bands are kept in file order; no order between kinds is enforced here.
      result.Bands.append(std::move(band));
    }
  }

  TTemplateBand ParseBand(const TFontSpec& pageFont) {
    TTemplateBand band;
    // Recorded from the start tag, before the band's content moves the reader.
    band.Line = int(FXml.lineNumber());
    TAttributes attributes(FXml);
    // A missing kind reads as empty and fails below with an empty value in the message.
    const QString kind = attributes.Text(QStringLiteral("kind")).trimmed();
    if (kind == u"page-header")
      band.Kind = TBandKind::PageHeader;
    else if (kind == u"master-data")
      band.Kind = TBandKind::MasterData;
    else if (kind == u"report-summary")
      band.Kind = TBandKind::ReportSummary;
    else if (kind == u"page-footer")
      band.Kind = TBandKind::PageFooter;
    else {
      Fail(FXml, QStringLiteral("a band's kind is page-header, master-data, report-summary or "
                                "page-footer, not \"%1\"")
                     .arg(kind));
    }
    band.Name = attributes.Text(QStringLiteral("name")).trimmed();
    ClaimName(band.Name);
    band.HeightMm = attributes.Number(QStringLiteral("height"));
    band.CanGrow = attributes.Flag(QStringLiteral("grow"), false);
    band.Visible = attributes.Flag(QStringLiteral("visible"), true);
    band.DataSet = attributes.Text(QStringLiteral("dataset")).trimmed();
    // A master-data band must name its dataset, and no other band kind may name one.
    if (band.Kind == TBandKind::MasterData && band.DataSet.isEmpty()) {
      Fail(FXml, QStringLiteral("a master-data band needs the attribute \"dataset\""));
    }
    if (band.Kind != TBandKind::MasterData && !band.DataSet.isEmpty()) {
      Fail(FXml, QStringLiteral("only a master-data band has a dataset"));
    }
    const TFontSpec font = attributes.Font(pageFont);
    attributes.CheckAllUsed();

    while (NextChild()) {
      // A view into the reader's current token, valid only until the reader moves. It is compared
      // before ParseObject reads on.
      const auto name = FXml.name();
      TTemplateObject object;
      object.Line = int(FXml.lineNumber());
      if (name == u"text")
        object.Kind = TObjectKind::Text;
      else if (name == u"richtext")
        object.Kind = TObjectKind::RichText;
      else if (name == u"line")
        object.Kind = TObjectKind::Line;
      else if (name == u"picture")
        object.Kind = TObjectKind::Picture;
      else
        Unexpected(QStringLiteral("band"));
      // Counted before the object is parsed, so with a limit of N the object N+1 fails at its
      // start tag.
      if (++FObjectCount > KMaxTemplateObjects) {
        Fail(FXml,
             QStringLiteral("the template has more than %1 objects").arg(KMaxTemplateObjects));
      }
      ParseObject(object, font);
      band.Objects.append(std::move(object));
    }
    return band;
  }

  // Common attributes are read first, then those of the kind. CheckAllUsed runs before the content
  // is read where it can, so misspelt attributes are reported at the start tag.
  void ParseObject(TTemplateObject& object, const TFontSpec& bandFont) {
    TAttributes attributes(FXml);
    object.Name = attributes.Text(QStringLiteral("name")).trimmed();
    ClaimName(object.Name);
    object.LeftMm = attributes.Number(QStringLiteral("left"));
    object.TopMm = attributes.Number(QStringLiteral("top"));
    object.WidthMm = attributes.Number(QStringLiteral("width"));
    object.Visible = attributes.Flag(QStringLiteral("visible"), true);

    switch (object.Kind) {
      case TObjectKind::Text:
      case TObjectKind::RichText:
        // Text and rich text must state their height.
        object.HeightMm = attributes.Number(QStringLiteral("height"));
        object.CanGrow = attributes.Flag(QStringLiteral("grow"), false);
        object.CanShrink = attributes.Flag(QStringLiteral("shrink"), false);
        object.WordWrap = attributes.Flag(QStringLiteral("wrap"), true);
        object.HAlign =
            ParseHAlign(attributes.Text(QStringLiteral("align"), QStringLiteral("left")));
        object.VAlign =
            ParseVAlign(attributes.Text(QStringLiteral("valign"), QStringLiteral("top")));
        object.Frame = ParseFrame(attributes);
        object.Font = attributes.Font(bandFont);
        attributes.CheckAllUsed();
        if (object.Kind == TObjectKind::Text)
          ParseTextContent(object);
        else
          ParseRichContent(object);
        break;
      case TObjectKind::Line:
        // Without a height the line is horizontal, from (Left, Top) to (Left + Width, Top).
        object.HeightMm = attributes.Number(QStringLiteral("height"), 0.0);
        object.ThicknessMm = attributes.Number(QStringLiteral("thickness"), 0.3);
        attributes.CheckAllUsed();
        // A line must be empty: blank text is allowed, and any child element fails.
        if (NextChild()) Unexpected(QStringLiteral("line"));
        break;
      case TObjectKind::Picture:
        object.HeightMm = attributes.Number(QStringLiteral("height"));
        object.KeepAspect = attributes.Flag(QStringLiteral("keep-aspect"), true);
        // The picture's content is read before CheckAllUsed, so a misspelt attribute of a picture
        // is reported at its end tag.
        ParsePicture(object, attributes.Text(QStringLiteral("file")).trimmed());
        attributes.CheckAllUsed();
        break;
    }
  }

  THorizontalAlign ParseHAlign(const QString& value) {
    // Values are trimmed but case counts, so "Left" fails; the message shows the value as written.
    const QString v = value.trimmed();
    if (v == u"left") return THorizontalAlign::Left;
    if (v == u"center") return THorizontalAlign::Center;
    if (v == u"right") return THorizontalAlign::Right;
    if (v == u"justify") return THorizontalAlign::Justify;
    Fail(FXml,
         QStringLiteral("\"align\" is left, center, right or justify, not \"%1\"").arg(value));
  }

  TVerticalAlign ParseVAlign(const QString& value) {
    const QString v = value.trimmed();
    if (v == u"top") return TVerticalAlign::Top;
    if (v == u"center") return TVerticalAlign::Center;
    if (v == u"bottom") return TVerticalAlign::Bottom;
    Fail(FXml, QStringLiteral("\"valign\" is top, center or bottom, not \"%1\"").arg(value));
  }

  TFrameSpec ParseFrame(TAttributes& attributes) {
    TFrameSpec frame;
    // Edges are separated by blanks or commas. Split without a regular expression: compiling one
    // for every object was most of the time a template of thousands of objects took to load.
    QString edges = attributes.Text(QStringLiteral("frame"));
    // "top,bottom", "top bottom" and "top, bottom" all read the same. An absent or blank frame
    // means no edges.
    edges.replace(u',', u' ');
    for (const QString& part : edges.split(u' ', Qt::SkipEmptyParts)) {
      if (part == u"top")
        frame.Top = true;
      else if (part == u"bottom")
        frame.Bottom = true;
      else if (part == u"left")
        frame.Left = true;
      else if (part == u"right")
        frame.Right = true;
      else if (part == u"all")
        frame.Top = frame.Bottom = frame.Left = frame.Right = true;
      else {
        Fail(FXml, QStringLiteral("\"frame\" lists top, bottom, left, right or all, not \"%1\"")
                       .arg(part));
      }
    }
    // Read even when no edge is listed, so the attribute never counts as unused.
    frame.WidthMm = attributes.Number(QStringLiteral("frame-width"), 0.3);
    return frame;
  }

  TTextExpression Expression(const QString& text) {
    QString error;
    const std::optional<TTextExpression> expression = ParseTextExpression(text, &error);
    // The fault carries the reader's current line, which is the end tag of the text or span.
    if (!expression) Fail(FXml, error);
    return *expression;
  }

  // The content of <text> is its text as written; <br/> is a line break.
  void ParseTextContent(TTemplateObject& object) {
    // Text is kept exactly as written, including leading and trailing blanks and newlines.
    QString text;
    while (!FXml.atEnd()) {
      FXml.readNext();
      if (FXml.isCharacters()) {
        text += FXml.text();
      } else if (FXml.isStartElement()) {
        if (FXml.name() != u"br") Unexpected(QStringLiteral("text"));
        // A <br/> may have no attributes; the temporary TAttributes fails on any.
        TAttributes(FXml).CheckAllUsed();
        // The reader reports even a self-closing <br/> as a start and an end element; NextChild
        // consumes that end and fails on any child.
        if (NextChild()) Unexpected(QStringLiteral("br"));
        text += u'\n';
      } else if (FXml.isEndElement()) {
        // The end element reached here is </text>, since each <br> is consumed whole.
        object.Text = Expression(text);
        return;
      }
    }
    // Reached only when the reader stopped early; CheckXml raises its error.
    CheckXml();
  }

  // <richtext> holds <span> runs and <br/> breaks; blank text between them is layout of the file.
  void ParseRichContent(TTemplateObject& object) {
    while (!FXml.atEnd()) {
      FXml.readNext();
      if (FXml.isCharacters()) {
        // Blank text between runs is skipped. Any other text outside a span becomes a run in the
        // object's font.
        if (FXml.isWhitespace()) continue;
        TRichRun run;
        run.Font = object.Font;
        run.Text = Expression(FXml.text().toString());
        object.Runs.append(run);
      } else if (FXml.isStartElement()) {
        TRichRun run;
        if (FXml.name() == u"br") {
          TAttributes(FXml).CheckAllUsed();
          if (NextChild()) Unexpected(QStringLiteral("br"));
          // A break run keeps TFontSpec's default font and has no text.
          run.Break = true;
        } else if (FXml.name() == u"span") {
          TAttributes attributes(FXml);
          // A span's font inherits from the object's font, not from the band.
          run.Font = attributes.Font(object.Font);
          attributes.CheckAllUsed();
          QString text;
          // A span holds text only; blanks inside it are kept, and any nested element fails.
          while (!FXml.atEnd()) {
            FXml.readNext();
            if (FXml.isCharacters())
              text += FXml.text();
            else if (FXml.isStartElement())
              Unexpected(QStringLiteral("span"));
            else if (FXml.isEndElement())
              break;
          }
          run.Text = Expression(text);
        } else {
          Unexpected(QStringLiteral("richtext"));
        }
        object.Runs.append(run);
      } else if (FXml.isEndElement()) {
        return;
      }
    }
    CheckXml();
  }

  // A picture comes from a file beside the template or from base64 content of the element.
  void ParsePicture(TTemplateObject& object, const QString& file) {
    QString content;
    while (!FXml.atEnd()) {
      FXml.readNext();
      if (FXml.isCharacters())
        content += FXml.text();
      else if (FXml.isStartElement())
        Unexpected(QStringLiteral("picture"));
      else if (FXml.isEndElement())
        break;
    }
    CheckXml();
    // All whitespace is removed, so base64 content may be wrapped over many lines.
    content.remove(QRegularExpression(QStringLiteral("\\s+")));
    // The file and the content exclude each other, and one of the two is required.
    if (!file.isEmpty() && !content.isEmpty()) {
      Fail(FXml, QStringLiteral("a picture comes from a file or from its content, not both"));
    }
    if (!file.isEmpty()) {
      // The path is taken relative to the template's folder; an absolute path stays as it is.
      const QString path = QDir(FBaseFolder).filePath(file);
      if (!object.Picture.load(path)) {
        Fail(FXml, QStringLiteral("the picture \"%1\" cannot be read").arg(file));
      }
    } else if (!content.isEmpty()) {
      // Stray characters make the decoding fail instead of being skipped.
      const auto decoded = QByteArray::fromBase64Encoding(content.toLatin1(),
                                                          QByteArray::AbortOnBase64DecodingErrors);
      if (!decoded || !object.Picture.loadFromData(*decoded)) {
        Fail(FXml, QStringLiteral("the picture's content is no base64 image"));
      }
    } else {
      Fail(FXml, QStringLiteral("a picture needs the attribute \"file\" or base64 content"));
    }
  }
};

}  // namespace

TReportTemplate ParseTemplate(const QByteArray& content, const QString& fileName,
                              const QString& baseFolder) {
  // Checked before parsing. Example: 5,767,168 bytes is shown as 5.5 MB.
  if (content.size() > KMaxTemplateBytes) {
    throw EReportError(
        QStringLiteral("Report template \"%1\" is %2 MB; a template is at most %3 MB.")
            .arg(fileName, QString::number(double(content.size()) / (1024 * 1024), 'f', 1),
                 QString::number(KMaxTemplateBytes / (1024 * 1024))));
  }
  // Only TParseFault is translated here. The file name is added at this level because the parser
  // never knows it.
  try {
    TParser parser(content, baseFolder);
    TReportTemplate result = parser.Parse();
    // Set after parsing, so a template that fails never carries a name.
    result.FileName = fileName;
    return result;
  } catch (const TParseFault& fault) {
    throw EReportError(QStringLiteral("Report template \"%1\", line %2: %3.")
                           .arg(fileName, QString::number(fault.Line), fault.What));
  }
}

TReportTemplate LoadTemplateFile(const QString& fileName) {
  QFile file(fileName);
  // Checked first, so a missing file is reported as not found rather than as a failure to open.
  if (!QFileInfo::exists(fileName)) {
    throw EReportError(QStringLiteral("Report template \"%1\" was not found.").arg(fileName));
  }
  // A folder is rejected with its own message before an open error could be reported.
  if (QFileInfo(fileName).isDir() || !file.open(QIODevice::ReadOnly)) {
    throw EReportError(QStringLiteral("Report template \"%1\" cannot be read: %2.")
                           .arg(fileName, QFileInfo(fileName).isDir()
                                              ? QStringLiteral("it is a folder")
                                              : file.errorString()));
  }
  // Not read at all when it is too large: the size alone decides.
  if (file.size() > KMaxTemplateBytes) {
    throw EReportError(
        QStringLiteral("Report template \"%1\" is %2 MB; a template is at most %3 MB.")
            .arg(fileName, QString::number(double(file.size()) / (1024 * 1024), 'f', 1),
                 QString::number(KMaxTemplateBytes / (1024 * 1024))));
  }
  const QByteArray content = file.readAll();
  // A read can fail after a successful open; that is reported with the file's error.
  if (file.error() != QFileDevice::NoError) {
    throw EReportError(QStringLiteral("Report template \"%1\" cannot be read: %2.")
                           .arg(fileName, file.errorString()));
  }
  // The base folder is the template's absolute folder, so picture files are found beside the
  // template whatever the working directory.
  return ParseTemplate(content, fileName, QFileInfo(fileName).absolutePath());
}
