#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringView>
#include <QVector>

#include <functional>

class QDomDocument;
class QXmlStreamReader;

// Deepest element nesting an XML input may have, the document element being
// level 1. Real documents stay far below it: a package's configuration
// nests 7 levels, a pac diff configuration 4, a dump profile 4, a hardware
// description a dozen. The DOM parser and the readers built on it recurse
// once per level, so a document nested thousands deep would only exhaust
// the stack.
constexpr int kMaxXmlDepth = 256;

// Most attributes one element may have. Real documents give an element a
// dozen at most; the parsers compare each attribute with every one before
// it, so ten thousands on one element cost seconds.
constexpr int kMaxXmlAttributes = 256;

// What all entity references of a document together (and the attribute
// defaults its elements are given) may expand to: the larger of this many
// characters and kXmlExpansionFactor times the document. Real documents
// expand to a few times their DTD at most; the parsers hold and walk the
// whole expansion.
constexpr qint64 kMinXmlExpansion = qint64(16) << 20;
constexpr qint64 kXmlExpansionFactor = 16;

// The nodes (elements, attributes, pieces of text, comments) that entity
// references and attribute defaults together may add to a document: the
// larger of kMinXmlExpansionNodes and one for every
// kXmlCharactersPerExpansionNode characters of the document. An entity
// whose expansion holds characters only adds none: they join the text
// around them. No reader keeps an attribute default: the DOM makes none,
// and the stream parser's, which the hardware reader drops, count as
// characters only. The DOM
// spends some 200 to 450 bytes on a node, so a few characters of markup
// in an entity referred to many times would otherwise cost gigabytes well
// within the bound on characters.
constexpr qint64 kMinXmlExpansionNodes = qint64(1) << 16;
constexpr qint64 kXmlCharactersPerExpansionNode = 8;

// Most entity declarations a document may hold, parameter entities,
// external and repeated ones and those a parameter entity makes included.
// Real documents declare a handful; the DOM parser compares each one with
// every one declared before it, and so does a fragment of a hardware
// description with those it uses.
constexpr int kMaxXmlEntityDeclarations = 256;

// Most attributes a document's attribute-list declarations may declare
// together (a default value, "#REQUIRED" or "#IMPLIED" ends each). Real
// documents declare none or a few; the stream parser compares each one
// with every one declared before it, and every start tag with all of them.
constexpr int kMaxXmlDeclaredAttributes = 256;

// Why a document was refused, in the parser's words, and where.
struct XmlError
{
    QString message;
    int line = 0;
    int column = 0;
};

// The internal general entities a document declares, as the pre-scan read
// them: enough to parse a piece of the document on its own.
class XmlEntities
{
public:
    // The document type declaration, named `root`, that declares the
    // entities `fragment` refers to and those they refer to, in the
    // document's order; empty when it refers to none. Its size is that of
    // what the fragment uses, never that of the whole DTD.
    QString declarationsFor(QStringView fragment, const QString& root) const;

    struct Entity {
        QString name;
        QString text;            // the replacement text
        QVector<int> refers;     // the entities the text refers to
    };
    QVector<Entity> entities;    // in declaration order, the first of a name
    QHash<QString, int> byName;
};

// The parser that reads a document. The DOM applies no attribute default;
// the stream parser makes each default declared for an attribute an
// element lacks, and its reader drops it.
enum class XmlReader { Dom, Stream };

// The check that comes before any parser sees a document: it reads the
// text once without expanding anything and refuses a document whose entity
// references together would expand past the bounds above, in characters or
// in nodes (nested references multiply, parameter entities count, and so
// do the characters of attribute defaults where `reader` makes them), whose element has
// more than kMaxXmlAttributes attributes, whose DTD declares more than
// kMaxXmlEntityDeclarations entities or kMaxXmlDeclaredAttributes
// attributes, that refers to an entity not declared or declared external
// (no external subset or entity is ever read, so the parsers would drop
// the reference), or whose entities nest deeper than `maxDepth`. `entities`, when given, receives
// the internal general entities. The bounds that grow with the document
// take `wholeSize` characters for its size when that is more: a piece of a
// document that was checked whole may expand as far as the whole.
bool prescanXml(QStringView text, XmlError& error, XmlEntities* entities = nullptr, int maxDepth = kMaxXmlDepth,
                qint64 wholeSize = 0, XmlReader reader = XmlReader::Dom);
// The same for text that is ASCII as bytes.
bool prescanXml(QLatin1String text, XmlError& error, XmlEntities* entities = nullptr, int maxDepth = kMaxXmlDepth,
                qint64 wholeSize = 0, XmlReader reader = XmlReader::Dom);

// Reads every token of `reader` without recursion, refusing a document that
// is not well-formed (duplicated attributes, undeclared entities and
// references to characters XML cannot hold included), whose elements nest
// deeper than `maxDepth` (at most kMaxXmlDepth; entity replacement text
// counted), or whose DTD nests declarations deeper than that. Names are
// taken as written, without namespace processing. `more`, when given, adds
// the next piece of the text to the reader and gives false when nothing is
// left. Only a text that prescanXml passed may be given: the parser expands
// entities as it reads.
bool scanXml(QXmlStreamReader& reader, XmlError& error, const std::function<bool()>& more = {},
             int maxDepth = kMaxXmlDepth);

// A document's bytes decoded as the DOM parser decodes them: byte order
// marks and the declared encoding followed, bytes that are no character of
// it replaced, as the readers always took them.
QString decodeXmlText(const QByteArray& bytes);

// The DOM of a document that prescanXml and scanXml have passed: every XML
// input is read through here, so no parser that recurses or expands ever
// sees an unchecked text. A refusal of the checks is the document's
// failure, never a reason to try the more lenient DOM parser. Bytes are decoded first (decodeXmlText), so that
// both parsers see the same characters.
bool readXmlDocument(const QByteArray& text, QDomDocument& doc, XmlError& error);
// `wholeSize` as for prescanXml.
bool readXmlDocument(const QString& text, QDomDocument& doc, XmlError& error, qint64 wholeSize = 0);
