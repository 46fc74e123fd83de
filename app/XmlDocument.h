#pragma once

#include <QByteArray>
#include <QString>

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

// Why a document was refused, in the parser's words, and where.
struct XmlError
{
    QString message;
    int line = 0;
    int column = 0;
};

// Reads every token of `reader` without recursion, refusing a document that
// is not well-formed (duplicated attributes, undeclared entities and
// references to characters XML cannot hold included), whose elements nest
// deeper than `maxDepth` (at most kMaxXmlDepth; entity replacement text
// counted), or whose DTD nests declarations deeper than that. Names are
// taken as written, without namespace processing. `more`, when given, adds
// the next piece of the text to the reader and gives false when nothing is
// left.
bool scanXml(QXmlStreamReader& reader, XmlError& error, const std::function<bool()>& more = {},
             int maxDepth = kMaxXmlDepth);

// A document's bytes decoded as the DOM parser decodes them: byte order
// marks and the declared encoding followed, bytes that are no character of
// it replaced, as the readers always took them.
QString decodeXmlText(const QByteArray& bytes);

// The DOM of a document that scanXml has passed: every XML input is read
// through here, so no recursive parser ever sees an unchecked text. A
// refusal of the scan is the document's failure, never a reason to try the
// more lenient DOM parser. Bytes are decoded first (decodeXmlText), so that
// both parsers see the same characters.
bool readXmlDocument(const QByteArray& text, QDomDocument& doc, XmlError& error);
bool readXmlDocument(const QString& text, QDomDocument& doc, XmlError& error);
