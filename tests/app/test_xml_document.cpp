#include "XmlDocument.h"

#include <QDomDocument>
#include <QXmlStreamReader>
#include <gtest/gtest.h>

namespace {

// A text read in full, and what the reader must say of it.
struct ReadCase {
    const char* what;
    QByteArray text;
    const char* message;  // null: accepted
    int line;
    int column;
};

bool expectRead(const ReadCase& c, QDomDocument& doc, XmlError& error)
{
    const bool ok = readXmlDocument(c.text, doc, error);
    EXPECT_EQ(ok, c.message == nullptr) << c.what << ": " << error.message.toStdString();
    if (c.message) {
        EXPECT_EQ(error.message.toStdString(), c.message) << c.what;
        EXPECT_EQ(error.line, c.line) << c.what;
        EXPECT_EQ(error.column, c.column) << c.what;
    }
    return ok;
}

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

// Where the declaration of entity `name` begins, past "<!ENTITY".
int declarationColumn(const QByteArray& text, const QByteArray& name)
{
    return text.indexOf("<!ENTITY " + name + " ") + 8;
}

// Every document the DOM parser alone would take, or would recurse into
// too deeply, is refused before it; the rest reads as before.
TEST(XmlDocument, RefusesWhatTheDomMustNotSee)
{
    const ReadCase cases[] = {
        {"at the limit", nested(256), nullptr, 0, 0},
        {"one level more", nested(257), "elements nested deeper than 256 levels", 1, 3 * 257},
        {"far deeper", nested(100000), "elements nested deeper than 256 levels", 1, 3 * 257},
        {"through an entity", "<!DOCTYPE a [<!ENTITY e \"<b><b></b></b>\">]>\n" + nested(255).insert(255 * 3, "&e;"),
         "elements nested deeper than 256 levels", 2, 255 * 3 + 3},
        {"DTD at the limit", dtdNested(256), nullptr, 0, 0},
        {"DTD one level more", dtdNested(257), "declarations nested deeper than 256 levels", 2, 12 + 257},
        {"entity chain at the limit", entityChain(256), nullptr, 0, 0},
        // A longer chain needs more entities than a document may declare.
        {"entity chain one longer", entityChain(257), "more than 256 entities declared", 1,
         declarationColumn(entityChain(257), "e256")},
        {"long entity chain", entityChain(20000), "more than 256 entities declared", 1,
         declarationColumn(entityChain(20000), "e256")},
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
        const bool ok = expectRead(c, doc, error);
        if (c.message)
            EXPECT_TRUE(doc.documentElement().isNull()) << c.what;
        else
            EXPECT_FALSE(doc.documentElement().isNull()) << c.what;
        // The same text as characters gives the same answer.
        XmlError textError;
        EXPECT_EQ(readXmlDocument(QString::fromUtf8(c.text), doc, textError), ok) << c.what;
        EXPECT_EQ(textError.message, error.message) << c.what;
    }
}

// A document whose references expand to `total` characters in `refs`
// references on line 2 of an entity of `size` characters.
QByteArray amplified(int size, int refs)
{
    return "<!DOCTYPE r [<!ENTITY a \"" + QByteArray(size, 'x') + "\">]>\n<r>" + QByteArray("&a;").repeated(refs)
           + "</r>";
}

// What the pre-scan says of a text read by `reader`, as characters and as
// ASCII bytes (both must agree); empty when it passes.
std::string prescanned(const QByteArray& text, XmlEntities* entities = nullptr, XmlReader reader = XmlReader::Dom)
{
    XmlError bytesError;
    const bool bytesOk =
        prescanXml(QLatin1String(text.constData(), text.size()), bytesError, entities, kMaxXmlDepth, 0, reader);
    const QString characters = QString::fromLatin1(text);
    XmlError textError;
    const bool textOk = prescanXml(QStringView(characters), textError, nullptr, kMaxXmlDepth, 0, reader);
    if (bytesOk != textOk || bytesError.message != textError.message || bytesError.line != textError.line
        || bytesError.column != textError.column)
        return "bytes and characters disagree: " + bytesError.message.toStdString() + " / "
               + textError.message.toStdString();
    if (textOk)
        return std::string();
    return QString("%1, line %2 column %3")
        .arg(textError.message)
        .arg(textError.line)
        .arg(textError.column)
        .toStdString();
}

std::string at(const char* message, int line, int column)
{
    return QString("%1, line %2 column %3").arg(message).arg(line).arg(column).toStdString();
}

// Whatever the parsers would expand (entity references, nested ones
// multiplied, parameter entities in the DTD, attribute defaults the stream
// parser gives every element) is counted before they see the text, up to
// the larger of 16 MiB and 16 times the document; so are the attributes of
// one element. Refusals name the place where the count went past the
// bound, and what expanded.
TEST(XmlDocument, PrescanBoundsWhatTheTextExpandsTo)
{
    const QByteArray over = "entities expand to more than 16777216 characters";
    // Past 1 MiB the bound is 16 times the document, which grows by 3
    // characters a reference while the expansion grows by 4096.
    const QByteArray large = "<!-- " + QByteArray(3 << 19, 'c') + " -->\n";
    const auto amplifiedAfter = [](const QByteArray& head, int refs) { return head + amplified(4096, refs); };
    const qint64 largeBase = amplifiedAfter(large, 0).size();
    const int largeRefs = int(16 * largeBase / (4096 - 16 * 3));
    const QByteArray largeOver = "entities expand to more than "
                                 + QByteArray::number(16 * (largeBase + 3 * (largeRefs + 1))) + " characters";
    QByteArray nested = "<!DOCTYPE r [<!ENTITY a \"" + QByteArray(1024, 'x') + "\"><!ENTITY b \""
                        + QByteArray("&a;").repeated(64) + "\"><!ENTITY c \"" + QByteArray("&b;").repeated(64)
                        + "\">]>\n<r>";
    QByteArray parameters = "<!DOCTYPE r [<!ENTITY % p \"<!-- " + QByteArray(4087, 'x') + " -->\">\n";
    // Each default the stream parser makes is 4,096 characters: d="y...".
    QByteArray defaults = "<!DOCTYPE r [<!ATTLIST e d CDATA \"" + QByteArray(4094, 'y') + "\">]>\n<r>";
    const QByteArray attributes = "<r><e";
    QByteArray attributeList;
    for (int i = 0; i < 257; ++i)
        attributeList += " a" + QByteArray::number(i) + "='" + QByteArray::number(i) + "'";
    const int before257 = attributeList.indexOf(" a256=");
    const struct {
        const char* what;
        QByteArray text;
        std::string verdict;
    } cases[] = {
        {"at the bound", amplified(4096, 4096), ""},
        {"one reference more", amplified(4096, 4097), at(over, 2, 3 + 3 * 4097)},
        {"nested references multiply", nested + QByteArray("&c;").repeated(3) + "</r>", ""},
        {"one nested reference more", nested + QByteArray("&c;").repeated(4) + "</r>", at(over, 2, 3 + 3 * 4)},
        {"16 times a large document", amplifiedAfter(large, largeRefs), ""},
        {"past 16 times a large document", amplifiedAfter(large, largeRefs + 1),
         at(largeOver.constData(), 3, 3 + 3 * (largeRefs + 1))},
        {"parameter entities", parameters + QByteArray("%p;").repeated(4096) + "\n]>\n<r/>", ""},
        {"one parameter entity more", parameters + QByteArray("%p;").repeated(4097) + "\n]>\n<r/>",
         at(over, 2, 3 * 4097)},
        {"references in comments, CDATA and instructions", amplified(4096, 0).replace(
             "<r>", "<r><!-- " + QByteArray("&a;").repeated(5000) + " --><![CDATA[" + QByteArray("&a;").repeated(5000)
                        + "]]><?pi " + QByteArray("&a;").repeated(5000) + "?>"), ""},
        {"256 attributes", attributes + attributeList.left(before257) + "/></r>", ""},
        {"257 attributes", attributes + attributeList + "/></r>",
         at("more than 256 attributes on one element", 1, 5 + before257 + 6)},
        {"257 attributes in an entity", "<!DOCTYPE r [<!ENTITY e \"<e" + attributeList + "/>\">]>\n<r/>",
         at("more than 256 attributes on one element", 1, int(attributeList.size()) + 33)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(prescanned(c.text), c.verdict) << c.what;

    // The DOM gives an element no default at all.
    const QByteArray defaultsOver = "attribute defaults expand to more than 16777216 characters";
    const QByteArray taken = defaults + QByteArray("<e/>").repeated(4096) + "</r>";
    const QByteArray oneMore = defaults + QByteArray("<e/>").repeated(4097) + "</r>";
    EXPECT_EQ(prescanned(taken, nullptr, XmlReader::Stream), "");
    EXPECT_EQ(prescanned(oneMore, nullptr, XmlReader::Stream), at(defaultsOver, 2, 3 + 4 * 4097));
    EXPECT_EQ(prescanned(oneMore), "");
}

// The DTD holds at most 256 entity declarations (each one the parsers
// read counts: parameter, external and repeated ones, and those a
// parameter entity makes each time it is referred to) and declares at most
// 256 attributes; entity references and attribute defaults add at most
// the larger of 65,536 nodes and one per 8 characters of the document,
// each element, attribute, piece of text, comment, CDATA section and
// processing instruction a node, characters alone none.
TEST(XmlDocument, PrescanBoundsDeclarationsAndNodes)
{
    const auto entities = [](int general, const QByteArray& more = "") {
        QByteArray dtd = "<!DOCTYPE r [";
        for (int i = 0; i < general; ++i)
            dtd += "<!ENTITY e" + QByteArray::number(i) + " \"x\">";
        return dtd + more + "]>\n<r/>";
    };
    QByteArray parameters;
    for (int i = 0; i < 55; ++i)
        parameters += "<!ENTITY % p" + QByteArray::number(i) + " \"x\">";
    const QByteArray mixed = entities(200, parameters + "<!ENTITY x SYSTEM \"x.ent\"><!ENTITY y SYSTEM \"y.ent\">");
    const QByteArray repeating = "<!DOCTYPE r [<!ENTITY % p \"<!ENTITY q 'x'>\">";
    const auto repeated = [&](int refs) { return repeating + QByteArray("%p;").repeated(refs) + "]>\n<r>&q;</r>"; };

    // Attributes declared in every form, over two declarations; `declared`
    // holds where each one's declaration ends.
    const char* const kinds[] = {" CDATA #REQUIRED", " CDATA #IMPLIED", " CDATA #FIXED 'v'", " (x|y) \"x\"",
                                 " NOTATION (n) #IMPLIED", " ID #IMPLIED"};
    QByteArray attlist = "<!DOCTYPE r [<!NOTATION n SYSTEM 'n'><!ATTLIST e";
    QVector<int> declared;
    for (int i = 0; i < 257; ++i) {
        if (i == 128)
            attlist += "><!ATTLIST f";
        attlist += " a" + QByteArray::number(i) + kinds[i % 6];
        declared.append(attlist.size());
    }
    const auto attributes = [&](int count) { return attlist.left(declared[count - 1]) + ">]>\n<r/>"; };

    const QByteArray nodesOver = "entities expand to more than 65536 nodes";
    const auto referred = [](const QByteArray& dtd, const QByteArray& content) {
        return "<!DOCTYPE r [" + dtd + "]>\n<r>" + content + "</r>";
    };
    const QByteArray sixteen = "<!ENTITY m \"" + QByteArray("<a/>").repeated(16) + "\">";
    const QByteArray seven = "<!ENTITY m \"<a x='1' y='2'>t</a><!--c--><?p x?><![CDATA[d]]>\">";
    // d expands to 4096 characters, the most the DOM parser takes of one entity.
    const QByteArray nested = "<!ENTITY b \"<a/>\"><!ENTITY c \"" + QByteArray("&b;").repeated(32)
                              + "\"><!ENTITY d \"" + QByteArray("&c;").repeated(32) + "\">";
    const QByteArray names = "<!ENTITY w \"b\"><!ENTITY v \"a&w;\">";
    // Past 512 KiB the bound is one node per 8 characters: 8192 references
    // of 16 nodes each make a document of 1 MiB exactly.
    const QByteArray tail = "<!DOCTYPE r [" + sixteen + "]>\n<r></r>";
    const QByteArray large = "<!-- " + QByteArray(1024000 - 10 - int(tail.size()), 'c') + " -->\n";
    const auto largeWith = [&](int refs) { return large + referred(sixteen, QByteArray("&m;").repeated(refs)); };

    const struct {
        const char* what;
        QByteArray text;
        std::string verdict;
    } cases[] = {
        {"256 entities declared", entities(256), ""},
        {"257 entities declared", entities(257), at("more than 256 entities declared", 1,
                                                     declarationColumn(entities(257), "e256"))},
        {"parameter and external entities count", mixed,
         at("more than 256 entities declared", 1, declarationColumn(mixed, "y"))},
        {"a parameter entity declaring 255 times", repeated(255), ""},
        {"a parameter entity declaring 256 times", repeated(256),
         at("more than 256 entities declared", 1, int(repeating.size()) + 3 * 256)},
        {"256 attributes declared", attributes(256), ""},
        {"257 attributes declared", attributes(257), at("more than 256 attributes declared", 1, declared[256])},
        {"markup at the node bound", referred(sixteen, QByteArray("&m;").repeated(4096)), ""},
        {"one reference more", referred(sixteen, QByteArray("&m;").repeated(4097)), at(nodesOver, 2, 3 + 3 * 4097)},
        {"attributes, text, comments, instructions, CDATA", referred(seven, QByteArray("&m;").repeated(9362)), ""},
        {"one reference more of those", referred(seven, QByteArray("&m;").repeated(9363)),
         at(nodesOver, 2, 3 + 3 * 9363)},
        {"characters only make none", referred("<!ENTITY t \"xyz\">", QByteArray("&t;").repeated(100000)), ""},
        {"nor characters naming characters", referred(names, QByteArray("&v;").repeated(100000)), ""},
        {"characters naming markup make its nodes and their own",
         referred(names + "<!ENTITY m \"<a/>\"><!ENTITY u \"x&m;y\">", QByteArray("&u;").repeated(21845)), ""},
        {"one reference more of those",
         referred(names + "<!ENTITY m \"<a/>\"><!ENTITY u \"x&m;y\">", QByteArray("&u;").repeated(21846)),
         at(nodesOver, 2, 3 + 3 * 21846)},
        {"nested references multiply", referred(nested, QByteArray("&d;").repeated(64)), ""},
        {"one nested reference more", referred(nested, QByteArray("&d;").repeated(65)), at(nodesOver, 2, 3 + 3 * 65)},
        {"one node per 8 characters of a large document", largeWith(8192), ""},
        {"past it", largeWith(8193), at("entities expand to more than 131072 nodes", 3, 3 + 3 * 8193)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(prescanned(c.text), c.verdict) << c.what;
        // What the pre-scan lets through, the parsers read.
        QDomDocument doc;
        XmlError error;
        if (c.verdict.empty())
            EXPECT_TRUE(readXmlDocument(c.text, doc, error)) << c.what << ": " << error.message.toStdString();
    }
    EXPECT_EQ(largeWith(8192).size(), 1 << 20);

    // Chains of entities nest: with fewer levels allowed, fewer entities
    // than may be declared make a chain too deep.
    XmlError error;
    EXPECT_TRUE(prescanXml(QLatin1String(entityChain(8)), error, nullptr, 8)) << error.message.toStdString();
    EXPECT_FALSE(prescanXml(QLatin1String(entityChain(9)), error, nullptr, 8));
    EXPECT_EQ(error.message.toStdString(), "entities nested deeper than 8 levels");
    EXPECT_EQ(error.column, firstLineLength(entityChain(9)));
}

// An attribute default adds characters only where the parser makes it
// (the stream parser, to an element that lacks the attribute; the DOM
// never) and never a node, since no reader keeps one. A refusal names the
// defaults, and entities only where one expanded.
TEST(XmlDocument, DefaultsCountWhereTheParserMakesThem)
{
    // Each default is 4,096 characters: its name, "=" and its value.
    const QByteArray attlist =
        "<!ATTLIST e a CDATA \"" + QByteArray(4094, 'y') + "\" b CDATA '" + QByteArray(4094, 'z') + "'>";
    const auto document = [&](const QByteArray& dtd, const QByteArray& element, int count) {
        return "<!DOCTYPE r [" + attlist + dtd + "]>\n<r>" + element.repeated(count) + "</r>";
    };
    const QByteArray defaultsOver = "attribute defaults expand to more than 16777216 characters";
    const QByteArray bothOver = "entities and attribute defaults expand to more than 16777216 characters";
    const QByteArray entity = "<!ENTITY m \"<e a='1'/>\">";
    const QByteArray entityGiving = "<!ENTITY m \"<e a='1' b='2'/>\">";
    // 70,000 registers lacking three attributes: 210,000 defaults, in a
    // document whose entities may make 182,391 nodes.
    QByteArray registers =
        "<!DOCTYPE chip [<!ATTLIST reg access CDATA \"rw\" group CDATA \"g\" note CDATA \"\">]>\n<chip>";
    for (int i = 0; i < 70000; ++i)
        registers += "<reg name=\"r" + QByteArray::number(i) + "\"/>\n";
    registers += "</chip>\n";
    // A reference to m makes its 10 characters and b's default.
    const int references = (16 << 20) / (10 + 4096);
    const struct {
        const char* what;
        QByteArray text;
        std::string stream;   // the verdict where the stream parser reads it; the DOM reads them all
    } cases[] = {
        {"two each", document("", "<e/>", 2048), ""},
        {"one element more", document("", "<e/>", 2049), at(defaultsOver, 2, 3 + 4 * 2049)},
        {"given ones are not taken", document("", "<e a='1'/>", 4096), ""},
        {"one element more of those", document("", "<e a='1'/>", 4097), at(defaultsOver, 2, 3 + 10 * 4097)},
        {"all given", document("", "<e a='1' b='2'/>", 8192), ""},
        {"an entity's element takes them", document(entity, "&m;", references), ""},
        {"one reference more", document(entity, "&m;", references + 1), at(bothOver, 2, 3 + 3 * (references + 1))},
        {"an entity's element giving them", document(entityGiving, "&m;", references + 1), ""},
        {"70,000 registers make no node", registers, ""},
        // Twice as many bare elements as the bound has nodes, each taking
        // one short default.
        {"300,000 elements make no node",
         "<!DOCTYPE r [<!ATTLIST e a CDATA 'y'>]>\n<r>" + QByteArray("<e/>").repeated(300000) + "</r>", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(prescanned(c.text, nullptr, XmlReader::Stream), c.stream) << c.what;
        EXPECT_EQ(prescanned(c.text), "") << c.what;
    }
    QDomDocument doc;
    XmlError error;
    EXPECT_TRUE(readXmlDocument(registers, doc, error)) << error.message.toStdString();
}

// No external subset or entity is ever read, so a reference to an entity
// the document does not declare itself can never be resolved: refused with
// its place, also where the parsers would let it pass (an external subset
// or a parameter entity makes them lenient), in text, in attribute values,
// through another entity and in attribute defaults.
TEST(XmlDocument, ReferencesThatCanNeverBeResolvedAreRefused)
{
    const QByteArray external = "<!DOCTYPE r SYSTEM \"none.dtd\">\n";
    const QByteArray parameter = "<!DOCTYPE r [<!ENTITY % p \"<!ENTITY q 'x'>\"> %p;]>\n";
    const ReadCase cases[] = {
        {"external subset", external + "<r>&u;</r>", "Entity 'u' not declared.", 2, 6},
        {"external subset, attribute value", external + "<r a=\"x&u;\"/>", "Entity 'u' not declared.", 2, 10},
        {"parameter entity", parameter + "<r>&q;&u;</r>", "Entity 'u' not declared.", 2, 9},
        {"parameter entity, attribute value", parameter + "<r a='&q;&u;'/>", "Entity 'u' not declared.", 2, 12},
        {"declared by a parameter entity", parameter + "<r a='&q;'>&q;</r>", nullptr, 0, 0},
        // After a parameter entity that is not read, declarations don't
        // hold: it could have declared the same names first.
        {"declared after an external parameter entity",
         "<!DOCTYPE r [<!ENTITY % e SYSTEM 'e.dtd'> %e; <!ENTITY a 'A'>]>\n<r b='&a;'/>",
         "Entity 'a' not declared.", 2, 9},
        {"a parameter entity is no general one", "<!DOCTYPE r [<!ENTITY % p '<!-- x -->'> %p;]>\n<r>&p;</r>",
         "Entity 'p' not declared.", 2, 6},
        {"through another entity", "<!DOCTYPE r SYSTEM 'x' [<!ENTITY a 'one &u; two'>]>\n<r>&a;</r>",
         "Entity 'u' not declared.", 2, 6},
        {"in an attribute default", "<!DOCTYPE r SYSTEM 'x' [<!ATTLIST r a CDATA '&u;'>]>\n<r/>",
         "Entity 'u' not declared.", 1, 45},
        {"external entity", "<!DOCTYPE r [<!ENTITY e SYSTEM 'e.xml'>]>\n<r>&e;</r>",
         "external entity 'e' is never read", 2, 6},
        {"unparsed entity", "<!DOCTYPE r [<!NOTATION n SYSTEM 'n'><!ENTITY e SYSTEM 'e.bin' NDATA n>]>\n<r a='&e;'/>",
         "external entity 'e' is never read", 2, 9},
        {"unused ones", "<!DOCTYPE r SYSTEM 'x' [<!ENTITY a '&u;'><!ENTITY e SYSTEM 'e.xml'>]>\n<r>&#38;&amp;</r>",
         nullptr, 0, 0},
        // A declaration the pre-scan does not follow is the stream parser's
        // to name, read only up to there.
        {"unknown declaration", "<!DOCTYPE r [<!FOO>]>\n<r/>", "Unexpected '[a-zA-Z]'.", 1, 16},
        {"junk in a declaration", "<!DOCTYPE r [<!ENTITY a \"x\" junk>]>\n<r/>", "Expected '>', but got '[a-zA-Z]'.",
         1, 29},
    };
    for (const auto& c : cases) {
        QDomDocument doc;
        XmlError error;
        expectRead(c, doc, error);
    }
}

// A piece of a document parsed on its own after the declarations it is
// given reads as it does in the whole document, whatever its entities hold;
// entities it does not use are not declared.
TEST(XmlDocument, DeclarationsForAFragmentAreWhatItUses)
{
    const QByteArray dtd = "<!DOCTYPE doc [\n<!ENTITY a \"A &amp; &#60;b/> &#37; &#34;\">\n<!ENTITY unused \"never\">\n"
                           "<!ENTITY b 'x &a; \"y\"'>\n<!ENTITY q \"q &#37; &#34;y&#34; &amp; &#38;lt;\">\n"
                           "<!ENTITY t \"&#9;tab\">\n]>\n";
    const QByteArray fragment = "<c attr=\"&q;&t;\">&b; and &a;&t;<d/></c>";
    QDomDocument whole;
    XmlError error;
    ASSERT_TRUE(readXmlDocument(dtd + "<doc>" + fragment + "</doc>", whole, error)) << error.message.toStdString();
    XmlEntities entities;
    ASSERT_EQ(prescanned(dtd + "<doc/>", &entities), "");
    const QString declarations = entities.declarationsFor(QString::fromLatin1(fragment), "c");
    EXPECT_EQ(declarations.count("<!ENTITY"), 4) << declarations.toStdString();
    EXPECT_FALSE(declarations.contains("unused"));
    EXPECT_LT(declarations.indexOf("<!ENTITY a "), declarations.indexOf("<!ENTITY b "));
    QDomDocument alone;
    ASSERT_TRUE(readXmlDocument(declarations + fragment, alone, error)) << error.message.toStdString();
    EXPECT_EQ(alone.documentElement().text(), whole.documentElement().firstChildElement().text());
    EXPECT_EQ(alone.documentElement().attribute("attr"), whole.documentElement().firstChildElement().attribute("attr"));
    EXPECT_EQ(entities.declarationsFor(QStringLiteral("<c>plain &amp; &#38;</c>"), "c"), QString());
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
