#include "XmlDocument.h"

#include <QBuffer>
#include <QDomDocument>
#include <QHash>
#include <QRegularExpression>
#include <QVector>
#include <QXmlInputSource>
#include <QXmlStreamReader>

#include <algorithm>

namespace {

void fail(XmlError& error, const QString& message, qint64 line, qint64 column)
{
    error.message = message;
    error.line = int(line);
    error.column = int(column);
}

// Content models in a DTD nest with parentheses, which the DOM parser
// follows recursively; the stream parser takes the DTD as one token. Every
// parenthesis counts, also one in a literal: nothing real comes near the
// limit either way.
bool checkDtd(const QXmlStreamReader& reader, XmlError& error, int maxDepth)
{
    const QStringRef dtd = reader.text();
    int depth = 0;
    for (int i = 0; i < dtd.size(); ++i) {
        const QChar c = dtd.at(i);
        if (c == ')') {
            depth = std::max(0, depth - 1);
        } else if (c == '(' && ++depth > maxDepth) {
            // The reader stands at the end of the DTD: count back to the
            // parenthesis.
            const QStringRef after = dtd.mid(i);
            const int linesAfter = after.count(QLatin1Char('\n'));
            const int lineStart = dtd.lastIndexOf(QLatin1Char('\n'), i) + 1;
            // Columns count the characters read on the line, the
            // parenthesis included, as the reader's own do.
            const qint64 column = linesAfter == 0 ? std::max<qint64>(1, reader.columnNumber() - (dtd.size() - i) + 1)
                                                  : qint64(i - lineStart + 1);
            fail(error, QString("declarations nested deeper than %1 levels").arg(maxDepth),
                 reader.lineNumber() - linesAfter, column);
            return false;
        }
    }
    return true;
}

// An entity whose text refers to another is expanded by the DOM parser once
// per step of the chain, each time anew: a chain of 20,000 declarations
// kept it busy for over a minute. Chains count as nesting.
bool checkEntityChains(const QXmlStreamReader& reader, XmlError& error, int maxDepth)
{
    const QXmlStreamEntityDeclarations declarations = reader.entityDeclarations();
    if (declarations.isEmpty())
        return true;
    QHash<QString, int> index;
    for (int i = 0; i < declarations.size(); ++i)
        index.insert(declarations.at(i).name().toString(), i);
    // The entities each text refers to, by index.
    static const QRegularExpression reference("&([^\\s&;#]+);");
    QVector<QVector<int>> refers(declarations.size());
    for (int i = 0; i < declarations.size(); ++i) {
        auto it = reference.globalMatch(declarations.at(i).value());
        while (it.hasNext()) {
            const auto found = index.constFind(it.next().captured(1));
            if (found != index.constEnd())
                refers[i].append(found.value());
        }
    }
    // Depth of every chain, without recursion: 0 not worked out yet, -1 on
    // the path being followed (a loop is as deep as it gets).
    QVector<int> depth(declarations.size(), 0);
    for (int start = 0; start < declarations.size(); ++start) {
        if (depth[start] != 0)
            continue;
        QVector<QPair<int, int>> path{{start, 0}};
        depth[start] = -1;
        while (!path.isEmpty()) {
            auto& [at, next] = path.last();
            if (next < refers[at].size()) {
                const int to = refers[at][next++];
                if (depth[to] == -1 || depth[to] >= maxDepth || path.size() >= maxDepth) {
                    fail(error, QString("entities nested deeper than %1 levels").arg(maxDepth), reader.lineNumber(),
                         reader.columnNumber());
                    return false;
                }
                if (depth[to] == 0) {
                    depth[to] = -1;
                    path.append({to, 0});
                }
                continue;
            }
            int deepest = 0;
            for (int to : refers[at])
                deepest = std::max(deepest, depth[to]);
            depth[at] = deepest + 1;
            path.removeLast();
        }
    }
    return true;
}

} // namespace

QString decodeXmlText(const QByteArray& bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    QXmlInputSource source(&buffer);
    QString text;
    text.reserve(bytes.size());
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

bool scanXml(QXmlStreamReader& reader, XmlError& error, const std::function<bool()>& more, int maxDepth)
{
    reader.setNamespaceProcessing(false);
    maxDepth = std::min(maxDepth, kMaxXmlDepth);
    int depth = 0;
    for (;;) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement:
            if (++depth > maxDepth) {
                fail(error, QString("elements nested deeper than %1 levels").arg(maxDepth), reader.lineNumber(),
                     reader.columnNumber());
                return false;
            }
            break;
        case QXmlStreamReader::EndElement:
            --depth;
            break;
        case QXmlStreamReader::DTD:
            if (!checkDtd(reader, error, maxDepth) || !checkEntityChains(reader, error, maxDepth))
                return false;
            break;
        case QXmlStreamReader::EndDocument:
            return true;
        case QXmlStreamReader::Invalid:
            if (reader.error() == QXmlStreamReader::PrematureEndOfDocumentError && more && more())
                break;
            fail(error, reader.errorString(), reader.lineNumber(), reader.columnNumber());
            return false;
        default:
            break;
        }
    }
}

bool readXmlDocument(const QByteArray& text, QDomDocument& doc, XmlError& error)
{
    return readXmlDocument(decodeXmlText(text), doc, error);
}

bool readXmlDocument(const QString& text, QDomDocument& doc, XmlError& error)
{
    QXmlStreamReader reader(text);
    if (!scanXml(reader, error))
        return false;
    QString message;
    int line = 0;
    int column = 0;
    if (!doc.setContent(text, false, &message, &line, &column)) {
        fail(error, message, line, column);
        return false;
    }
    return true;
}
