#include "HwXmlSource.h"

#include "FileIo.h"
#include "Format.h"
#include "Logger.h"
#include "XmlDocument.h"

#include <QDomDocument>
#include <QTextStream>
#include <QXmlStreamReader>

QString HwXmlElement::attribute(const QString& name, const QString& defaultValue) const
{
    for (const auto& a : attributes) {
        if (a.first == name)
            return a.second;
    }
    return defaultValue;
}

namespace {

void parseFailure(const Logger& logger, const QString& path, const QString& message, int line, int column)
{
    logger.error("faile to parse %s, %s, line %d column%d", utf8(path).constData(), utf8(message).constData(), line,
                 column);
}

bool isXmlSpace(QChar c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Entity and character references of an attribute value or a text, as the
// DOM parser resolves them; false for one it would look up in a DTD.
bool resolveReferences(const QStringRef& raw, QString& out)
{
    out.clear();
    out.reserve(raw.size());
    for (int i = 0; i < raw.size(); ++i) {
        const QChar c = raw.at(i);
        if (c != '&') {
            out += c;
            continue;
        }
        const int end = raw.indexOf(';', i);
        if (end < 0)
            return false;
        const QStringRef name = raw.mid(i + 1, end - i - 1);
        if (name == QLatin1String("amp")) {
            out += '&';
        } else if (name == QLatin1String("lt")) {
            out += '<';
        } else if (name == QLatin1String("gt")) {
            out += '>';
        } else if (name == QLatin1String("quot")) {
            out += '"';
        } else if (name == QLatin1String("apos")) {
            out += '\'';
        } else if (name.startsWith('#')) {
            bool ok = false;
            const uint code = name.startsWith(QLatin1String("#x")) ? name.mid(2).toUInt(&ok, 16) : name.mid(1).toUInt(&ok, 10);
            if (!ok || code > 0x10FFFF)
                return false;
            if (QChar::requiresSurrogates(code)) {
                out += QChar(QChar::highSurrogate(code));
                out += QChar(QChar::lowSurrogate(code));
            } else {
                out += QChar(ushort(code));
            }
        } else {
            return false;
        }
        i = end;
    }
    return true;
}

// The attributes of a start tag as written, `tag` running from "<" to
// ">": the stream parser has checked its form and hands the values over
// with tabs and line ends made blanks, which the DOM parser keeps.
bool rawAttributes(const QString& tag, QVector<QPair<QString, QString>>& attributes)
{
    int i = 1;
    while (i < tag.size() && !isXmlSpace(tag.at(i)) && tag.at(i) != '>' && tag.at(i) != '/')
        ++i;
    for (auto& a : attributes) {
        while (i < tag.size() && (isXmlSpace(tag.at(i))))
            ++i;
        const int nameStart = i;
        while (i < tag.size() && tag.at(i) != '=' && !isXmlSpace(tag.at(i)))
            ++i;
        if (tag.midRef(nameStart, i - nameStart) != a.first)
            return false;
        while (i < tag.size() && tag.at(i) != '"' && tag.at(i) != '\'')
            ++i;
        if (i >= tag.size())
            return false;
        const QChar quote = tag.at(i);
        const int valueEnd = tag.indexOf(quote, i + 1);
        if (valueEnd < 0 || !resolveReferences(tag.midRef(i + 1, valueEnd - i - 1), a.second))
            return false;
        i = valueEnd + 1;
    }
    return true;
}

// An element as the DOM writes it (QDomNode::save, indentation 0).
QString savedText(const QDomElement& element)
{
    QString text;
    QTextStream stream(&text);
    element.save(stream, 0);
    stream.flush();
    return text;
}

// The content of a comment or cjoker element as the generators always took
// it: the DOM's text of the element, tags dropped, entities restored.
QString withoutTags(QString saved, const QString& tag)
{
    saved.remove("<" + tag + ">");
    saved.remove("</" + tag + ">");
    saved.remove("<" + tag + "/>");
    return saved;
}

QString unescapeMarkup(QString text)
{
    text.replace("&quot;", "\"");
    text.replace("&amp;", "&");
    text.replace("&gt;", ">");
    text.replace("&lt;", "<");
    text.remove("&#xd;");
    return text;
}

// Each step works on the text in place: a comment may be as long as
// everything its document may expand to.
QString commentOf(QString saved, const QString& tag)
{
    QString text = withoutTags(std::move(saved), tag).simplified();
    text.replace("<br/>", "<br>");
    return unescapeMarkup(std::move(text).simplified());
}

QString cjokerOf(QString saved, const QString& tag)
{
    return unescapeMarkup(withoutTags(std::move(saved), tag));
}

// Characters the DOM writes back as they are, in text and in a value
// written in double quotes.
bool plainCharacter(ushort u)
{
    return (u >= 0x20 && u < 0x7F && u != '<' && u != '&' && u != '>') || u == '\t' || u == '\n';
}

// A blank in a value the stream parser gives may have been a tab or a line
// end, which the DOM keeps.
bool plainValue(const QString& value)
{
    for (const QChar c : value) {
        const ushort u = c.unicode();
        if (u <= 0x20 || u >= 0x7F || u == '<' || u == '&' || u == '>' || u == '"')
            return false;
    }
    return true;
}

// Text, or an attribute value, written back as XML that parses to it.
QString escaped(const QStringRef& text, bool value)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '&': out += QLatin1String("&amp;"); break;
        case '<': out += QLatin1String("&lt;"); break;
        case '>': out += QLatin1String("&gt;"); break;
        case '\r': out += QLatin1String("&#13;"); break;
        case '"': value ? out += QLatin1String("&quot;") : out += c; break;
        case '\t': value ? out += QLatin1String("&#9;") : out += c; break;
        case '\n': value ? out += QLatin1String("&#10;") : out += c; break;
        default: out += c;
        }
    }
    return out;
}

// The XML declaration's encoding name, or nothing without one.
QByteArray declaredEncoding(const QByteArray& bytes)
{
    if (!bytes.startsWith("<?xml"))
        return QByteArray();
    const int end = bytes.indexOf("?>");
    const QByteArray declaration = bytes.left(end < 0 ? 0 : end);
    int i = declaration.indexOf("encoding");
    if (i < 0)
        return QByteArray();
    i += 8;
    while (i < declaration.size() && (isXmlSpace(QLatin1Char(declaration.at(i))) || declaration.at(i) == '='))
        ++i;
    if (i >= declaration.size() || (declaration.at(i) != '"' && declaration.at(i) != '\''))
        return QByteArray("?");
    const int close = declaration.indexOf(declaration.at(i), i + 1);
    return close < 0 ? QByteArray("?") : declaration.mid(i + 1, close - i - 1);
}

// The text of a document, as both parsers decode it. Pure ASCII declared
// as UTF-8 (or not declared) is kept as its bytes: every parser reads it
// alike, and a character is a byte, so offsets need no decoded copy.
class DocumentText
{
public:
    explicit DocumentText(const QByteArray& raw)
    {
        bool plainAscii = true;
        for (const char c : raw) {
            if (c <= 0) {   // NUL, or a byte above 0x7F
                plainAscii = false;
                break;
            }
        }
        const QByteArray encoding = declaredEncoding(raw).toLower();
        if (plainAscii && (encoding.isEmpty() || encoding == "utf-8" || encoding == "utf8")) {
            bytes = raw;
            return;
        }
        text = decodeXmlText(raw);
    }

    bool ascii() const { return !bytes.isNull(); }
    bool prescan(XmlError& error, XmlEntities& entities, int maxDepth) const
    {
        // The stream parser reads it: it makes the defaults elements lack,
        // which the reader drops.
        return ascii() ? prescanXml(QLatin1String(bytes.constData(), bytes.size()), error, &entities, maxDepth, 0,
                                    XmlReader::Stream)
                       : prescanXml(QStringView(text), error, &entities, maxDepth, 0, XmlReader::Stream);
    }
    QString mid(int from, int count) const
    {
        return ascii() ? QString::fromLatin1(bytes.constData() + from, count) : text.mid(from, count);
    }
    QChar at(int i) const { return ascii() ? QChar(QLatin1Char(bytes.at(i))) : text.at(i); }
    int lastIndexOf(char c, int from) const
    {
        return ascii() ? bytes.lastIndexOf(c, from) : text.lastIndexOf(QLatin1Char(c), from);
    }
    int size() const { return ascii() ? bytes.size() : text.size(); }
    QByteArray bytesMid(int from, int count) const { return bytes.mid(from, count); }

private:
    QByteArray bytes;
    QString text;
};

// A stream parser fed with the text a piece at a time: given the whole
// text at once it would hold a decoded copy of all of it.
class FedReader
{
public:
    explicit FedReader(const DocumentText& text) : text(text) { reader.setNamespaceProcessing(false); }

    QXmlStreamReader::TokenType next()
    {
        for (;;) {
            const QXmlStreamReader::TokenType token = reader.readNext();
            if (token != QXmlStreamReader::Invalid || reader.error() != QXmlStreamReader::PrematureEndOfDocumentError
                || !feed())
                return token;
        }
    }

    bool atEnd() const
    {
        return reader.atEnd()
               && (reader.error() != QXmlStreamReader::PrematureEndOfDocumentError || fed >= text.size());
    }

    // Adds the next piece of the text; false when all of it was given.
    bool feed()
    {
        if (fed >= text.size())
            return false;
        int count = std::min(kPiece, text.size() - fed);
        if (text.ascii()) {
            reader.addData(text.bytesMid(fed, count));
        } else {
            // A character in two halves must not be split between pieces.
            if (fed + count < text.size() && text.at(fed + count - 1).isHighSurrogate())
                ++count;
            reader.addData(text.mid(fed, count));
        }
        fed += count;
        return true;
    }

    QXmlStreamReader& stream() { return reader; }
    QXmlStreamReader* operator->() { return &reader; }
    const QXmlStreamReader* operator->() const { return &reader; }

private:
    static constexpr int kPiece = 1 << 20;

    const DocumentText& text;
    QXmlStreamReader reader;
    int fed = 0;
};

// A well-formed document read token by token; values and comment content
// come from its text as written. An element an entity made has no text of
// its own in the document: the stream reports its tokens at the offset just
// past the reference, so it takes everything from the stream.
class StreamSource : public HwXmlSource
{
public:
    StreamSource(std::unique_ptr<DocumentText> document, XmlEntities entities)
        : text(std::move(document)), xml(*text), entities(std::move(entities))
    {
    }

    bool nextChild(HwXmlElement& child) override
    {
        if (!levels.isEmpty() && levels.last().ended)
            return false;
        while (!xml.atEnd()) {
            switch (xml.next()) {
            case QXmlStreamReader::StartElement:
                open(child);
                return true;
            case QXmlStreamReader::EndElement:
                if (!levels.isEmpty())
                    levels.last().ended = true;
                return false;
            default:
                break;
            }
        }
        return false;
    }

    void close() override
    {
        if (!levels.last().ended)
            skipToEnd();
        levels.removeLast();
    }

    QString commentText() override { return contentText(true); }
    QString cjokerText() override { return contentText(false); }

private:
    struct Level {
        int contentStart;   // just past the start tag; -1 when an entity made the element
        bool ended;
        QString tag;
        // What the DOM holds of the start tag: no attribute defaults.
        QVector<QPair<QString, QString>> written;
    };
    // The content of an element: its text alone when it holds no markup
    // and no reference; where the element stands in the document's text,
    // or for one an entity made, its content as XML.
    struct Content {
        bool plain;
        QString inner;
        int from;
        int to;
    };

    void open(HwXmlElement& child)
    {
        child.tag = xml->qualifiedName().toString();
        child.line = int(xml->lineNumber());
        child.attributes.clear();
        const QXmlStreamAttributes attributes = xml->attributes();
        bool blankInValues = false;
        // The reader takes no attribute default, as the DOM gives none.
        for (const QXmlStreamAttribute& a : attributes) {
            if (a.isDefault())
                continue;
            child.attributes.append({a.qualifiedName().toString(), a.value().toString()});
            blankInValues = blankInValues || a.value().contains(' ');
        }
        const int end = int(xml->characterOffset());
        // A start tag in the document ends in ">" where the stream stands;
        // one an entity made stands past the reference, in its ";".
        const bool written = end > 0 && text->at(end - 1) == '>';
        // A blank in a value may have been a tab or a line end.
        if (written && blankInValues) {
            const QString tag = startTag(end);
            QVector<QPair<QString, QString>> raw = child.attributes;
            const bool normalised = tag.contains('\t') || tag.contains('\n') || tag.contains('\r');
            if (normalised && rawAttributes(tag, raw))
                child.attributes = raw;
        }
        levels.append({written ? end : -1, false, child.tag, child.attributes});
    }

    // The start tag that ends at `end`: no "<" can stand inside one.
    QString startTag(int end) const
    {
        const int start = text->lastIndexOf('<', end - 1);
        return text->mid(start, end - start);
    }

    // Passes over the rest of the innermost open element; `markup`, when
    // given, receives it as XML that parses to the same nodes.
    void skipToEnd(QString* markup = nullptr)
    {
        int depth = 0;
        while (!xml.atEnd()) {
            const QXmlStreamReader::TokenType token = xml.next();
            if (token == QXmlStreamReader::StartElement) {
                ++depth;
            } else if (token == QXmlStreamReader::EndElement) {
                if (depth == 0)
                    break;
                --depth;
            }
            if (markup)
                appendToken(*markup);
        }
        levels.last().ended = true;
    }

    void appendToken(QString& out)
    {
        switch (xml->tokenType()) {
        case QXmlStreamReader::StartElement:
            out += '<' + xml->qualifiedName();
            for (const QXmlStreamAttribute& a : xml->attributes()) {
                if (!a.isDefault())
                    out += ' ' + a.qualifiedName() + "=\"" + escaped(a.value(), true) + '"';
            }
            out += '>';
            break;
        case QXmlStreamReader::EndElement:
            out += "</" + xml->qualifiedName() + '>';
            break;
        case QXmlStreamReader::Characters:
            if (xml->isCDATA())
                out += "<![CDATA[" + xml->text() + "]]>";
            else
                out += escaped(xml->text(), false);
            break;
        case QXmlStreamReader::Comment:
            out += "<!--" + xml->text() + "-->";
            break;
        case QXmlStreamReader::ProcessingInstruction:
            out += "<?" + xml->processingInstructionTarget();
            if (!xml->processingInstructionData().isEmpty())
                out += ' ' + xml->processingInstructionData();
            out += "?>";
            break;
        default:
            break;
        }
    }

    // Reads the rest of the innermost open element and hands back its text.
    Content readContent()
    {
        Level& level = levels.last();
        if (level.ended)
            return {true, QString(), -1, -1};
        if (level.contentStart < 0) {
            // Made by an entity: its content is the stream's.
            QString inner;
            skipToEnd(&inner);
            bool plain = true;
            for (int i = 0; plain && i < inner.size(); ++i)
                plain = plainCharacter(inner.at(i).unicode());
            return {plain, inner, -1, -1};
        }
        const int start = level.contentStart;
        skipToEnd();
        const int end = int(xml->characterOffset());
        // An empty element has no end tag of its own.
        const int innerEnd = end == start ? start : text->lastIndexOf('<', end - 1);
        bool plain = true;
        for (int i = start; plain && i < innerEnd; ++i)
            plain = plainCharacter(text->at(i).unicode());
        return {plain, plain ? text->mid(start, innerEnd - start) : QString(), text->lastIndexOf('<', start - 1), end};
    }

    // Start tag to end tag, as the DOM is to parse it.
    QString wholeOf(const Content& content) const
    {
        if (content.from >= 0)
            return text->mid(content.from, content.to - content.from);
        const Level& level = levels.last();
        QString whole = '<' + level.tag;
        for (const auto& a : level.written)
            whole += ' ' + a.first + "=\"" + escaped(QStringRef(&a.second), true) + '"';
        return whole + '>' + content.inner + "</" + level.tag + '>';
    }

    // The text of the innermost open element as a comment or a cjoker takes
    // it from the DOM's form of the element.
    QString contentText(bool comment)
    {
        const Content content = readContent();
        const Level& level = levels.last();
        // Plain text under a start tag of at most one plain value, as nearly
        // every comment and cjoker is: the DOM writes it back as is (text of
        // blanks alone makes no node) and orders no attributes, so what the
        // tags leave is known without a parse.
        if (content.plain && level.written.size() <= 1
            && (level.written.isEmpty() || plainValue(level.written.first().second))) {
            const bool blank = content.inner.trimmed().isEmpty();
            QString text;
            if (!level.written.isEmpty())
                text = '<' + level.tag + ' ' + level.written.first().first + "=\"" + level.written.first().second
                       + (blank ? "\"/>" : "\">");
            if (!blank)
                text += content.inner;
            return comment ? std::move(text).simplified() : text + '\n';
        }
        return fragmentText(content, comment ? commentOf : cjokerOf);
    }

    // The element on its own, after declarations of the entities it uses,
    // parsed as the whole document once was: its text is the DOM's, line
    // ends and all. Only what it uses is declared again, so the cost is the
    // element's and that of its entities, which the pre-scan counted: it
    // may expand as far as the whole document might. One an entity made
    // uses none: the stream has expanded them.
    QString fragmentText(const Content& content, QString (*textOf)(QString saved, const QString& tag)) const
    {
        QString saved;
        QString tag;
        {
            QDomDocument doc;
            XmlError error;
            const Level& level = levels.last();
            const QString whole = wholeOf(content);
            const QString declarations =
                level.contentStart < 0 ? QString() : entities.declarationsFor(whole, level.tag);
            if (!readXmlDocument(declarations + whole, doc, error, text->size()))
                return QString();
            const QDomElement element = doc.documentElement();
            saved = savedText(element);
            tag = element.tagName();
        }
        // The DOM is gone before its text is worked on.
        return textOf(std::move(saved), tag);
    }

    const std::unique_ptr<DocumentText> text;
    FedReader xml;
    QVector<Level> levels;
    const XmlEntities entities;
};

} // namespace

std::unique_ptr<HwXmlSource> openHwXml(const Logger& logger, const QString& path, int maxDepth)
{
    // The whole file, also from a pipe or a device that reports no size.
    QByteArray raw;
    const ReadStatus read = readWholeFile(path, raw, kMaxTextFileSize);
    if (!read) {
        logReadFailure(logger, path, read);
        return nullptr;
    }
    // Said first: the parser's line tells only that the document ended.
    if (raw.isEmpty())
        logger.error("%s is empty: a hardware description (XML) expected", utf8(path).constData());
    auto text = std::make_unique<DocumentText>(raw);

    // The whole document is checked before anything is read from it; what
    // the checks refuse is the document's failure.
    XmlError error;
    XmlEntities entities;
    if (!text->prescan(error, entities, maxDepth)) {
        parseFailure(logger, path, error.message, error.line, error.column);
        return nullptr;
    }
    FedReader scan(*text);
    if (!scanXml(scan.stream(), error, [&scan] { return scan.feed(); }, maxDepth)) {
        parseFailure(logger, path, error.message, error.line, error.column);
        return nullptr;
    }
    return std::make_unique<StreamSource>(std::move(text), std::move(entities));
}
