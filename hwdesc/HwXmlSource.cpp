#include "HwXmlSource.h"

#include "DevDescModel.h"

#include <QDomDocument>
#include <QFile>
#include <QXmlInputSource>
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

QByteArray utf8(const QString& text)
{
    return text.toUtf8();
}

void parseFailure(const Logger& logger, const QString& path, const QString& message, int line, int column)
{
    logger.error("faile to parse %s, %s, line %d column%d", utf8(path).constData(), utf8(message).constData(), line,
                 column);
}

// The document decoded exactly as the DOM parser decodes it (byte order
// marks, the XML declaration's encoding), so that offsets into the text
// and the parser that checks it agree.
QString decodedDocument(QFile& file)
{
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    QXmlInputSource source(&file);
    QString text;
    for (;;) {
        source.fetchData();
        const QString chunk = source.data();
        if (chunk.isEmpty())
            break;
        text += chunk;
    }
    QT_WARNING_POP
    return text;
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
bool rawAttributes(const QStringRef& tag, QVector<QPair<QString, QString>>& attributes)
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
        if (tag.mid(nameStart, i - nameStart) != a.first)
            return false;
        while (i < tag.size() && tag.at(i) != '"' && tag.at(i) != '\'')
            ++i;
        if (i >= tag.size())
            return false;
        const QChar quote = tag.at(i);
        const int valueEnd = tag.indexOf(quote, i + 1);
        if (valueEnd < 0 || !resolveReferences(tag.mid(i + 1, valueEnd - i - 1), a.second))
            return false;
        i = valueEnd + 1;
    }
    return true;
}

// The content of a comment or cjoker element as the generators always took
// it: serialised by the DOM, tags dropped, entities restored.
QString innerMarkup(const QDomElement& element)
{
    QString text;
    QTextStream stream(&text);
    element.save(stream, 0);
    stream.flush();
    const QString tag = element.tagName();
    text.remove("<" + tag + ">");
    text.remove("</" + tag + ">");
    text.remove("<" + tag + "/>");
    return text;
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

QString domCommentText(const QDomElement& element)
{
    QString text = innerMarkup(element).simplified();
    text.replace("<br/>", "<br>");
    return unescapeMarkup(text.simplified());
}

QString domCjokerText(const QDomElement& element)
{
    return unescapeMarkup(innerMarkup(element));
}

// A document with an error the stream parser found, or one the DOM
// parser alone accepts: read from its DOM tree.
class DomSource : public HwXmlSource
{
public:
    explicit DomSource(QDomDocument document) : doc(std::move(document)) { levels.append({doc, QDomElement(), false}); }

    bool nextChild(HwXmlElement& child) override
    {
        Level& level = levels.last();
        const QDomElement next = level.started ? level.cursor.nextSiblingElement() : level.node.firstChildElement();
        level.started = true;
        level.cursor = next;
        if (next.isNull())
            return false;
        child.tag = next.tagName();
        child.line = next.lineNumber();
        child.attributes.clear();
        const QDomNamedNodeMap map = next.attributes();
        for (int i = 0; i < map.count(); ++i) {
            const QDomAttr a = map.item(i).toAttr();
            child.attributes.append({a.name(), a.value()});
        }
        levels.append({next, QDomElement(), false});
        return true;
    }

    void close() override { levels.removeLast(); }
    QString commentText() override { return domCommentText(levels.last().node.toElement()); }
    QString cjokerText() override { return domCjokerText(levels.last().node.toElement()); }

private:
    struct Level {
        QDomNode node;
        QDomElement cursor;
        bool started;
    };
    QDomDocument doc;
    QVector<Level> levels;
};

// A well-formed document read token by token; values and comment content
// come from its text as written.
class StreamSource : public HwXmlSource
{
public:
    explicit StreamSource(QString document) : text(std::move(document)), xml(text)
    {
        xml.setNamespaceProcessing(false);
    }

    bool nextChild(HwXmlElement& child) override
    {
        if (!levels.isEmpty() && levels.last().ended)
            return false;
        while (!xml.atEnd()) {
            switch (xml.readNext()) {
            case QXmlStreamReader::StartElement:
                open(child);
                return true;
            case QXmlStreamReader::EndElement:
                if (!levels.isEmpty())
                    levels.last().ended = true;
                return false;
            case QXmlStreamReader::DTD:
                doctype = xml.text().toString();
                break;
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

    QString commentText() override
    {
        const Content content = readContent();
        // Plain text, as nearly every comment is: the DOM would give it
        // back unchanged, so only the blanks are made single.
        if (content.plain)
            return content.inner.toString().simplified();
        return fragmentText(content, domCommentText);
    }

    QString cjokerText() override { return fragmentText(readContent(), domCjokerText); }

private:
    struct Level {
        int contentStart;   // just past the start tag
        bool ended;
        bool attributes;
    };
    struct Content {
        QStringRef whole;   // start tag to end tag
        QStringRef inner;
        bool plain;
    };

    void open(HwXmlElement& child)
    {
        child.tag = xml.qualifiedName().toString();
        child.line = int(xml.lineNumber());
        child.attributes.clear();
        const QXmlStreamAttributes attributes = xml.attributes();
        bool blankInValues = false;
        for (const QXmlStreamAttribute& a : attributes) {
            child.attributes.append({a.qualifiedName().toString(), a.value().toString()});
            blankInValues = blankInValues || a.value().contains(' ');
        }
        const int end = int(xml.characterOffset());
        // A blank in a value may have been a tab or a line end.
        if (blankInValues) {
            const QStringRef tag = startTag(end);
            QVector<QPair<QString, QString>> raw = child.attributes;
            const bool normalised = tag.contains('\t') || tag.contains('\n') || tag.contains('\r');
            if (normalised && rawAttributes(tag, raw))
                child.attributes = raw;
        }
        levels.append({end, false, !attributes.isEmpty()});
    }

    // The start tag that ends at `end`: no "<" can stand inside one.
    QStringRef startTag(int end) const
    {
        const int start = text.lastIndexOf('<', end - 1);
        return text.midRef(start, end - start);
    }

    void skipToEnd()
    {
        int depth = 0;
        while (!xml.atEnd()) {
            const QXmlStreamReader::TokenType token = xml.readNext();
            if (token == QXmlStreamReader::StartElement) {
                ++depth;
            } else if (token == QXmlStreamReader::EndElement) {
                if (depth == 0)
                    break;
                --depth;
            }
        }
        levels.last().ended = true;
    }

    // Reads the rest of the innermost open element and hands back its text.
    Content readContent()
    {
        Level& level = levels.last();
        const int start = level.contentStart;
        if (level.ended)
            return {text.midRef(start, 0), text.midRef(start, 0), true};
        skipToEnd();
        const int end = int(xml.characterOffset());
        const QStringRef tag = startTag(start);
        const int tagStart = start - tag.size();
        // An empty element has no end tag of its own.
        const int innerEnd = end == start ? start : text.lastIndexOf('<', end - 1);
        const QStringRef inner = text.midRef(start, innerEnd - start);
        bool plain = !level.attributes;
        for (int i = 0; plain && i < inner.size(); ++i) {
            const ushort u = inner.at(i).unicode();
            plain = (u >= 0x20 && u < 0x7F && u != '<' && u != '&' && u != '>') || u == '\t' || u == '\n';
        }
        return {text.midRef(tagStart, end - tagStart), inner, plain};
    }

    // The element on its own, after the document's DTD for the entities it
    // declares, parsed as the whole document once was: its text is the
    // DOM's, line ends and all.
    QString fragmentText(const Content& content, QString (*textOf)(const QDomElement&)) const
    {
        QDomDocument doc;
        if (!doc.setContent(doctype + content.whole.toString(), false))
            return QString();
        return textOf(doc.documentElement());
    }

    const QString text;
    QXmlStreamReader xml;
    QVector<Level> levels;
    QString doctype;
};

} // namespace

std::unique_ptr<HwXmlSource> openHwXml(const Logger& logger, const QString& path, int maxDepth)
{
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly)) {
        logger.error("failed to open %s for read", utf8(path).constData());
        return nullptr;
    }
    QString text = decodedDocument(file);

    // The whole document is checked before anything is read from it.
    {
        QXmlStreamReader scan(text);
        scan.setNamespaceProcessing(false);
        int depth = 0;
        while (!scan.atEnd()) {
            const QXmlStreamReader::TokenType token = scan.readNext();
            if (token == QXmlStreamReader::EndElement) {
                --depth;
            } else if (token == QXmlStreamReader::StartElement && ++depth > maxDepth) {
                parseFailure(logger, path, "elements nested too deeply", int(scan.lineNumber()), int(scan.columnNumber()));
                return nullptr;
            }
        }
        if (!scan.hasError())
            return std::make_unique<StreamSource>(std::move(text));
    }

    // The DOM parser says what is wrong, in its own words; what it accepts
    // after all is read from its tree.
    text.clear();
    file.seek(0);
    QDomDocument doc;
    QString message;
    int line = 0;
    int column = 0;
    if (!doc.setContent(&file, false, &message, &line, &column)) {
        parseFailure(logger, path, message, line, column);
        return nullptr;
    }
    return std::make_unique<DomSource>(std::move(doc));
}
