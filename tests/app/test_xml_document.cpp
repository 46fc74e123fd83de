#include "XmlDocument.h"

#include <QDomDocument>
#include <QXmlStreamReader>
#include <gtest/gtest.h>

namespace {

QByteArray nested(int levels)
{
    return QByteArray("<a>").repeated(levels) + QByteArray("</a>").repeated(levels);
}

QByteArray dtdNested(int levels)
{
    return "<!DOCTYPE r [\n<!ELEMENT r " + QByteArray("(").repeated(levels) + "b" + QByteArray(")").repeated(levels)
           + ">\n]>\n<r/>";
}

// Entities e0..e(n-1), each but the first referring to the one before; the
// document uses the last. The declarations stand on one line.
QByteArray entityChain(int n, bool loop = false)
{
    QByteArray dtd = "<!DOCTYPE r [<!ENTITY e0 \"" + QByteArray(loop ? "&e" + QByteArray::number(n - 1) + ";" : "x")
                     + "\">";
    for (int i = 1; i < n; ++i)
        dtd += "<!ENTITY e" + QByteArray::number(i) + " \"&e" + QByteArray::number(i - 1) + ";\">";
    return dtd + "]>\n<r>&e" + QByteArray::number(n - 1) + ";</r>";
}

int firstLineLength(const QByteArray& text)
{
    return text.indexOf('\n');
}

// Every document the DOM parser alone would take, or would recurse into
// too deeply, is refused before it; the rest reads as before.
TEST(XmlDocument, RefusesWhatTheDomMustNotSee)
{
    const struct {
        const char* what;
        QByteArray text;
        const char* message;  // null: accepted
        int line;
        int column;
    } cases[] = {
        {"at the limit", nested(256), nullptr, 0, 0},
        {"one level more", nested(257), "elements nested deeper than 256 levels", 1, 3 * 257},
        {"far deeper", nested(100000), "elements nested deeper than 256 levels", 1, 3 * 257},
        {"through an entity", "<!DOCTYPE a [<!ENTITY e \"<b><b></b></b>\">]>\n" + nested(255).insert(255 * 3, "&e;"),
         "elements nested deeper than 256 levels", 2, 255 * 3 + 3},
        {"DTD at the limit", dtdNested(256), nullptr, 0, 0},
        {"DTD one level more", dtdNested(257), "declarations nested deeper than 256 levels", 2, 12 + 257},
        {"entity chain at the limit", entityChain(256), nullptr, 0, 0},
        {"entity chain one longer", entityChain(257), "entities nested deeper than 256 levels", 1,
         firstLineLength(entityChain(257))},
        {"long entity chain", entityChain(20000), "entities nested deeper than 256 levels", 1,
         firstLineLength(entityChain(20000))},
        {"entity loop", entityChain(3, true), "entities nested deeper than 256 levels", 1,
         firstLineLength(entityChain(3, true))},
        {"duplicated attribute", "<r a='1' a='2'/>", "Attribute 'a' redefined.", 1, 16},
        {"undeclared entity", "<r>\n&undef;</r>", "Entity 'undef' not declared.", 2, 7},
        {"character 0", "<r>&#0;</r>", "Invalid character reference.", 1, 7},
        {"not closed", "<r><s></r>", "Opening and ending tag mismatch.", 1, 10},
        {"no element", "<?xml version='1.0'?>", "Premature end of document.", 1, 21},
        // Without namespace processing, as the DOM reads: a prefix is part of the name.
        {"undeclared prefix", "<p:r p:a='1'/>", nullptr, 0, 0},
        // Bytes are decoded as the DOM decodes them, as packages always were read.
        {"declared encoding", "<?xml version='1.0' encoding='gb2312'?><r a='\xc4\xe3'/>", nullptr, 0, 0},
        {"bytes that are no UTF-8", "<r a='\xe9'/>", nullptr, 0, 0},
    };
    for (const auto& c : cases) {
        QDomDocument doc;
        XmlError error;
        const bool ok = readXmlDocument(c.text, doc, error);
        EXPECT_EQ(ok, c.message == nullptr) << c.what << ": " << error.message.toStdString();
        if (c.message) {
            EXPECT_EQ(error.message.toStdString(), c.message) << c.what;
            EXPECT_EQ(error.line, c.line) << c.what;
            EXPECT_EQ(error.column, c.column) << c.what;
            EXPECT_TRUE(doc.documentElement().isNull()) << c.what;
        } else {
            EXPECT_FALSE(doc.documentElement().isNull()) << c.what;
        }
        // The same text as characters gives the same answer.
        XmlError textError;
        EXPECT_EQ(readXmlDocument(QString::fromUtf8(c.text), doc, textError), ok) << c.what;
        EXPECT_EQ(textError.message, error.message) << c.what;
    }
}

// A reader fed a piece at a time, as a large document is read, is checked
// the same way across the pieces.
TEST(XmlDocument, ScanFollowsATextFedInPieces)
{
    for (const QByteArray& text : {nested(256), nested(300), QByteArray("<r a='1'\n a='2'/>")}) {
        QXmlStreamReader whole(text);
        XmlError wholeError;
        const bool wholeOk = scanXml(whole, wholeError);

        QXmlStreamReader pieces;
        int fed = 0;
        XmlError pieceError;
        const bool piecesOk = scanXml(pieces, pieceError, [&] {
            if (fed >= text.size())
                return false;
            pieces.addData(text.mid(fed++, 1));
            return true;
        });
        EXPECT_EQ(piecesOk, wholeOk) << text.left(20).toStdString();
        EXPECT_EQ(pieceError.message, wholeError.message);
        EXPECT_EQ(pieceError.line, wholeError.line);
        EXPECT_EQ(pieceError.column, wholeError.column);
    }
    // A caller may ask for less depth, never for more.
    QXmlStreamReader shallow(nested(10));
    XmlError error;
    EXPECT_FALSE(scanXml(shallow, error, {}, 9));
    QXmlStreamReader deep(nested(300));
    EXPECT_FALSE(scanXml(deep, error, {}, 1000));
}

} // namespace
