#include "XmlDocument.h"

#include <QBuffer>
#include <QDomDocument>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>
#include <QVector>
#include <QXmlInputSource>
#include <QXmlStreamReader>

#include <algorithm>
#include <cstring>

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

// Walks the references between entities without recursion: calls
// finish(at) for each entity after every one it refers to. False when a
// chain loops or runs deeper than maxDepth (a loop is as deep as it gets).
template <class Refers, class Finish>
bool walkEntityChains(int count, Refers refersOf, int maxDepth, Finish finish)
{
    // 0 not worked out yet, -1 on the path being followed.
    QVector<int> depth(count, 0);
    for (int start = 0; start < count; ++start) {
        if (depth[start] != 0)
            continue;
        QVector<QPair<int, int>> path {{start, 0}};
        depth[start] = -1;
        while (!path.isEmpty()) {
            auto& [at, next] = path.last();
            const QVector<int>& refers = refersOf(at);
            if (next < refers.size()) {
                const int to = refers[next++];
                if (depth[to] == -1 || depth[to] >= maxDepth || path.size() >= maxDepth)
                    return false;
                if (depth[to] == 0) {
                    depth[to] = -1;
                    path.append({to, 0});
                }
                continue;
            }
            int deepest = 0;
            for (int to : refers)
                deepest = std::max(deepest, depth[to]);
            depth[at] = deepest + 1;
            finish(at);
            path.removeLast();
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
    if (!walkEntityChains(
            declarations.size(), [&](int at) -> const QVector<int>& { return refers[at]; }, maxDepth, [](int) {})) {
        fail(error, QString("entities nested deeper than %1 levels").arg(maxDepth), reader.lineNumber(),
             reader.columnNumber());
        return false;
    }
    return true;
}


// ---- The pre-scan ----
//
// One pass over the text as written, before any parser sees it: the parsers
// expand entities while they read, so what they would expand is counted
// here. It follows XML's lexical rules only as far as it must to tell
// markup, literals and references apart; what is not well-formed is left
// to the parsers to refuse, except in the DTD, where a declaration it
// can't follow is handed to the stream parser up to that point (see
// explainStuck), so nothing past it is ever read unchecked.

inline ushort unitOf(char c)
{
    return uchar(c);
}

inline ushort unitOf(QChar c)
{
    return c.unicode();
}

template <typename Char>
struct View {
    const Char* s;
    int n;

    ushort at(int i) const { return unitOf(s[i]); }
    bool has(int i, const char* literal) const
    {
        for (int k = 0; literal[k]; ++k) {
            if (i + k >= n || at(i + k) != uchar(literal[k]))
                return false;
        }
        return true;
    }
    // The index just past the next `literal` from `from`, or -1.
    int past(int from, const char* literal) const
    {
        const ushort first = uchar(literal[0]);
        const int length = int(strlen(literal));
        for (int i = from; i < n; ++i) {
            if (at(i) == first && has(i, literal))
                return i + length;
        }
        return -1;
    }
    QString str(int from, int to) const;
};

template <>
QString View<char>::str(int from, int to) const
{
    return QString::fromLatin1(s + from, to - from);
}

template <>
QString View<QChar>::str(int from, int to) const
{
    return QString(s + from, to - from);
}

View<QChar> viewOf(const QString& text)
{
    return {text.constData(), text.size()};
}

bool isSpace(ushort c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

template <typename Char>
void skipSpaces(const View<Char>& t, int& i)
{
    while (i < t.n && isSpace(t.at(i)))
        ++i;
}

// What ends a name in markup, as far as the pre-scan needs to know.
bool endsName(ushort c)
{
    switch (c) {
    case ' ': case '\t': case '\n': case '\r': case '>': case '/': case '=': case ';': case '&': case '<':
    case '"': case '\'': case '%': case '[': case ']': case '(': case ')': case '|':
        return true;
    default:
        return false;
    }
}

template <typename Char>
int nameEnd(const View<Char>& t, int i)
{
    while (i < t.n && !endsName(t.at(i)))
        ++i;
    return i;
}

template <typename Char>
bool isPredefined(const View<Char>& t, int from, int to)
{
    for (const char* name : {"lt", "gt", "amp", "apos", "quot"}) {
        if (int(strlen(name)) == to - from && t.has(from, name))
            return true;
    }
    return false;
}

// A quoted literal at t[i]; false when it does not end.
template <typename Char>
bool skipLiteral(const View<Char>& t, int& i)
{
    if (i >= t.n || (t.at(i) != '"' && t.at(i) != '\''))
        return false;
    const ushort quote = t.at(i);
    int j = i + 1;
    while (j < t.n && t.at(j) != quote)
        ++j;
    if (j >= t.n)
        return false;
    i = j + 1;
    return true;
}

// The reference at t[i] == '&'; `i` goes past it. Character references and
// the predefined entities expand to one character and are passed over; a
// named reference goes to the visitor, and `named` says so. A '&' that
// starts no reference is passed over too: the parsers refuse it.
template <typename Char, typename Visitor>
bool lexReference(const View<Char>& t, int& i, Visitor& v, bool* named = nullptr)
{
    int j = i + 1;
    if (j < t.n && t.at(j) == '#') {
        j = nameEnd(t, j);
        i = j < t.n && t.at(j) == ';' ? j + 1 : i + 1;
        return true;
    }
    j = nameEnd(t, j);
    if (j >= t.n || t.at(j) != ';' || j == i + 1) {
        ++i;
        return true;
    }
    const int from = i + 1;
    i = j + 1;
    if (isPredefined(t, from, j))
        return true;
    if (named)
        *named = true;
    return v.reference(t.str(from, j), i);
}

// A start tag at t[i] == '<'; `i` goes past it. Attributes are counted by
// their "=" outside quoted values; the visitor hears how many there were.
template <typename Char, typename Visitor>
bool lexStartTag(const View<Char>& t, int& i, Visitor& v)
{
    const int nameFrom = i + 1;
    int j = nameEnd(t, nameFrom);
    const int nameTo = j;
    int count = 0;
    while (j < t.n) {
        const ushort c = t.at(j);
        if (c == '>') {
            ++j;
            break;
        }
        if (c == '<')
            break;
        if (c == '"' || c == '\'') {
            ++j;
            while (j < t.n && t.at(j) != c) {
                if (t.at(j) != '&')
                    ++j;
                else if (!lexReference(t, j, v))
                    return false;
            }
            j = std::min(j + 1, t.n);
            continue;
        }
        if (c == '=' && ++count > kMaxXmlAttributes && !v.tooManyAttributes(j + 1))
            return false;
        ++j;
    }
    i = j;
    return v.startTag(t, nameFrom, nameTo, j, count);
}

// The names of the attributes a start tag gives, from `from` past its
// name to `end` past the tag.
template <typename Char>
QStringList attributeNames(const View<Char>& t, int from, int end)
{
    QStringList names;
    int j = from;
    while (j < end) {
        const ushort c = t.at(j);
        if (c == '"' || c == '\'') {
            ++j;
            while (j < end && t.at(j) != c)
                ++j;
            ++j;
        } else if (isSpace(c) || c == '=' || c == '/' || c == '>') {
            ++j;
        } else {
            const int nameFrom = j;
            j = nameEnd(t, j);
            if (j == nameFrom)
                ++j;
            else
                names.append(t.str(nameFrom, j));
        }
    }
    return names;
}

// Content from t[i] on: text, elements, comments, CDATA sections and
// processing instructions. The visitor hears of every named reference in
// text and attribute values, of every start tag, of a start tag with more
// than kMaxXmlAttributes attributes, of every piece of text (characters
// between markup and named references) and of every comment, CDATA section
// and processing instruction; a false from it ends the walk.
template <typename Char, typename Visitor>
bool lexContent(const View<Char>& t, int i, Visitor& v)
{
    bool inText = false;
    while (i < t.n) {
        const ushort c = t.at(i);
        if (c == '&') {
            bool named = false;
            if (!lexReference(t, i, v, &named))
                return false;
            if (!named && !inText)
                v.text();
            inText = !named;
            continue;
        }
        if (c != '<') {
            if (!inText)
                v.text();
            inText = true;
            ++i;
            continue;
        }
        inText = false;
        int end;
        if (t.has(i, "<!--"))
            end = t.past(i + 4, "-->");
        else if (t.has(i, "<![CDATA["))
            end = t.past(i + 9, "]]>");
        else if (t.has(i, "<?"))
            end = t.past(i + 2, "?>");
        else if (i + 1 < t.n && t.at(i + 1) == '/')
            end = t.past(i + 2, ">");   // an end tag holds no reference
        else if (i + 1 < t.n && t.at(i + 1) == '!')
            end = i + 2;   // the parsers refuse it
        else if (!lexStartTag(t, i, v))
            return false;
        else
            continue;
        if (end < 0)
            return true;   // the rest is inside it: the parsers refuse the document
        if (t.at(i + 1) != '/')
            v.markup();
        i = end;
    }
    return true;
}

// The replacement text of the entity literal at t[i]: character references
// expanded, entity references kept for later. False when it does not end.
template <typename Char>
bool replacementText(const View<Char>& t, int& i, QString& out)
{
    const ushort quote = t.at(i);
    int j = i + 1;
    while (j < t.n && t.at(j) != quote) {
        if (t.at(j) == '&' && j + 1 < t.n && t.at(j + 1) == '#') {
            const bool hex = j + 2 < t.n && t.at(j + 2) == 'x';
            int k = j + (hex ? 3 : 2);
            uint code = 0;
            for (; k < t.n && t.at(k) != ';' && t.at(k) != quote; ++k) {
                const int digit = QChar(t.at(k)).digitValue();
                const ushort lower = t.at(k) | 0x20;
                const int value = digit >= 0 ? digit : hex && lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
                if (value < 0 || value >= (hex ? 16 : 10))
                    break;
                code = std::min<uint>(code * (hex ? 16 : 10) + uint(value), 0x110000);
            }
            if (k < t.n && t.at(k) == ';' && code > 0 && code <= 0x10FFFF) {
                if (QChar::requiresSurrogates(code)) {
                    out += QChar(QChar::highSurrogate(code));
                    out += QChar(QChar::lowSurrogate(code));
                } else {
                    out += QChar(ushort(code));
                }
                j = k + 1;
                continue;
            }
        }
        out += QChar(t.at(j));
        ++j;
    }
    if (j >= t.n)
        return false;
    i = j + 1;
    return true;
}

QString undeclared(const QString& name)
{
    return QString("Entity '%1' not declared.").arg(name);
}

QString externalEntity(const QString& name)
{
    return QString("external entity '%1' is never read").arg(name);
}

QString nestedEntities(int maxDepth)
{
    return QString("entities nested deeper than %1 levels").arg(maxDepth);
}

// Sums of sizes stop well short of overflowing.
qint64 sum(qint64 a, qint64 b)
{
    constexpr qint64 cap = qint64(1) << 60;
    return std::min(cap, a + b);
}

template <typename Char>
class Prescan
{
public:
    Prescan(View<Char> doc, XmlError& error, int maxDepth, qint64 wholeSize, XmlReader reader)
        : doc(doc), error(error), maxDepth(std::min(maxDepth, kMaxXmlDepth)),
          applyDefaults(reader == XmlReader::Stream),
          limit(std::max(kMinXmlExpansion, kXmlExpansionFactor * std::max(qint64(doc.n), wholeSize))),
          nodeLimit(std::max(kMinXmlExpansionNodes,
                             std::max(qint64(doc.n), wholeSize) / kXmlCharactersPerExpansionNode))
    {
    }

    bool run(XmlEntities* out)
    {
        int i = 0;
        if (doc.n > 0 && doc.at(0) == 0xFEFF)
            ++i;
        // The prolog: declarations, comments and the document type.
        for (;;) {
            skipSpaces(doc, i);
            int end = -2;
            if (doc.has(i, "<?"))
                end = doc.past(i + 2, "?>");
            else if (doc.has(i, "<!--"))
                end = doc.past(i + 4, "-->");
            else if (doc.has(i, "<!DOCTYPE") && !lexDoctype(i))
                return stuckAt >= 0 ? explainStuck() : false;
            else if (!doc.has(i, "<!DOCTYPE"))
                break;
            if (end == -1)
                return true;   // unterminated: the parsers refuse it
            if (end >= 0)
                i = end;
        }
        Document visitor {*this};
        if (!lexContent(doc, i, visitor))
            return false;
        if (out)
            exportEntities(*out);
        return true;
    }

private:
    // A start tag: its name and the attributes it gives.
    struct Tag {
        QString name;
        QStringList given;
    };
    struct Declared {
        QString name;
        QString text;
        bool parameter = false;
        bool external = false;
        // Worked out after the DTD, for general entities.
        QVector<int> refers;
        QVector<Tag> tags;  // start tags in the text, when attribute defaults count
        QString bad;        // why a reference to it must be refused
        qint64 base = 0;    // its expansion without attribute defaults
        qint64 size = 0;    // its expansion
        qint64 markup = 0;  // elements, attributes, comments... of its own text
        qint64 texts = 0;   // pieces of text in its own text
        qint64 nodes = 0;   // what its expansion makes
        bool holdsMarkup = false;   // its expansion, through the entities it names too
        bool defaulted = false;     // its expansion takes attribute defaults
    };
    // A default declared for an element: the attribute and the characters
    // the parser makes of it.
    struct Default {
        QString attribute;
        qint64 size = 0;
    };
    struct Literal {
        QString element;
        QString attribute;
        QString text;
        int at;
    };
    // What adds to the expansion, for the message of a refusal.
    enum Source { Entities = 1, Defaults = 2 };

    // Content of the document itself.
    struct Document {
        Prescan& p;
        bool reference(const QString& name, int end) { return p.useEntity(name, end); }
        template <typename T>
        bool startTag(const View<T>& t, int from, int to, int end, int)
        {
            if (p.defaults.isEmpty())
                return true;
            const QString name = t.str(from, to);
            if (!p.defaults.contains(name))
                return true;
            const qint64 added = p.defaultsTaken({name, attributeNames(t, to, end)});
            return added == 0 || p.add(added, 0, end, Defaults);
        }
        bool tooManyAttributes(int at)
        {
            return p.fail(QString("more than %1 attributes on one element").arg(kMaxXmlAttributes), at);
        }
        // The document's own nodes are its size.
        void text() {}
        void markup() {}
    };

    // The replacement text of a general entity, or an attribute default.
    struct Replacement {
        Prescan& p;
        Declared& into;
        bool reference(const QString& name, int)
        {
            const auto it = p.general.constFind(name);
            if (it == p.general.constEnd() || p.declared[it.value()].external) {
                if (into.bad.isEmpty())
                    into.bad = it == p.general.constEnd() ? undeclared(name) : externalEntity(name);
            } else {
                into.refers.append(it.value());
            }
            return true;
        }
        template <typename T>
        bool startTag(const View<T>& t, int from, int to, int end, int attributes)
        {
            if (p.applyDefaults && !p.literals.isEmpty())
                into.tags.append({t.str(from, to), attributeNames(t, to, end)});
            into.markup += 1 + attributes;
            return true;
        }
        bool tooManyAttributes(int)
        {
            return p.fail(QString("more than %1 attributes on one element").arg(kMaxXmlAttributes), p.dtdEnd);
        }
        void text() { ++into.texts; }
        void markup() { ++into.markup; }
    };

    bool fail(const QString& message, int at)
    {
        int line = 1;
        int lineStart = 0;
        for (int k = 0; k < at && k < doc.n; ++k) {
            const ushort c = doc.at(k);
            if (c == '\n' || (c == '\r' && (k + 1 >= doc.n || doc.at(k + 1) != '\n'))) {
                ++line;
                lineStart = k + 1;
            }
        }
        error.message = message;
        error.line = line;
        error.column = at - lineStart;
        return false;
    }

    bool stuck(int at)
    {
        stuckAt = at;
        return false;
    }

    // What a lexer of a declaration gives when it refused the document.
    static constexpr int kRefused = -2;

    int stuckIndex(int at)
    {
        stuckAt = at;
        return -1;
    }

    // Everything before a declaration the pre-scan could not follow was
    // counted: the stream parser reads up to a little past it (what it
    // could expand there is bounded by the few references that fit) and
    // names the fault. If it finds none, the two disagree, and the document
    // is refused all the same.
    bool explainStuck()
    {
        const int upTo = int(std::min<qint64>(doc.n, qint64(stuckAt) + 256));
        QXmlStreamReader reader;
        reader.setNamespaceProcessing(false);
        addTo(reader, upTo);
        QXmlStreamReader::TokenType token;
        do {
            token = reader.readNext();
        } while (token != QXmlStreamReader::Invalid && token != QXmlStreamReader::DTD
                 && token != QXmlStreamReader::StartElement);
        if (reader.error() != QXmlStreamReader::NoError
            && (reader.error() != QXmlStreamReader::PrematureEndOfDocumentError || upTo == doc.n)) {
            error.message = reader.errorString();
            error.line = int(reader.lineNumber());
            error.column = int(reader.columnNumber());
            return false;
        }
        return fail("document type declaration not understood", stuckAt);
    }

    void addTo(QXmlStreamReader& reader, int upTo);

    bool add(qint64 size, qint64 nodes, int at, int source)
    {
        sources |= source;
        // A refusal names what expanded.
        const QString what = sources == Entities   ? "entities"
                             : sources == Defaults ? "attribute defaults"
                                                   : "entities and attribute defaults";
        total = sum(total, size);
        if (total > limit)
            return fail(QString("%1 expand to more than %2 characters").arg(what).arg(limit), at);
        totalNodes = sum(totalNodes, nodes);
        if (totalNodes > nodeLimit)
            return fail(QString("%1 expand to more than %2 nodes").arg(what).arg(nodeLimit), at);
        return true;
    }

    // The characters of the defaults a start tag takes: one for each
    // attribute declared for its element that it does not give itself.
    qint64 defaultsTaken(const Tag& tag) const
    {
        qint64 added = 0;
        const auto it = defaults.constFind(tag.name);
        if (it == defaults.constEnd())
            return added;
        for (const Default& d : it.value()) {
            if (!tag.given.contains(d.attribute))
                added = sum(added, d.size);
        }
        return added;
    }

    bool useEntity(const QString& name, int end)
    {
        const auto it = general.constFind(name);
        if (it == general.constEnd())
            return fail(undeclared(name), end);
        const Declared& entity = declared[it.value()];
        if (entity.external)
            return fail(externalEntity(name), end);
        if (!entity.bad.isEmpty())
            return fail(entity.bad, end);
        return add(entity.size, entity.nodes, end, entity.defaulted ? Entities | Defaults : Entities);
    }

    bool lexDoctype(int& i)
    {
        int j = i + 9;
        if (j >= doc.n || !isSpace(doc.at(j)))
            return stuck(j);
        skipSpaces(doc, j);
        const int nameFrom = j;
        j = nameEnd(doc, j);
        if (j == nameFrom)
            return stuck(j);
        skipSpaces(doc, j);
        if (doc.has(j, "SYSTEM") || doc.has(j, "PUBLIC")) {
            const bool twoLiterals = doc.at(j) == 'P';
            j += 6;
            skipSpaces(doc, j);
            if (!skipLiteral(doc, j))
                return stuck(j);
            if (twoLiterals) {
                skipSpaces(doc, j);
                if (!skipLiteral(doc, j))
                    return stuck(j);
            }
            skipSpaces(doc, j);
        }
        if (j < doc.n && doc.at(j) == '[') {
            ++j;
            if (!lexSubset(doc, j, true, 0, 0))
                return false;
            ++j;   // the "]"
            skipSpaces(doc, j);
        }
        if (j >= doc.n || doc.at(j) != '>')
            return stuck(j);
        i = j + 1;
        dtdEnd = i;
        return analyse();
    }

    // Declarations up to the "]" that ends the internal subset (`main`, the
    // document's own text), or to the end of a parameter entity's text,
    // which is read where it is referred to; messages then point at that
    // reference (`reportAt`).
    template <typename T>
    bool lexSubset(const View<T>& t, int& i, bool main, int reportAt, int depth)
    {
        const auto here = [&](int k) { return main ? k : reportAt; };
        for (;;) {
            skipSpaces(t, i);
            if (i >= t.n)
                return main ? stuck(t.n) : true;
            const ushort c = t.at(i);
            if (c == ']' && main)
                return true;
            int end = -1;
            if (c == '%') {
                if (!lexParameterReference(t, i, here, depth))
                    return false;
                continue;
            } else if (t.has(i, "<!--")) {
                end = t.past(i + 4, "-->");
            } else if (t.has(i, "<?")) {
                end = t.past(i + 2, "?>");
            } else if (t.has(i, "<!ENTITY")) {
                // Repeated ones and those a parameter entity makes count
                // too: the parsers read each of them.
                if (++entityDeclarations > kMaxXmlEntityDeclarations)
                    return fail(QString("more than %1 entities declared").arg(kMaxXmlEntityDeclarations),
                                here(i + 8));
                end = lexEntity(t, i + 8, here);
            } else if (t.has(i, "<!ATTLIST")) {
                end = lexAttlist(t, i + 9, here);
                if (end == kRefused)
                    return false;
            } else if (t.has(i, "<!ELEMENT") || t.has(i, "<!NOTATION")) {
                end = i + 2;
                while (end < t.n && t.at(end) != '>') {
                    if ((t.at(end) == '"' || t.at(end) == '\'') && !skipLiteral(t, end))
                        end = t.n;
                    else if (t.at(end) != '>')
                        ++end;
                }
                end = end < t.n ? end + 1 : -1;
            } else {
                return stuck(here(i));
            }
            if (end < 0)
                return stuckAt >= 0 ? false : stuck(here(t.n));
            i = end;
        }
    }

    template <typename T, typename Here>
    bool lexParameterReference(const View<T>& t, int& i, const Here& here, int depth)
    {
        const int j = nameEnd(t, i + 1);
        if (j >= t.n || t.at(j) != ';' || j == i + 1)
            return stuck(here(i));
        const auto it = parameter.constFind(t.str(i + 1, j));
        const int at = here(j + 1);
        i = j + 1;
        // An undeclared or external one is the parsers' to judge: nothing is
        // read for it, and the stream parser takes no declaration after it
        // (it could have declared the same names first).
        if (it == parameter.constEnd() || declared[it.value()].external) {
            unread = true;
            return true;
        }
        if (active.contains(it.value()))
            return stuck(at);   // the parsers refuse a loop
        if (depth + 1 > maxDepth)
            return fail(nestedEntities(maxDepth), at);
        const QString text = declared[it.value()].text;
        if (!add(text.size(), 0, at, Entities))
            return false;
        active.append(it.value());
        int k = 0;
        const bool ok = lexSubset(viewOf(text), k, false, at, depth + 1);
        active.removeLast();
        return ok;
    }

    // After "<!ENTITY"; gives the index past the declaration, or -1.
    template <typename T, typename Here>
    int lexEntity(const View<T>& t, int j, const Here& here)
    {
        if (j >= t.n || !isSpace(t.at(j)))
            return stuckIndex(here(j));
        skipSpaces(t, j);
        Declared entity;
        if (j < t.n && t.at(j) == '%') {
            entity.parameter = true;
            ++j;
            skipSpaces(t, j);
        }
        const int nameFrom = j;
        j = nameEnd(t, j);
        if (j == nameFrom)
            return stuckIndex(here(j));
        entity.name = t.str(nameFrom, j);
        skipSpaces(t, j);
        if (j < t.n && (t.at(j) == '"' || t.at(j) == '\'')) {
            if (!replacementText(t, j, entity.text))
                return -1;
        } else if (t.has(j, "SYSTEM") || t.has(j, "PUBLIC")) {
            const bool twoLiterals = t.at(j) == 'P';
            j += 6;
            skipSpaces(t, j);
            if (!skipLiteral(t, j))
                return -1;
            if (twoLiterals) {
                skipSpaces(t, j);
                if (!skipLiteral(t, j))
                    return -1;
            }
            skipSpaces(t, j);
            if (t.has(j, "NDATA")) {
                j += 5;
                skipSpaces(t, j);
                j = nameEnd(t, j);
            }
            entity.external = true;
        } else {
            return stuckIndex(here(j));
        }
        skipSpaces(t, j);
        if (j >= t.n || t.at(j) != '>')
            return stuckIndex(here(j));
        // The first declaration of a name is the one that holds.
        QHash<QString, int>& names = entity.parameter ? parameter : general;
        if (!unread && !names.contains(entity.name)) {
            names.insert(entity.name, declared.size());
            declared.append(entity);
        }
        return j + 1;
    }

    // After "<!ATTLIST": every quoted literal is a default value. Each
    // attribute declared ends in one, "#REQUIRED" or "#IMPLIED"; gives
    // kRefused past kMaxXmlDeclaredAttributes of them.
    template <typename T, typename Here>
    int lexAttlist(const View<T>& t, int j, const Here& here)
    {
        if (j >= t.n || !isSpace(t.at(j)))
            return stuckIndex(here(j));
        skipSpaces(t, j);
        const int nameFrom = j;
        j = nameEnd(t, j);
        const QString element = t.str(nameFrom, j);
        // Each attribute declared begins with its name.
        QString attribute;
        bool named = false;
        while (j < t.n && t.at(j) != '>') {
            if (t.at(j) == '"' || t.at(j) == '\'') {
                const int from = j + 1;
                if (!skipLiteral(t, j))
                    return -1;
                literals.append({element, attribute, t.str(from, j - 1), here(from)});
            } else if (t.has(j, "#REQUIRED") || t.has(j, "#IMPLIED")) {
                j = nameEnd(t, j + 1);
            } else {
                const int from = j;
                if (!named && !isSpace(t.at(j)))
                    j = nameEnd(t, j);
                if (j > from) {
                    attribute = t.str(from, j);
                    named = true;
                } else {
                    ++j;
                }
                continue;
            }
            named = false;
            if (++declaredAttributes > kMaxXmlDeclaredAttributes) {
                fail(QString("more than %1 attributes declared").arg(kMaxXmlDeclaredAttributes), here(j));
                return kRefused;
            }
        }
        return j < t.n ? j + 1 : -1;
    }

    // The general entities once the DTD is read: what each refers to, how
    // deep the chains go, and what each expands to.
    bool analyse()
    {
        for (Declared& entity : declared) {
            if (entity.parameter || entity.external)
                continue;
            Replacement visitor {*this, entity};
            if (!lexContent(viewOf(entity.text), 0, visitor))
                return false;
        }
        // Each entity is finished after those it refers to.
        QVector<int> finished;
        if (!walkEntityChains(
                declared.size(), [&](int at) -> const QVector<int>& { return declared[at].refers; }, maxDepth,
                [&](int at) { finished.append(at); }))
            return fail(nestedEntities(maxDepth), dtdEnd);
        for (int k : finished) {
            Declared& entity = declared[k];
            entity.base = entity.text.size();
            for (int to : entity.refers) {
                entity.base = sum(entity.base, declared[to].base);
                if (entity.bad.isEmpty())
                    entity.bad = declared[to].bad;
            }
        }
        // An element that lacks an attribute declared with a default is
        // given it, as long as it expands (a default may refer to no entity
        // holding an element), by the reader that applies defaults.
        for (const Literal& literal : literals) {
            Declared value;
            value.text = literal.text;
            Replacement visitor {*this, value};
            if (!lexContent(viewOf(value.text), 0, visitor))
                return false;
            qint64 size = value.text.size();
            for (int to : value.refers) {
                size = sum(size, declared[to].base);
                if (value.bad.isEmpty())
                    value.bad = declared[to].bad;
            }
            if (!value.bad.isEmpty())
                return fail(value.bad, literal.at);
            // The parser makes the attribute, name and value, for each
            // element that lacks it, and the reader drops it: its
            // characters count, no node.
            if (applyDefaults)
                defaults[literal.element].append({literal.attribute, sum(size, literal.attribute.size() + 1)});
        }
        for (int k : finished) {
            Declared& entity = declared[k];
            entity.size = entity.text.size();
            entity.holdsMarkup = entity.markup > 0;
            for (int to : entity.refers) {
                entity.size = sum(entity.size, declared[to].size);
                entity.nodes = sum(entity.nodes, declared[to].nodes);
                entity.holdsMarkup = entity.holdsMarkup || declared[to].holdsMarkup;
                entity.defaulted = entity.defaulted || declared[to].defaulted;
            }
            // Characters alone make no node, also those of entities named
            // in them: they join the text around them.
            if (entity.holdsMarkup)
                entity.nodes = sum(entity.nodes, entity.markup + entity.texts);
            for (const Tag& tag : entity.tags) {
                const qint64 added = defaultsTaken(tag);
                entity.size = sum(entity.size, added);
                entity.defaulted = entity.defaulted || added > 0;
            }
        }
        return true;
    }

    void exportEntities(XmlEntities& out) const
    {
        QVector<int> index(declared.size(), -1);
        for (int k = 0; k < declared.size(); ++k) {
            if (declared[k].parameter || declared[k].external)
                continue;
            index[k] = out.entities.size();
            out.byName.insert(declared[k].name, index[k]);
            out.entities.append({declared[k].name, declared[k].text, {}});
        }
        for (int k = 0; k < declared.size(); ++k) {
            if (index[k] < 0)
                continue;
            for (int to : declared[k].refers)
                out.entities[index[k]].refers.append(index[to]);
        }
    }

    const View<Char> doc;
    XmlError& error;
    const int maxDepth;
    const bool applyDefaults;
    const qint64 limit;
    const qint64 nodeLimit;
    qint64 total = 0;
    qint64 totalNodes = 0;
    int entityDeclarations = 0;
    int declaredAttributes = 0;
    int dtdEnd = 0;
    int stuckAt = -1;
    QVector<Declared> declared;
    QHash<QString, int> general;
    QHash<QString, int> parameter;
    QVector<Literal> literals;
    QHash<QString, QVector<Default>> defaults;   // by element, where the reader applies them
    int sources = 0;   // what has expanded so far
    QVector<int> active;   // the parameter entities being read
    bool unread = false;   // a parameter entity was not read
};

// The entities a fragment refers to, by index.
struct CollectReferences {
    const XmlEntities& entities;
    QVector<int> found;
    bool reference(const QString& name, int)
    {
        const auto it = entities.byName.constFind(name);
        if (it != entities.byName.constEnd())
            found.append(it.value());
        return true;
    }
    template <typename T>
    bool startTag(const View<T>&, int, int, int, int)
    {
        return true;
    }
    bool tooManyAttributes(int) { return true; }
    void text() {}
    void markup() {}
};

template <>
void Prescan<char>::addTo(QXmlStreamReader& reader, int upTo)
{
    reader.addData(QByteArray(doc.s, upTo));
}

template <>
void Prescan<QChar>::addTo(QXmlStreamReader& reader, int upTo)
{
    reader.addData(QString(doc.s, upTo));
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

QString XmlEntities::declarationsFor(QStringView fragment, const QString& root) const
{
    if (entities.isEmpty())
        return QString();
    CollectReferences collect {*this, {}};
    lexContent(View<QChar> {fragment.data(), int(fragment.size())}, 0, collect);
    if (collect.found.isEmpty())
        return QString();
    // What it uses, in declaration order: a fragment costs what it uses,
    // whatever the document declares.
    QVector<int> used;
    QSet<int> seen;
    QVector<int> pending = collect.found;
    while (!pending.isEmpty()) {
        const int k = pending.takeLast();
        if (seen.contains(k))
            continue;
        seen.insert(k);
        used.append(k);
        pending += entities[k].refers;
    }
    std::sort(used.begin(), used.end());
    QString out = "<!DOCTYPE " + root + " [";
    for (int k : used) {
        // A literal whose replacement text is the entity's own.
        QString literal = entities[k].text;
        literal.replace('&', "&#38;").replace('%', "&#37;").replace('"', "&#34;");
        out += "<!ENTITY " + entities[k].name + " \"" + literal + "\">";
    }
    return out + "]>";
}

bool prescanXml(QStringView text, XmlError& error, XmlEntities* entities, int maxDepth, qint64 wholeSize,
                XmlReader reader)
{
    return Prescan<QChar>({text.data(), int(text.size())}, error, maxDepth, wholeSize, reader).run(entities);
}

bool prescanXml(QLatin1String text, XmlError& error, XmlEntities* entities, int maxDepth, qint64 wholeSize,
                XmlReader reader)
{
    return Prescan<char>({text.data(), text.size()}, error, maxDepth, wholeSize, reader).run(entities);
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
        case QXmlStreamReader::EntityReference:
            // One the parser could not resolve (it may let that pass when
            // the document has an external subset): nothing else ever will.
            fail(error, undeclared(reader.name().toString()), reader.lineNumber(), reader.columnNumber());
            return false;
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

bool readXmlDocument(const QString& text, QDomDocument& doc, XmlError& error, qint64 wholeSize)
{
    if (!prescanXml(QStringView(text), error, nullptr, kMaxXmlDepth, wholeSize))
        return false;
    {
        // Ended before the DOM parse: what it holds of the expansion would
        // stand beside the DOM's.
        QXmlStreamReader reader(text);
        if (!scanXml(reader, error))
            return false;
    }
    QString message;
    int line = 0;
    int column = 0;
    if (!doc.setContent(text, false, &message, &line, &column)) {
        fail(error, message, line, column);
        return false;
    }
    return true;
}
