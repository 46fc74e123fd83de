// Reading hardware XML into the model: structure checks with their
// messages, names, expressions in document order, layout, bit fields.
#include "ExpressionEvaluator.h"
#include "HwdescTestSupport.h"

#include <QRegularExpression>

namespace {

// Follows e down its children, taking the child at each index in turn. A step that meets a null
// entity or an index past the last child gives nullptr, and an empty list gives e itself. For
// example, at(model->root, {0, 1}) is the second child of the first archive, which is the var that
// follows the enum in EnumerationValuesCountOnAndDefineNames.
DevDescEntity* at(DevDescEntity* e, std::initializer_list<int> indexes)
{
    for (int i : indexes) {
        // Checking e inside the loop, not only before it, also catches a null child met at an
        // earlier step.
        if (!e || i >= e->children.size())
            return nullptr;
        e = e->children.at(i);
    }
    return e;
}

// Gives the names of e's children in their stored order, empty names included, so a hole the
// reader adds between bit fields shows as "" in the list. e itself must not be null.
QStringList childNames(const DevDescEntity* e)
{
    QStringList out;
    for (const DevDescEntity* c : e->children)
        out << c->name;
    return out;
}

} // namespace

using Reader = HwdescTest;

// Every body sits on line 3 of its document (see loadArchive); %1 stands
// for its path. An expression the engine refuses is told with the engine's
// error (see ScriptRejectionsNameTheAttributeAndTheEnginesError).
TEST_F(Reader, MalformedContentStopsWithOneMessage)
{
    // Each refusal first names the file, the line, the element and what is
    // wrong with it (cause), then gives the reader's own line.
    const struct { const char* body; const char* cause; const char* message; } cases[] = {
        {"<module name=\"m\"><Foo/></module>",
         "Foo: no element of a hardware description",
         "invalid tag name foo, line 3"},
        {"<reg name=\"r\"/>",
         "reg r: not allowed inside archive a",
         "invalid tag name reg, line 3"},
        {"<module name=\"m\"><entry name=\"e\"/></module>",
         "entry e: not allowed inside module m",
         "invalid tag name entry, line 3"},
        {"<module name=\"m\"><hole><comment>x</comment></hole></module>",
         "comment: not allowed inside hole",
         "invalid tag name comment, line 3"},
        {"<bigarchive/>",
         "bigarchive: not allowed inside archive a",
         "invalid tag name bigarchive, line 3"},
        {"<module name=\"\"/>",
         "module: no name attribute, or an empty one",
         "name attribute is missing, line 3"},
        {"<module name=\"m\" category=\"x\"/><module name=\"M\"/>",
         "module M: an earlier module is named M too (ignoring case)",
         "duplicated module M, line 3"},
        {"<enum name=\"e\"/><enum name=\"E\"/>",
         "enum E: an earlier enum is named E too (ignoring case)",
         "duplicated enum E, line 3"},
        {"<module name=\"m\"><reg8 name=\"CTRL\"/><reg32 name=\"CTRL\"/></module>",
         "reg32 CTRL: module m already holds one named CTRL",
         "duplicated reg32 CTRL, line 3"},
        {"<module name=\"m\"><reg name=\"a\"/><REG name=\"a\" count=\"2\"/></module>",
         "REG a: module m already holds one named a",
         "duplicated REG a, line 3"},
        {"<module name=\"m\"><reg name=\"\" count=\"2\"/></module>",
         "reg: no name attribute, or an empty one",
         "name attribute is missing, line 3"},
        {"<module name=\"m\"><reg16 name=\"r\" count=\"0\"/></module>",
         "reg16 r: count 0: an array holds at least one element",
         "count attribute is invalid, line 3"},
        {"<module name=\"m\"><reg16 name=\"r\" count=\"1 +\"/></module>", nullptr,
         "%1:3: invalid count 1 +, the script engine says: SyntaxError: Expected token `numeric literal'"},
        {"<module name=\"m\"><struct name=\"s\"/><Struct name=\"s\"/></module>",
         "Struct s: module m already holds one named s",
         "duplicated Struct s, line 3"},
        {"<module name=\"m\"><struct name=\"s\" count=\"0\"/></module>",
         "struct s: count 0: an array holds at least one element",
         "count attribute is invalid, line 3"},
        {"<module name=\"m\"><hole size=\"12\"/></module>",
         "hole: size 12 bits is no whole number of bytes",
         "size attribute is invalid, line 3"},
        {"<module name=\"m\"><hole size=\"x y\"/></module>", nullptr,
         "%1:3: invalid size x y, the script engine says: SyntaxError: Unexpected token `identifier'"},
        {"<module name=\"m\"><memory name=\"mem\"/></module>",
         "memory mem: no size attribute, or an empty one",
         "size attribute is missing, line 3"},
        {"<module name=\"m\"><memory name=\"mem\" size=\"(\"/></module>", nullptr,
         "%1:3: invalid size (, the script engine says: SyntaxError: Expected token `)'"},
        {"<var name=\"v\"/>",
         "var v: no value attribute, or an empty one",
         "value attribute is missing, line 3"},
        {"<module name=\"m\"><reg name=\"r\"><bits name=\"b\"/></reg></module>",
         "bits b: no pos attribute, or an empty one",
         "pos attribute is missing, line 3"},
        {"<module name=\"m\"><reg name=\"r\"><bits name=\"b\" pos=\"7:\"/></reg></module>",
         "bits b: pos 7: is neither a bit nor msb:lsb",
         "pos attribute is invalid, line 3"},
        {"<module name=\"m\"><reg name=\"r\"><bits name=\"b\" pos=\"1:2:3\"/></reg></module>",
         "bits b: pos 1:2:3 is neither a bit nor msb:lsb",
         "pos attribute is invalid, line 3"},
        {"<module name=\"m\"><reg name=\"r\"><bits name=\"b\" pos=\"x\"/></reg></module>", nullptr,
         "%1:3: invalid pos x, the script engine says: ReferenceError: x is not defined"},
        {"<module name=\"m\"><reg name=\"r\"><bits name=\"d\" pos=\"7:0\" cut=\"3\"/></reg></module>",
         "bits d: cut 3 does not divide the field's 8 bits",
         "cut attribute is invalid, line 3"},
        {"<module name=\"m\"><reg name=\"r\"><bits name=\"d\" pos=\"7:0\" cut=\" +3\"/></reg></module>",
         "bits d: cut 3 does not divide the field's 8 bits",
         "cut attribute is invalid, line 3"},
        // More pieces than a register has bits: the field is already past
        // the register's last bit.
        {"<module name=\"m\"><reg name=\"r\"><bits name=\"d\" pos=\"0xffffffff:0\" cut=\"1\"/></reg></module>",
         "bits d: pos 0xffffffff:0 reaches bit 4294967295, past bit 31, the last of reg r",
         "pos attribute is invalid, line 3"},
        {"<module name=\"m\"><reg name=\"r\"><bits name=\"d\" pos=\"7:0\" cut=\"2\" cutenum=\"none\"/></reg></module>",
         "bits d: cutenum none names no enum that ends before it",
         "cutenum attribute is invalid, line 3"},
        {"<module name=\"m\"><reg name=\"r\"><bits name=\"d\" pos=\"7:0\" cut=\"2\" cutstart=\"?\"/></reg></module>", nullptr,
         "%1:3: invalid cutstart ?, the script engine says: SyntaxError: Expected token `numeric literal'"},
        {"<enum name=\"e\"><entry name=\"A\"/></enum><module name=\"m\"><reg name=\"r\"><bits name=\"d\" pos=\"7:0\" cut=\"2\"><options linkenum=\"e\"/></bits></reg></module>",
         "bits d: a field whose options link enum e can't be cut",
         "cut attribute is invalid, line 3"},
        {"<module name=\"m\"><reg name=\"r\"><bits name=\"b\" pos=\"1\"><options linkenum=\"none\"/></bits></reg></module>",
         "options: linkenum none names no enum that ends before it",
         "linkenum attribute is invalid, line 3"},
        {"<module name=\"m\"><reg name=\"r\"><bits name=\"b\" pos=\"1\"><options><Default/></options></bits></reg></module>",
         "Default: no element of a hardware description",
         "invalid tag name default, line 3"},
        {"<module name=\"m\"><reg name=\"r\"><bits name=\"b\" pos=\"1\"><options><comment/></options></bits></reg></module>",
         "comment: not allowed inside options of bits b",
         "invalid tag name comment, line 3"},
        {"<module name=\"m\"><reg name=\"r\"><bits name=\"b\" pos=\"1\"><options><option name=\"o\" value=\"[\"/></options></bits></reg></module>", nullptr,
         "%1:3: invalid value [, the script engine says: SyntaxError: Expected token `]'"},
        {"<module name=\"m\"><reg name=\"r\"><bits name=\"b\" pos=\"1\"><options><option/></options></bits></reg></module>",
         "option: no name attribute, or an empty one",
         "name attribute is missing, line 3"},
        {"<module name=\"m\"><reg name=\"r\"><bitgroup name=\"g\"><entry ref=\"late\"/></bitgroup><bits name=\"late\" pos=\"1\"/></reg></module>",
         "entry: ref late names no bits or bitgroup before it in reg r",
         "ref attribute is invalid, line 3"},
        {"<module name=\"m\"><reg name=\"r\"><bitgroup name=\"g\"><entry/></bitgroup></reg></module>",
         "entry: no ref attribute, or an empty one",
         "ref attribute is missing, line 3"},
        {"<module name=\"m\"><reg name=\"r\"><bitgroup name=\"\"/></reg></module>",
         "bitgroup: no name attribute, or an empty one",
         "name attribute is missing, line 3"},
        {"<instance name=\"i\" type=\"later\" address=\"0\"/><module name=\"later\"/>",
         "instance i: type later names no module that ends before it",
         "type attribute is invalid, line 3"},
        {"<module name=\"m\"/><instance name=\"\" type=\"m\" address=\"0\"/>",
         "instance: no name attribute, or an empty one",
         "name attribute is missing, line 3"},
        {"<module name=\"m\"/><instance name=\"i\" address=\"0\"/>",
         "instance i: no type attribute, or an empty one",
         "type attribute is missing, line 3"},
        {"<module name=\"m\"/><instance name=\"i\" type=\"m\"/>",
         "instance i: no address attribute, or an empty one",
         "address attribute is missing, line 3"},
        {"<module name=\"m\"/><instance name=\"i\" type=\"m\" address=\"0x\"/>", nullptr,
         "%1:3: invalid address 0x, the script engine says: SyntaxError: Expected token `numeric literal'"},
        {"<module name=\"m\"/><instance name=\"i\" type=\"m\" address=\"0\"><altaddress address=\"1\"/></instance>",
         "altaddress: no name attribute, or an empty one",
         "name attribute is missing, line 3"},
        {"<module name=\"m\"/><instance name=\"i\" type=\"m\" address=\"0\"><altaddress name=\"a\"/></instance>",
         "altaddress a: no address attribute, or an empty one",
         "address attribute is missing, line 3"},
        {"<module name=\"m\"/><instance name=\"i\" type=\"m\" address=\"0\"><altaddress name=\"a\" address=\"q\"/></instance>", nullptr,
         "%1:3: invalid address q, the script engine says: ReferenceError: q is not defined"},
        {"<module name=\"m\"/><instance name=\"i\" type=\"m\" address=\"0\"><comment/></instance>",
         "comment: not allowed inside instance i",
         "invalid tag name comment, line 3"},
        {"<enum name=\"e\"><entry/></enum>",
         "entry: no name attribute, or an empty one",
         "name attribute is missing, line 3"},
        {"<enum name=\"e\"><bound/></enum>",
         "bound: no name attribute, or an empty one",
         "name attribute is missing, line 3"},
        {"<enum name=\"e\"><option name=\"o\"/></enum>",
         "option o: not allowed inside enum e",
         "invalid tag name option, line 3"},
    };
    // Each case loads a document of its own and then compares the whole log, so any warning beyond
    // the expected lines also fails the case.
    for (const auto& c : cases) {
        EXPECT_FALSE(loadArchive(c.body)) << c.body;
        // Only the script engine's messages hold %1; the reader's own lines have no placeholder
        // and pass through replace() unchanged.
        QStringList expected = {QString(c.message).replace("%1", path("hw.xml"))};
        if (c.cause)
            expected.prepend(path("hw.xml") + ":3: " + c.cause);
        // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every failing case,
        // each tagged with its body.
        EXPECT_EQ(*lines, expected) << c.body;
        // A partial model must stay consistent: nothing in the lists points
        // at discarded entities.
        for (const DevDescModule* m : model->modules)
            EXPECT_TRUE(model->root->descendants().contains(const_cast<DevDescModule*>(m))) << c.body;
        // Enums get the same check as modules: each one still listed after a failed load must be
        // found among the root's descendants.
        for (const DevDescEnum* e : model->enums)
            EXPECT_TRUE(model->root->descendants().contains(const_cast<DevDescEnum*>(e))) << c.body;
    }
}

// A value past 32 bits would reach the header and the SVD cut to its low
// bits, one that is no number as 0: either fails the load, naming the
// file, the element's line, the attribute and its text. The -1 and ~0 of
// masks, negative values down to -2^31, and every form of a number the
// expressions take, read as ever.
TEST_F(Reader, ValuesThatDoNotFit32BitsAreRefusedByFileLineAndAttribute)
{
    const struct { const char* body; const char* problem; } cases[] = {
        {"<module name=\"m\"/><instance name=\"i\" type=\"m\" address=\"0x140001000\"/>",
         "invalid address 0x140001000, a 32-bit number expected"},
        {"<var name=\"APB\" value=\"0x40000000\"/><module name=\"m\"/><instance name=\"i\" type=\"m\" "
         "address=\"APB * 4\"/>",
         "invalid address APB * 4, a 32-bit number expected"},
        {"<module name=\"m\"/><instance name=\"i\" type=\"m\" address=\"0\"><altaddress name=\"a\" "
         "address=\"EXP2(32)\"/></instance>",
         "invalid address EXP2(32), a 32-bit number expected"},
        {"<module name=\"m\"/><instance name=\"i\" type=\"m\" address=\"'0x4000G'\"/>",
         "invalid address '0x4000G', a number expected"},
        {"<var name=\"v\" value=\"EXP2(40)\"/>", "invalid value EXP2(40), a 32-bit number expected"},
        {"<var name=\"v\" value=\"-2147483649\"/>", "invalid value -2147483649, a 32-bit number expected"},
        {"<enum name=\"e\"><entry name=\"A\" value=\"0x1FFFFFFFF\"/></enum>",
         "invalid value 0x1FFFFFFFF, a 32-bit number expected"},
        {"<module name=\"m\"><memory name=\"x\" size=\"'big'\"/></module>", "invalid size 'big', a number expected"},
        {"<module name=\"m\"><hole size=\"EXP2(35)\"/></module>", "invalid size EXP2(35), a 32-bit number expected"},
        {"<module name=\"m\"><reg name=\"r\" count=\"1/0\"/></module>", "invalid count 1/0, a 32-bit number expected"},
        {"<module name=\"m\"><struct name=\"s\" count=\"0x100000002\"/></module>",
         "invalid count 0x100000002, a 32-bit number expected"},
        {"<module name=\"m\"><reg name=\"r\"><bits name=\"b\" pos=\"0x100000000:0\"/></reg></module>",
         "invalid pos 0x100000000:0, a 32-bit number expected"},
        {"<module name=\"m\"><reg name=\"r\"><bits name=\"b\" pos=\"0/0\"/></reg></module>",
         "invalid pos 0/0, a number expected"},
        {"<module name=\"m\"><reg name=\"r\"><bits name=\"b\" pos=\"1\"><options><option name=\"o\" "
         "value=\"EXP2(32)\"/></options></bits></reg></module>",
         "invalid value EXP2(32), a 32-bit number expected"},
        {"<module name=\"m\"><reg name=\"r\"><bits name=\"d\" pos=\"7:0\" cut=\"2\" cutstart=\"EXP2(33)\"/></reg>"
         "</module>",
         "invalid cutstart EXP2(33), a 32-bit number expected"},
        // cut is read with base 10, as QString reads it: blanks and a sign
        // around it.
        {"<module name=\"m\"><reg name=\"r\"><bits name=\"d\" pos=\"7:0\" cut=\"two\"/></reg></module>",
         "invalid cut two, a number expected"},
        {"<module name=\"m\"><reg name=\"r\"><bits name=\"d\" pos=\"7:0\" cut=\" 2\"/></reg></module>", nullptr},
        {"<module name=\"m\"><reg name=\"r\"><bits name=\"d\" pos=\"7:0\" cut=\"+2 \"/></reg></module>", nullptr},
        {"<module name=\"m\"><reg name=\"r\"><bits name=\"d\" pos=\"7:0\" cut=\"2u\"/></reg></module>",
         "invalid cut 2u, a number expected"},
        {"<module name=\"m\"><reg name=\"r\"><bits name=\"d\" pos=\"7:0\" cut=\"-2\"/></reg></module>",
         "invalid cut -2, a number expected"},
        {"<module name=\"m\"><reg name=\"r\"><bits name=\"d\" pos=\"7:0\" cut=\"0x2\"/></reg></module>",
         "invalid cut 0x2, a number expected"},
        {"<module name=\"m\"><reg name=\"r\"><bits name=\"d\" pos=\"7:0\" cut=\"\"/></reg></module>", nullptr},
        {"<module name=\"m\"><reg name=\"r\"><bits name=\"d\" pos=\"7:0\" cut=\"4294967298\"/></reg></module>",
         "invalid cut 4294967298, a 32-bit number expected"},
    };
    for (const auto& c : cases) {
        if (!c.problem) {
            // On a load that should have passed, the streamed messages show what the reader
            // objected to.
            EXPECT_TRUE(loadArchive(c.body)) << c.body << ": " << messages().toStdString();
            continue;
        }
        // The body is streamed with the failure so that a broken case can be found among the many.
        EXPECT_FALSE(loadArchive(c.body)) << c.body;
        // Unlike the structural refusals in MalformedContentStopsWithOneMessage, a value out of
        // range or no number at all gives a single line with no separate reader line, and the list
        // comparison holds the count to one.
        EXPECT_EQ(*lines, QStringList(path("hw.xml") + ":3: " + c.problem)) << c.body;
    }

    // Each value here sits at a 32-bit edge and must still load. -1 and ~0 >>> 0 are all ones,
    // -2147483648 is the lowest value taken, and 0XFFFFFFFF uses an upper-case X. cut="02" reads
    // as 2 in base 10 and count EXP2(2) is 4. The address passes 32 bits inside EXP2(32) only
    // before the subtraction brings it back.
    ASSERT_TRUE(loadArchive("<var name=\"ALL\" value=\"-1\"/><var name=\"NONE\" value=\"~0 >>> 0\"/>"
                            "<var name=\"LOW\" value=\"-2147483648\"/><var name=\"HALF\" value=\"7/2\"/>"
                            "<enum name=\"e\"><entry name=\"TOP\" value=\"0XFFFFFFFF\"/><entry name=\"NEXT\"/></enum>"
                            "<module name=\"m\"><reg name=\"r\" count=\"EXP2(2)\"><bits name=\"d\" pos=\"7:0\" cut=\"02\">"
                            "<options><option name=\"all\" value=\"~0\"/></options></bits></reg></module>"
                            "<instance name=\"top\" type=\"m\" address=\"EXP2(32) - 0x1000\"/>"))
        << messages().toStdString();
    // Vars are gathered in the order descendants() yields them and printed in base 16, so each
    // shows the 32-bit pattern it stored rather than the sign it was written with.
    QStringList values;
    for (const DevDescEntity* e : model->root->descendants()) {
        if (const DevDescVar* v = e->toVar())
            values << QString("%1=%2").arg(v->name).arg(v->value, 0, 16);
    }
    // Worked values: -1 and ~0 >>> 0 both store ffffffff, -2147483648 stores 80000000, and 7/2,
    // which the script makes 3.5, stores 3.
    EXPECT_EQ(values, QStringList({"ALL=ffffffff", "NONE=ffffffff", "LOW=80000000", "HALF=3"}));
    // 2^32 is 0x100000000, and less 0x1000 it is 0xFFFFF000, which fits; only the final value of
    // an expression is held to 32 bits.
    EXPECT_EQ(model->instances.value(0)->address, 0xFFFFF000u);
}

// An expression the script engine refuses fails the load naming the file,
// the element's line, the attribute, its text and the engine's own error,
// for vars and enum entries as for every other attribute.
TEST_F(Reader, ScriptRejectionsNameTheAttributeAndTheEnginesError)
{
    // For the 300-character error, the engine's text starts with "Error: ". The expected message
    // keeps the first 197 characters of that text, "Error: " and then 190 x, and adds "...".
    const QString cut = "Error: " + QString(190, 'x') + "...";
    // problem is a QString so that the clipped case can be built at run time. In the case of the
    // var named new, the value 1 is fine, yet the message still names the value attribute and its
    // text 1, while the engine's complaint (an identifier expected) falls on the reserved name.
    const struct { const char* body; QString problem; } cases[] = {
        {"<var name=\"v\" value=\"5u\"/>",
         "invalid value 5u, the script engine says: SyntaxError: Unexpected token `identifier'"},
        {"<var name=\"v\" value=\"1 +\"/>",
         "invalid value 1 +, the script engine says: SyntaxError: Expected token `numeric literal'"},
        {"<var name=\"new\" value=\"1\"/>",
         "invalid value 1, the script engine says: SyntaxError: Expected token `identifier'"},
        {"<enum name=\"e\"><entry name=\"A\" value=\"nosuch\"/></enum>",
         "invalid value nosuch, the script engine says: ReferenceError: nosuch is not defined"},
        // A thrown value that is no Error, a second statement, and an
        // error text past what a message takes.
        {"<var name=\"v\" value=\"(function () { throw 5; })()\"/>",
         "invalid value (function () { throw 5; })(), the script engine says: no value: the script threw or ended "
         "on 5"},
        {"<var name=\"v\" value=\"1; 2\"/>",
         "invalid value 1; 2, the script engine says: no value: the script threw or ended on 2"},
        {"<var name=\"v\" value=\"(function () { throw new Error('x'.repeat(300)); })()\"/>",
         "invalid value (function () { throw new Error('x'.repeat(300)); })(), the script engine says: " + cut},
    };
    // Each case must fail with one line that gives the attribute, its text and the engine's error
    // word for word.
    for (const auto& c : cases) {
        // A refused expression stops the whole load, for vars and enum entries as for the
        // attributes of MalformedContentStopsWithOneMessage.
        EXPECT_FALSE(loadArchive(c.body)) << c.body;
        EXPECT_EQ(*lines, QStringList(path("hw.xml") + ":3: " + c.problem)) << c.body;
    }
}

// Failures met before any element of the description is read: a file that does not exist, XML the
// parser refuses, and top-level elements that are wrong.
TEST_F(Reader, FileAndDocumentFailures)
{
    const QString missingFile = path("absent.xml");
    // loadXml is given a path nothing has written, so opening the file fails and the log holds
    // just that line.
    EXPECT_FALSE(model->loadXml(missingFile));
    EXPECT_EQ(*lines, QStringList({"failed to open " + missingFile + " for read: no such file or directory"}));

    EXPECT_FALSE(load("<chip>\n<archive relative=\"a\">\n</chip>\n"));
    // A parse failure gives one line only, with no separate reader line after it.
    ASSERT_EQ(lines->size(), 1);
    // Only the start and the end of the line are compared; the parser's own wording between them
    // is left free.
    EXPECT_TRUE(lines->first().startsWith("faile to parse " + path("hw.xml") + ", ")) << messages().toStdString();
    // The pattern needs the message to end with the line, the word column and digits, with no
    // blank between column and the number.
    EXPECT_TRUE(lines->first().contains(QRegularExpression(", line 3 column\\d+$"))) << messages().toStdString();

    // %1 is filled by arg() with the line of the failing element.
    const QString place = path("hw.xml") + ":%1: ";
    EXPECT_FALSE(load("<chip>\n<archive/>\n</chip>"));
    EXPECT_EQ(*lines, QStringList({place.arg(2) + "archive: no relative attribute, or an empty one",
                                   "relative attribute is missing, line 2"}));

    EXPECT_FALSE(load("<chip>\n<archive relative=\"x/Timer.xml\"><var name=\"a\" value=\"1\"/></archive>\n"
                      "<archive relative=\"y\\timer.h\"><var name=\"b\" value=\"1\"/></archive>\n</chip>"));
    EXPECT_EQ(*lines, QStringList({place.arg(3) + "archive y\\timer.h: an earlier archive is named timer too (archives "
                                                  "are named by the base name of their relative path, ignoring case)",
                                   "duplicated archive timer, line 3"}));

    // A module written directly under the document element, outside any archive, is refused.
    EXPECT_FALSE(load("<chip>\n<module name=\"m\"/>\n</chip>"));
    EXPECT_EQ(*lines, QStringList({place.arg(2) + "module m: not allowed inside the document element",
                                   "invalid tag name module, line 2"}));
}

// Names of archives, modules and enums clash as QString's comparison
// ignoring case has it, character by character, beyond ASCII as well.
TEST_F(Reader, NamesClashIgnoringCaseBeyondAscii)
{
    // clash tells whether two archive base names, written differently, must be refused as one
    // name.
    const struct { const char* first; const char* second; bool clash; } cases[] = {
        {"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9", true},   // Été, été
        {"\xE2\x84\xAA", "k", true},                         // Kelvin sign
        {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", true},         // Deseret, past 16 bits
        {"\xC3\x9F", "SS", false},                            // no folding into two letters
        {"\xC4\xB0", "i", false},
        {"ab", "AB", true},
        {"ab", "abc", false},
    };
    for (const auto& c : cases) {
        const QByteArray doc = QByteArray("<chip>\n<archive relative=\"x/") + c.first
                               + ".xml\"><var name=\"a\" value=\"1\"/></archive>\n<archive relative=\"y/" + c.second
                               + ".xml\"><var name=\"b\" value=\"1\"/></archive>\n</chip>\n";
        // load() returns true exactly when the two names do not clash.
        EXPECT_EQ(load(doc), !c.clash) << c.first;
        const QString second = QString::fromUtf8(c.second);
        // The messages quote the second archive's name as written, and the cause also gives its
        // relative path.
        const QStringList expected =
            c.clash ? QStringList({path("hw.xml") + ":3: archive y/" + second + ".xml: an earlier archive is named "
                                       + second + " too (archives are named by the base name of their relative path, "
                                                  "ignoring case)",
                                   "duplicated archive " + second + ", line 3"})
                    : QStringList();
        // When the names do not clash the log must be empty, so even a warning would fail the
        // case.
        EXPECT_EQ(*lines, expected) << c.first;
    }
    // The lookups that follow a type or an enum name find the first match.
    ASSERT_TRUE(loadArchive("<enum name=\"Mode\"><entry name=\"A\"/></enum><module name=\"Blk\"><reg name=\"r\">"
                            "<bits name=\"b\" pos=\"1:0\"><options linkenum=\"MODE\"/></bits></reg></module>"
                            "<instance name=\"i\" type=\"bLK\" address=\"0\"/>"))
        << messages().toStdString();
    // The instance's type bLK finds module Blk, the same pointer the model lists.
    EXPECT_EQ(model->instances.value(0)->module, model->modules.value(0));
    // Module Blk's first child is reg r. Fields come by position, so bits b, starting at bit 0, is
    // the register's first child.
    const DevDescEntity* field = model->modules.value(0)->children.value(0)->children.value(0);
    ASSERT_TRUE(field && field->toBitField());
    // linkenum MODE finds enum Mode, ignoring case as the type lookup did.
    EXPECT_EQ(field->toBitField()->linkedEnum, model->enums.value(0));
}

TEST_F(Reader, DeeplyNestedDocumentsAreRefusedBeforeReading)
{
    // levels struct elements sit inside c, archive and module, each struct start tag written as
    // the same 17 characters.
    auto nested = [](int levels) {
        return "<c><archive relative=\"a\"><module name=\"m\">" + QByteArray("<struct name=\"s\">").repeated(levels)
               + QByteArray("</struct>").repeated(levels) + "</module></archive></c>";
    };
    // Document element, archive and module take three levels.
    EXPECT_TRUE(load(nested(253))) << messages().toStdString();
    // 254 structs and the three outer elements make 257 levels, one past the 256 allowed.
    EXPECT_FALSE(load(nested(254)));
    // Worked column: the three outer start tags take 3 + 22 + 17 = 42 characters and each struct
    // start tag takes 17, so 42 + 254 * 17 = 4360, the end of the 254th struct start tag at level
    // 257.
    EXPECT_EQ(*lines, QStringList({"faile to parse " + path("hw.xml") + ", elements nested deeper than 256 levels, line 1 column"
                                   + QString::number(42 + 254 * 17)}));
    // With 100000 levels the load still fails with one line, since the limit is met long before
    // the document's end.
    EXPECT_FALSE(load(nested(100000)));
    EXPECT_EQ(lines->size(), 1);
}

TEST_F(Reader, ArchivesTakeTheBaseNameAndEmptyOnesAreDropped)
{
    // Any name serves for the document element, and unknown attributes such as vhdlpkg are passed
    // over. bigarchive only wraps archives, and the archive empty.xml holds nothing but elements
    // the reader skips.
    ASSERT_TRUE(load("<anything x=\"1\">\n"
                     "<archive relative=\"regs/uart.ctrl.xml\" vhdlpkg=\"no\"><module name=\"m\"/></archive>\n"
                     "<bigarchive><archive relative=\"a\\b\\Timer.x.y\"><var name=\"v\" value=\"1\"/></archive>"
                     "<archive relative=\"empty.xml\"><comment>only a comment</comment><cjoker>x</cjoker>"
                     "<range/><include><what ever=\"1\"/></include></archive></bigarchive>\n"
                     "</anything>"))
        << messages().toStdString();
    // empty.xml made no archive, which leaves two of the three.
    ASSERT_EQ(model->archives.size(), 2);
    // The name is the file's base name up to its first dot: regs/uart.ctrl.xml gives uart, and
    // a\b\Timer.x.y gives Timer, with the backslashes also taken as separators. The relative path
    // is kept as written.
    EXPECT_EQ(model->archives[0]->name, "uart");
    EXPECT_EQ(model->archives[0]->relativePath, "regs/uart.ctrl.xml");
    EXPECT_EQ(model->archives[1]->name, "Timer");
    // Archives are children of the root even when written inside bigarchive, which makes no entity
    // of its own.
    EXPECT_EQ(model->root->children.size(), 2);
    EXPECT_EQ(model->archives[0]->parent, model->root);
    // findModule ignores case, so M finds module m.
    EXPECT_EQ(model->findModule("M"), model->modules.value(0));

    // An archive holding only a comment makes no archive, and the model is left empty.
    ASSERT_TRUE(loadArchive("<comment>nothing else</comment>"));
    EXPECT_TRUE(model->archives.isEmpty());
    EXPECT_TRUE(model->root->children.isEmpty());
}

TEST_F(Reader, RegistersArePackedInDocumentOrder)
{
    // No padding is added: every member starts where the one before ends.
    ASSERT_TRUE(loadArchive("<module name=\"m\">"
                            "<reg8 name=\"CTRL\"/><reg8 name=\"b\"/><reg16 name=\"h\"/><reg32 name=\"data\"/>"
                            "<reg name=\"ctrl\"/><reg16 name=\"arr\" count=\"2*2\" protect=\"r\"/>"
                            "<hole/><memory name=\"mem\" size=\"0x10\"/><ireg name=\"i\" protect=\"\"/>"
                            "<var name=\"v\" value=\"3\"/><enum name=\"e\"/><memory name=\"odd\" size=\"3\"/>"
                            "<struct name=\"s\" count=\"2\"><reg name=\"x\"/><reg8 name=\"y\"/><reg8 name=\"y2\"/>"
                            "<reg16 name=\"y3\"/></struct>"
                            "<struct name=\"t\"><reg16 name=\"z\"/></struct>"
                            "</module>"))
        << messages().toStdString();
    // Offsets and sizes below are in bytes from the start of the module.
    DevDescModule* m = model->modules.value(0);
    ASSERT_NE(m, nullptr);
    struct Expect { const char* name; quint32 offset, size; };
    // Worked layout: CTRL 0, b 1, h 2 and data 4, then ctrl 8, not clashing with CTRL since
    // sibling names match as written. arr is at 12 with four reg16 for 8 bytes, the sizeless hole
    // at 20 for 4, mem at 24 for 16, and ireg at 40 for 1. The var and enum take no room, at 0.
    // odd is at 41 for 3, s at 44 with two 8-byte structs, and t at 60 for 2, so the module ends
    // at 62.
    const Expect expected[] = {{"CTRL", 0, 1}, {"b", 1, 1}, {"h", 2, 2}, {"data", 4, 4}, {"ctrl", 8, 4},
                               {"arr", 12, 8}, {"", 20, 4}, {"mem", 24, 16}, {"i", 40, 1}, {"v", 0, 0},
                               {"e", 0, 0}, {"odd", 41, 3}, {"s", 44, 16}, {"t", 60, 2}};
    // The var and the enum are children of the module too, so there are 14 children, not 12.
    ASSERT_EQ(m->children.size(), int(std::size(expected)));
    for (int i = 0; i < m->children.size(); ++i) {
        EXPECT_EQ(m->children[i]->name, expected[i].name) << i;
        EXPECT_EQ(m->children[i]->offset, expected[i].offset) << i;
        EXPECT_EQ(m->children[i]->size, expected[i].size) << i;
    }
    EXPECT_EQ(m->size, 62u);
    // A module written without category gets Unclassified.
    EXPECT_EQ(m->category, "Unclassified");

    // count 2*2 makes an array of 4 that wraps one register, which keeps the array's name and sits
    // at offset 0.
    DevDescArray* arr = m->children[5]->toArray();
    ASSERT_NE(arr, nullptr);
    EXPECT_EQ(arr->count, 4u);
    ASSERT_EQ(arr->children.size(), 1);
    DevDescReg* inner = arr->children[0]->toReg();
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->name, "arr");
    EXPECT_EQ(inner->offset, 0u);
    EXPECT_EQ(inner->kind, 1);
    // protect r leaves the register readable but not writable, and reg16 is kind 1.
    EXPECT_FALSE(inner->noRead);
    EXPECT_TRUE(inner->noWrite);

    // ireg is kind 3 and is neither read nor written.
    DevDescReg* ireg = m->children[8]->toReg();
    EXPECT_EQ(ireg->kind, 3);
    EXPECT_TRUE(ireg->noRead && ireg->noWrite);
    // A hole written without size is 32 bits, which gives the 4 bytes of the layout above.
    EXPECT_EQ(m->children[6]->toHole()->bits, 32u);

    // Inside each struct, x is at 0, y at 4, y2 at 5 and y3 at 6, for a size of 8, so the array of
    // two takes 16.
    DevDescArray* s = m->children[12]->toArray();
    ASSERT_NE(s, nullptr);
    DevDescStruct* st = s->children.value(0)->toStruct();
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->size, 8u);
    EXPECT_EQ(st->children[1]->offset, 4u);
    EXPECT_EQ(st->children[3]->offset, 6u);
}

// Worked units: module a has reg and reg16 of its own, so its unit is 2, and the hole inside
// struct s takes 2 as well even though s holds a reg8. Module b has no register of its own, only
// one inside a struct, and its hole takes 4. In module c, the reg8 gives 1 for both holes.
TEST_F(Reader, HolesTakeTheNarrowestDirectRegisterAsUnit)
{
    ASSERT_TRUE(loadArchive("<module name=\"a\"><reg name=\"r\"/><reg16 name=\"h\"/><hole size=\"16\"/>"
                            "<struct name=\"s\"><reg8 name=\"b\"/><hole size=\"8\"/></struct></module>"
                            "<module name=\"b\"><struct name=\"s\"><reg8 name=\"b\"/><hole size=\"0x18\"/></struct></module>"
                            "<module name=\"c\"><reg8 name=\"r\"/><hole size=\"24\"/><reg count=\"2\" name=\"x\"/><hole/></module>"));
    const struct { const char* module; quint32 unit; } cases[] = {{"a", 2}, {"b", 4}, {"c", 1}};
    for (const auto& c : cases) {
        // descendantHoles also gathers the holes inside nested structs, so every hole of the
        // module is held to the module's unit.
        const QList<DevDescHole*> holes = model->findModule(c.module)->descendantHoles();
        ASSERT_FALSE(holes.isEmpty());
        for (const DevDescHole* h : holes)
            EXPECT_EQ(h->unit, c.unit) << c.module;
    }
}

// A register, struct or array looks for its name among all the children its
// parent has so far, however many, and only there; it is placed after all
// of them, whatever their sizes.
TEST_F(Reader, NamesAndPlacesAmongManySiblings)
{
    // 600 registers cycle through reg8, reg8, reg16 and reg. Each run of four takes 1 + 1 + 2 + 4
    // = 8 bytes with every member aligned, so the 150 runs end at 1200.
    QByteArray many;
    quint32 end = 0;
    for (int i = 0; i < 600; ++i) {
        static const char* const tags[] = {"reg8", "reg8", "reg16", "reg"};
        static const quint32 sizes[] = {1, 1, 2, 4};
        many += QByteArray("<") + tags[i % 4] + " name=\"r" + QByteArray::number(i) + "\"/>";
        end += sizes[i % 4];
    }
    // The 16-bit hole takes 2 bytes and the memory 2 more, so end is 1204, where each case's own
    // element goes.
    many += "<hole size=\"16\"/><memory name=\"mem\" size=\"2\"/>";
    end += 4;
    const struct {
        const char* last;
        const char* cause;
        const char* message;   // null: read
    } cases[] = {
        {"<reg name=\"r0\"/>", "reg r0: module m already holds one named r0", "duplicated reg r0, line 3"},
        {"<reg16 name=\"r597\" count=\"2\"/>", "reg16 r597: module m already holds one named r597",
         "duplicated reg16 r597, line 3"},
        {"<struct name=\"r300\"/>", "struct r300: module m already holds one named r300", "duplicated struct r300, line 3"},
        {"<struct name=\"mem\" count=\"2\"><reg name=\"x\"/></struct>", "struct mem: module m already holds one named mem",
         "duplicated struct mem, line 3"},
        // Names are matched as written, and only among one parent's children.
        {"<reg name=\"R0\"/>", nullptr, nullptr},
        {"<struct name=\"s\"><reg name=\"r0\"/><reg name=\"r1\"/></struct>", nullptr, nullptr},
        {"<reg name=\"r600\"><bits name=\"f0\" pos=\"0\"/><bits name=\"r1\" pos=\"1\"/>"
         "<bitgroup name=\"g\"><entry ref=\"r1\"/></bitgroup></reg>", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        // Each case loads the 602 shared siblings followed by its own last element.
        const bool read = loadArchive("<module name=\"m\">" + many + c.last + "</module>");
        // A case with a message must fail, and one without must load.
        EXPECT_EQ(read, c.message == nullptr) << c.last;
        if (c.message) {
            EXPECT_EQ(*lines, QStringList({path("hw.xml") + ":3: " + c.cause, c.message})) << c.last;
            continue;
        }
        const DevDescModule* m = model->findModule("m");
        ASSERT_NE(m, nullptr) << c.last;
        // The case's own element is the module's last child.
        const DevDescEntity* last = m->children.last();
        EXPECT_EQ(last->offset, end) << c.last;
        // The module ends where the last element ends, e.g. 1204 + 4 = 1208 for reg R0.
        EXPECT_EQ(m->size, end + last->size) << c.last;
        // Only the r600 case has a group. Its entry r1 must resolve to the field r1 at bit 1 of
        // its own register, not to the register r1 among the module's children.
        for (const DevDescEntity* e : last->children) {
            if (const DevDescBitGroup* group = e->toBitGroup()) {
                ASSERT_EQ(group->members.size(), 1);
                EXPECT_EQ(group->members[0]->lsb, 1u);
            }
        }
    }
}

TEST_F(Reader, EnumerationValuesCountOnAndDefineNames)
{
    ASSERT_TRUE(loadArchive("<enum name=\"irq\"><entry name=\"A\" value=\"5\"/><entry name=\"B\"/>"
                            "<entry name=\"C\"><comment>c</comment></entry><bound name=\"COUNT\"/><entry name=\"D\"/>"
                            "</enum><var name=\"AFTER\" value=\"COUNT * 2 + D\"/>"));
    // findEnum ignores case, so IRQ finds irq.
    DevDescEnum* e = model->findEnum("IRQ");
    ASSERT_NE(e, nullptr);
    QList<quint32> values;
    for (const DevDescEntity* c : e->children)
        values << (c->toEnumEntry() ? c->toEnumEntry()->value : c->toEnumBound()->value);
    // Worked: A is 5, and B and C count on to 6 and 7. The bound COUNT is 8, and D is 8 too, since
    // the bound took no value.
    EXPECT_EQ(values, QList<quint32>({5, 6, 7, 8, 8}));
    // The comment child gives entry C its comment and is not counted as an entry.
    EXPECT_EQ(e->children[2]->comment, "c");
    // Entry and bound names are defined for later expressions: AFTER is COUNT * 2 + D = 8 * 2 + 8
    // = 24.
    EXPECT_EQ(at(model->root, {0, 1})->toVar()->value, 24u);
}

TEST_F(Reader, BitPositionsAccessAndOptions)
{
    ASSERT_TRUE(loadArchive(
        "<enum name=\"mode\"><entry name=\"OFF\"/><entry name=\"ON\"/></enum>"
        "<module name=\"m\"><reg name=\"r\">"
        "<bits name=\"up\" pos=\"0:3\"/><bits name=\"down\" pos=\"7:4\" access=\"rc\"/>"
        "<bits name=\"w\" pos=\"8\" access=\"w\"/><bits name=\"s\" pos=\"9\" access=\"rs\"/>"
        "<bits name=\"o\" pos=\"11:10\"><options linkenum=\"MODE\"><option name=\"x\" value=\"3\"/>"
        "<default/><mask/><shift/></options><comment>opt</comment></bits>"
        "<bitgroup name=\"g\"><entry ref=\"up\"/><entry ref=\"o\"/></bitgroup>"
        "<bitgroup name=\"g2\"><entry ref=\"g\"/><entry ref=\"w\"/></bitgroup>"
        "<l>ignored<x/></l><h/></reg>"
        "<reg name=\"ro\" protect=\"r\"><bits name=\"f\" pos=\"0\"/></reg>"
        "<reg name=\"wo\" protect=\"w\"><bits name=\"f\" pos=\"0\"/></reg></module>"))
        << messages().toStdString();
    DevDescEntity* m = model->modules.value(0);
    DevDescEntity* r = m->findChild("r");
    // Looks up a bit field by name in the given register.
    auto field = [&](DevDescEntity* reg, const char* n) { return reg->findChild(n)->toBitField(); };
    // Write modes seen here: no access gives 1, rs gives 2 and rc gives 3, while w makes the field
    // write-only with mode 1. up is written pos="0:3", yet stores lsb 0 and msb 3, so the lower
    // end becomes lsb whichever order is written.
    const struct { const char* name; quint32 lsb, msb; bool writeOnly; int mode; } cases[] = {
        {"up", 0, 3, false, 1}, {"down", 4, 7, false, 3}, {"w", 8, 8, true, 1}, {"s", 9, 9, false, 2},
    };
    for (const auto& c : cases) {
        const DevDescBitField* f = field(r, c.name);
        EXPECT_EQ(f->lsb, c.lsb) << c.name;
        EXPECT_EQ(f->msb, c.msb) << c.name;
        EXPECT_EQ(f->writeOnly, c.writeOnly) << c.name;
        EXPECT_EQ(f->writeMode, c.mode) << c.name;
    }
    // A field takes its register's protection: protect r gives write mode 0 and not write-only,
    // and protect w gives write-only with mode 1.
    EXPECT_EQ(field(m->findChild("ro"), "f")->writeMode, 0);
    EXPECT_FALSE(field(m->findChild("ro"), "f")->writeOnly);
    EXPECT_TRUE(field(m->findChild("wo"), "f")->writeOnly);
    EXPECT_EQ(field(m->findChild("wo"), "f")->writeMode, 1);

    DevDescBitField* o = field(r, "o");
    // linkenum MODE finds enum mode, ignoring case.
    EXPECT_EQ(o->linkedEnum, model->findEnum("mode"));
    EXPECT_EQ(o->comment, "opt");
    QStringList options;
    // options() lists the field's own options first and then the linked enum's entries with their
    // values: x=3, then OFF=0 and ON=1. The default, mask and shift elements inside options add
    // none.
    for (const DevDescBitOption* opt : o->options())
        options << QString("%1=%2").arg(opt->name).arg(opt->value);
    EXPECT_EQ(options, QStringList({"x=3", "OFF=0", "ON=1"}));

    // A group that refers to another group takes that group's fields in its place, so g2 holds g's
    // up and o, then w.
    DevDescBitGroup* g2 = r->findChild("g2")->toBitGroup();
    QStringList members;
    for (const DevDescBitField* f : g2->members)
        members << f->name;
    // Members are fields only; g itself does not appear in g2.
    EXPECT_EQ(members, QStringList({"up", "o", "w"}));
    // Groups first, then fields by position with holes between.
    EXPECT_EQ(childNames(r), QStringList({"g", "g2", "up", "down", "w", "s", "o", ""}));
    // The register is marked as having fields. In the list above, the "" is the hole the reader
    // adds after o over the remaining bits, and the unknown l and h elements add no children.
    EXPECT_TRUE(r->toReg()->hasBitFields);
}

TEST_F(Reader, CutFieldsBecomePiecesAndAGroup)
{
    // Worked: in r, pos 7:0 with cut 2 gives four pieces of 2 bits, named from cutprefix ch and
    // their index, under a group d of 4 that comes first.
    ASSERT_TRUE(loadArchive(
        "<enum name=\"ch\"><entry name=\"A\"/><entry name=\"B\"/><entry name=\"C\"/><entry name=\"D\"/></enum>"
        "<enum name=\"late\"><bound name=\"FIRST\"/><entry name=\"X\" value=\"7\"/></enum>"
        "<module name=\"m\">"
        "<reg name=\"r\"><bits name=\"d\" pos=\"7:0\" cut=\"2\" cutprefix=\"ch\" access=\"r\"><comment>c</comment></bits></reg>"
        "<reg name=\"e\"><bits name=\"d\" pos=\"3:0\" cut=\" 1\" cutenum=\"CH\" cutstart=\"1\"/></reg>"
        "<reg name=\"one\"><bits name=\"b\" pos=\"5\" cut=\"3\" cutenum=\"none\"/></reg>"
        "<reg name=\"base\"><bits name=\"d\" pos=\"9:8\" cut=\"1\" cutenum=\"late\"/></reg>"
        "</module>"))
        << messages().toStdString();
    DevDescEntity* m = model->modules.value(0);
    // Prints fields as name msb:lsb and groups with their member count, in child order.
    auto pieces = [](const DevDescEntity* reg) {
        QStringList out;
        for (const DevDescEntity* c : reg->children) {
            if (const DevDescBitField* f = c->toBitField())
                out << QString("%1 %2:%3").arg(f->name).arg(f->msb).arg(f->lsb);
            else if (const DevDescBitGroup* g = c->toBitGroup())
                out << QString("group %1 of %2").arg(g->name).arg(g->members.size());
        }
        return out;
    };
    EXPECT_EQ(pieces(m->findChild("r")),
              QStringList({"group d of 4", "ch_0 1:0", "ch_1 3:2", "ch_2 5:4", "ch_3 7:6"}));
    // Each piece takes the comment and access of the field it came from; access r gives write mode
    // 0 and not write-only.
    const DevDescBitField* piece = m->findChild("r")->findChild("ch_2")->toBitField();
    EXPECT_EQ(piece->comment, "c");
    EXPECT_TRUE(piece->writeOnly == false && piece->writeMode == 0);
    // Worked: in e, cut " 1" is read past its blank into four one-bit pieces. cutenum CH finds
    // enum ch ignoring case, and cutstart 1 names piece i after the entry of value 1 + i, giving
    // B, C and D. Value 4 has no entry, so that piece is named by the number.
    EXPECT_EQ(pieces(m->findChild("e")), QStringList({"group d of 4", "B 0:0", "C 1:1", "D 2:2", "4 3:3"}));
    // A one-bit field stays a single field, and its cut 3 and unknown cutenum none are not refused
    // as they would be on a wider field.
    EXPECT_EQ(pieces(m->findChild("one")), QStringList({"b 5:5"}));
    // The enum's first value (a bound at 0 here) is the base of the lookup.
    EXPECT_EQ(pieces(m->findChild("base")), QStringList({"group d of 2", "0 8:8", "1 9:9"}));
}

// A piece of a cut takes the first entry of its value through a map of the
// enum made once, not a scan of the enum per piece: n fields of 8 pieces
// over an enum of n entries look up in proportion to both.
TEST_F(Reader, CutPiecesFindTheirEntriesInProportionToThem)
{
    // Worked: entries A0 to A1999 take values 0 to 1999, and "again" takes 0 a second time.
    // Register ri cuts 8 one-bit pieces that look up values i to i + 7.
    const int n = 2000;
    QByteArray body = "<enum name=\"E\">";
    for (int i = 0; i < n; ++i)
        body += "<entry name=\"A" + QByteArray::number(i) + "\"/>";
    body += "<entry name=\"again\" value=\"0\"/></enum><module name=\"m\">";
    for (int i = 0; i < n; ++i)
        body += "<reg name=\"r" + QByteArray::number(i) + "\"><bits name=\"d\" pos=\"7:0\" cut=\"1\" cutenum=\"E\" "
                "cutstart=\"" + QByteArray::number(i) + "\"/></reg>";
    ASSERT_TRUE(loadArchive(body + "</module>")) << messages().toStdString();
    // For n = 2000 the bound is 2 * (2000 + 8 * 2000) = 36000 lookup steps, twice the entries plus
    // the pieces.
    EXPECT_LE(model->lookupWork(), quint64(2 * (n + 8 * n)));
    // Lists a register's piece names, found by path from module m, leaving out the group.
    const auto names = [this](const char* reg) {
        QStringList out;
        for (const DevDescEntity* c : model->findByPath({"m", reg})->children) {
            if (c->toBitField())
                out << c->name;
        }
        return out;
    };
    // The first entry of a value wins; past the last entry, the number.
    EXPECT_EQ(names("r0"), QStringList({"A0", "A1", "A2", "A3", "A4", "A5", "A6", "A7"}));
    // r0 takes A0 rather than "again", the later entry of value 0. r1996 looks up 1996 to 2003:
    // the first four find A1996 to A1999, and the rest lie past 1999, the last value, so they take
    // their numbers.
    EXPECT_EQ(names("r1996"), QStringList({"A1996", "A1997", "A1998", "A1999", "2000", "2001", "2002", "2003"}));
}

// Fields that share bits are read as written, each pair told once, naming
// the later field and the first earlier one that covers its bits.
TEST_F(Reader, OverlappingFieldsAreWarnedAbout)
{
    // Worked: in the second case, c [5:2] shares bits with both a and b but names only a, the
    // first earlier field. d [3:0] overlaps a and c and again names a.
    const struct { const char* fields; QStringList warnings; } cases[] = {
        {"<bits name=\"baud\" pos=\"15:8\"/><bits name=\"en\" pos=\"8\"/>",
         {"bits en [8] overlaps bits baud [15:8] (line 3) in reg r"}},
        {"<bits name=\"a\" pos=\"3:0\"/><bits name=\"b\" pos=\"7:4\"/><bits name=\"c\" pos=\"5:2\"/>"
         "<bits name=\"d\" pos=\"3:0\"/>",
         {"bits c [5:2] overlaps bits a [3:0] (line 3) in reg r", "bits d [3:0] overlaps bits a [3:0] (line 3) in reg r"}},
        {"<bits name=\"w\" pos=\"31:0\"/><bits name=\"t\" pos=\"31\"/>",
         {"bits t [31] overlaps bits w [31:0] (line 3) in reg r"}},
        // A cut field covers its bits as a whole; its pieces never overlap.
        {"<bits name=\"p\" pos=\"7:0\" cut=\"2\"/><bits name=\"q\" pos=\"9:6\"/>",
         {"bits q [9:6] overlaps bits p [7:0] (line 3) in reg r"}},
        {"<bits name=\"a\" pos=\"0\"/><bits name=\"b\" pos=\"1\"/><bits name=\"c\" pos=\"31:2\"/>", {}},
    };
    for (const auto& c : cases) {
        // Overlapping fields only warn; the load still succeeds.
        ASSERT_TRUE(loadArchive(QByteArray("<module name=\"m\"><reg name=\"r\">") + c.fields + "</reg></module>"))
            << c.fields;
        QStringList expected;
        for (const QString& w : c.warnings)
            expected << path("hw.xml") + ":3: " + w + ": the header and the SVD take fields to be apart";
        // Comparing the whole log holds each pair to one line. The last case, with fields side by
        // side at 0, 1 and 31:2, expects an empty log.
        EXPECT_EQ(*lines, expected) << c.fields;
    }
    // Fields of different registers never overlap.
    ASSERT_TRUE(loadArchive("<module name=\"m\"><reg name=\"r\"><bits name=\"a\" pos=\"3:0\"/></reg>"
                            "<reg name=\"s\"><bits name=\"a\" pos=\"3:0\"/></reg></module>"));
    // Both fields are named a over bits 3:0, but they sit in registers r and s, so nothing is
    // logged.
    EXPECT_TRUE(lines->isEmpty()) << messages().toStdString();
}

TEST_F(Reader, NamesAreMadeSafeForC)
{
    // Worked: surrounding blanks are trimmed ("  my reg.1  " gives my_reg_1), and a run of blanks
    // becomes one underscore ("a\t\tb" gives a_b). A character such as the dot or é becomes an
    // underscore, and an emoji, two UTF-16 units, gives one. A name of only two blanks gives "__"
    // rather than an empty name.
    const struct { const char* raw; const char* name; } cases[] = {
        {"  my reg.1  ", "my_reg_1"}, {"  ", "__"}, {"a\t\tb", "a_b"}, {"été", "_t_"}, {"ok_9", "ok_9"},
        {"x\xF0\x9F\x98\x80y", "x_y"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sanitizeName(QString::fromUtf8(c.raw)), QString(c.name)) << c.raw;
    // Names read from the document follow the same rules: the module named by two blanks becomes
    // __, and reg a-b becomes a_b.
    ASSERT_TRUE(loadArchive("<module name=\"  \"><reg name=\"a-b\"/></module>"));
    EXPECT_EQ(model->modules.value(0)->name, "__");
    EXPECT_EQ(model->modules.value(0)->children.value(0)->name, "a_b");
}

TEST_F(Reader, CommentsKeepLineBreakMarksAndPlainText)
{
    // The content starts with a line end, holds a <br/>, escaped markup and quotes, and ends in
    // \r\n.
    const QByteArray content = "\n  first line\n  <br/>\n  second &lt;line&gt; &amp; \"q\"\r\n";
    ASSERT_TRUE(loadArchive("<module name=\"a\"><comment>" + content + "</comment></module>"
                            "<module name=\"b\"><comments>" + content + "</comments></module>"
                            "<module name=\"c\"><comment/><comment>later</comment></module>"
                            "<module name=\"d\"><comment>x</comment><comment/></module>"));
    // Worked: the blanks and line ends around and between the parts become single spaces and the
    // ends are trimmed, <br/> is kept as <br>, and &lt; &gt; &amp; become <, > and &.
    const QString expected = "first line <br> second <line> & \"q\"";
    EXPECT_EQ(model->findModule("a")->comment, expected);
    // A comments element is read just as comment is.
    EXPECT_EQ(model->findModule("b")->comment, expected);
    // A later comment element replaces an earlier one even when it is empty, so c gets later and d
    // ends with "".
    EXPECT_EQ(model->findModule("c")->comment, "later");
    EXPECT_EQ(model->findModule("d")->comment, "");
}

// Values and comments read as they always were: tabs and line ends in
// attribute values stay, a carriage return in a comment goes only after
// the blanks were made single, markup in a comment stays as written, and
// entities the document's DTD declares are resolved in both.
TEST_F(Reader, AttributeValuesAndCommentsKeepTheirCharacters)
{
    // The DTD declares base, which is used in an attribute value and in a comment. The module's
    // name is a bare \r\n, and the altaddress name holds a tab.
    ASSERT_TRUE(load("<?xml version=\"1.0\"?>\n<!DOCTYPE chip [<!ENTITY base \"0x4000\">]>\n<chip>\n"
                     "<archive relative=\"a\">\n<var name=\"B\" value=\"&base;\"/>\n"
                     "<module name=\"\r\n\" category=\"Serial\tPort\">"
                     "<comment>first line \r\nsecond\r\n  line</comment></module>\n"
                     "<module name=\"m\"><comment lang=\"en\">with attr</comment>"
                     "<reg name=\"r\"><comment>&base; at <![CDATA[<x>]]></comment></reg></module>\n"
                     "<instance name=\"i\" type=\"m\" address=\"B\"><altaddress name=\"a\tb\" address=\"1\"/></instance>\n"
                     "</archive>\n</chip>\n"))
        << messages().toStdString();
    ASSERT_EQ(model->modules.size(), 2);
    const DevDescModule* blank = model->modules[0];
    // The name \r\n keeps both its characters, each becoming an underscore, which gives __.
    EXPECT_EQ(blank->name, "__");
    // A tab in an attribute value is kept as it is.
    EXPECT_EQ(blank->category, "Serial\tPort");
    // Trace: in " \r\nsecond", the blanks on each side of the CR are made single first, which
    // leaves " \r ", and dropping the CR afterwards leaves two blanks. "\r\n  line" becomes one
    // blank the same way.
    EXPECT_EQ(blank->comment, "first line  second line");
    const DevDescModule* m = model->modules[1];
    // A comment element with attributes gives its start tag as written, followed by its text.
    EXPECT_EQ(m->comment, "<comment lang=\"en\">with attr");
    // &base; in a comment resolves to 0x4000, while the CDATA section stays as written.
    EXPECT_EQ(m->children.value(0)->comment, "0x4000 at <![CDATA[<x>]]>");
    ASSERT_EQ(model->instances.size(), 1);
    // The instance address B names the var whose value came from the entity, 0x4000.
    EXPECT_EQ(model->instances[0]->address, 0x4000u);
    // The key keeps its tab; altaddress names are not sanitized.
    EXPECT_EQ(model->instances[0]->altAddresses.keys(), QStringList({"a\tb"}));
}

// A comment with markup or entities is parsed on its own, after
// declarations of just the entities it uses (and those they use): its text
// is what it was when the whole DTD came before it, whatever the entities
// hold (markup, quotes, character references, other entities) and wherever
// they stand (text or attribute values). An entity only the DTD uses, or
// none, is not needed.
TEST_F(Reader, CommentsReadTheEntitiesTheyUse)
{
    // The DTD holds a comment, entities that nest (two uses br; unused uses two), one with quotes
    // and character references, one with a tab, and an ATTLIST that gives comment a default
    // attribute kind.
    const QByteArray dtd = "<?xml version=\"1.0\"?>\n<!DOCTYPE chip [\n<!-- a large comment -->\n"
                           "<!ENTITY br \"<br/>\">\n<!ENTITY two \"first&br;second\">\n"
                           "<!ENTITY q '\"quoted\" &amp; &#37; &#38;lt;'>\n<!ENTITY tab \"a&#9;b\">\n"
                           "<!ENTITY unused \"&two;\">\n<!ATTLIST comment kind CDATA \"note\">\n]>\n";
    const struct {
        const char* comment;
        const char* text;
    } cases[] = {
        {"<comment>Module &two; &q;</comment>", "Module first<br>second \"quoted\" & % <"},
        {"<comment a=\"&q;&tab;\">x &tab; y</comment>", "<comment a=\"\"quoted\" & % <a&#x9;b\">x a b y"},
        {"<comment>&#60;b&#62; <![CDATA[ &two; ]]> <!-- &two; --> <?pi &two;?></comment>",
         "<b> <![CDATA[ &two; ]]><!-- &two; --> <?pi &two;?>"},
        {"<comment><b>bold</b> &lt;plain&gt;</comment>", "<b>bold</b> <plain>"},
    };
    for (const auto& c : cases) {
        // cjoker, which the reader skips, uses &two; and &q; in text and in an attribute. Only the
        // entities the comment itself uses decide what its separate parse must declare.
        ASSERT_TRUE(load(dtd + "<chip>\n<archive relative=\"a\">\n<cjoker>&two; <b x=\"&q;\"/></cjoker>\n"
                         "<module name=\"m\"><reg name=\"r\">" + c.comment + "</reg></module>\n</archive>\n</chip>\n"))
            << c.comment << ": " << messages().toStdString();
        ASSERT_EQ(model->modules.size(), 1);
        // Worked first case: &two; gives first<br/>second, written back as first<br>second, and
        // &q; ends in <, since &#38;lt; becomes &lt; in the declaration and < where it is used. In
        // the second case no kind="note" appears, so the DTD default is not taken, and &tab;'s tab
        // shows as &#x9; in the attribute but as a blank in the text.
        EXPECT_EQ(model->modules[0]->children.value(0)->comment, c.text) << c.comment;
    }
}

// The reader takes no attribute default a DTD declares, as the DOM gives
// none: an element lacking the attribute lacks it, also one an entity
// makes.
TEST_F(Reader, AttributeDefaultsAreNotTaken)
{
    const QByteArray head = "<?xml version=\"1.0\"?>\n<!DOCTYPE chip [\n"
                            "<!ATTLIST instance address CDATA \"0x100\" name CDATA \"dflt\">\n"
                            "<!ENTITY i \"<instance name='i' type='m'/>\">\n]>\n<chip>\n<archive relative=\"a\">\n"
                            "<module name=\"m\"/>\n";
    const struct {
        const char* body;
        const char* message;
    } cases[] = {
        {"<instance name=\"i\" type=\"m\"/>", "address attribute is missing, line 9"},
        {"&i;", "address attribute is missing, line 9"},
        {"<instance type=\"m\" address=\"0\"/>", "name attribute is missing, line 9"},
    };
    for (const auto& c : cases) {
        // Only the reader's line is looked for in the log, not its full contents.
        EXPECT_FALSE(load(head + c.body + "\n</archive>\n</chip>\n")) << c.body;
        EXPECT_TRUE(messages().contains(c.message)) << c.body << ": " << messages().toStdString();
    }
    // With the address written out, the instance loads, which shows the missing attribute was the
    // only fault.
    ASSERT_TRUE(load(head + "<instance name=\"j\" type=\"m\" address=\"0x200\"/>\n</archive>\n</chip>\n"))
        << messages().toStdString();
}

// An element an entity makes has no text of its own in the document: it
// reads as the same element written out, whatever was written before the
// reference (a start tag over two lines whose values hold blanks), in a
// pure ASCII document and in one with other characters. Neither takes the
// attribute defaults the DTD declares for the elements inside it.
TEST_F(Reader, ElementsAnEntityMakesReadAsWrittenOut)
{
    // Runs twice: once in pure ASCII, and once with a DTD comment holding é, which puts other
    // characters before every entity.
    for (const QByteArray accent : {"", "<!-- \xC3\xA9 -->\n"}) {
        SCOPED_TRACE(accent.isEmpty() ? "ASCII" : "not ASCII");
        const QByteArray head = "<?xml version=\"1.0\"?>\n<!DOCTYPE chip [\n" + accent
                                + "<!ENTITY inner \"x<b>y</b>z\">\n<!ATTLIST br kind CDATA \"k\">\n"
                                  "<!ATTLIST b kind CDATA \"k\" lang CDATA \"en\">\n";
        const auto document = [&](const QByteArray& declared, const QByteArray& body) {
            return head + declared + "]>\n<chip>\n<archive relative=\"a\">\n" + body + "\n</archive>\n</chip>\n";
        };
        // Each element once written out, once made by the entity E.
        const char* const elements[] = {
            "<comment>plain text</comment>",
            "<comment a=''/>",
            "<comment lang='en'>with attr</comment>",
            "<comment a='say &quot;hi&quot; &amp; go'>x</comment>",
            "<comment x='1' y='2'>two attributes</comment>",
            "<comment>first<br/>second &amp;lt;x&amp;gt; &#x3E;</comment>",
            "<comment><![CDATA[<raw>]]> <!-- note --> <?pi data?> &inner;</comment>",
            "<comment>  </comment>",
            "<comment>a\tb &quot;q&quot;</comment>",
        };
        // A var start tag over two lines whose value holds blanks, written before each entity
        // reference.
        const QByteArray before = "<var name=\"BASE\"\n value=\"0x1000 + 0\"/>\n";
        for (const char* element : elements) {
            // The element written out inside a reg; its resulting comment becomes the expected
            // value for the entity version.
            const QByteArray written = "<module name=\"m\"><reg name=\"r\">" + QByteArray(element) + "</reg></module>";
            ASSERT_TRUE(load(document("", before + written))) << element << ": " << messages().toStdString();
            ASSERT_EQ(model->modules.size(), 1);
            const QString expected = model->modules[0]->children.value(0)->comment;
            // The element uses single quotes, so it fits inside the double-quoted entity value.
            const QByteArray made = "<module name=\"m\"><reg name=\"r\">&E;</reg></module>";
            ASSERT_TRUE(load(document("<!ENTITY E \"" + QByteArray(element) + "\">\n", before + made)))
                << element << ": " << messages().toStdString();
            ASSERT_EQ(model->modules.size(), 1);
            // The comment the entity makes must equal the one written out, character for
            // character.
            EXPECT_EQ(model->modules[0]->children.value(0)->comment, expected) << element;
        }

        // Values: none comes from the start tag written before the reference.
        const QByteArray declared = "<!ENTITY V \"<var name='SIZE' value='BASE + 0x100'/>\">\n"
                                    "<!ENTITY R \"<reg name='A B' protect='r'/>\">\n"
                                    "<!ENTITY I \"<instance name='u1' type='m' address='BASE + 4'/>\">\n";
        ASSERT_TRUE(load(document(declared, "<var name=\"BASE\"\n value=\"0x1000\"/>\n&V;\n"
                                            "<module name=\"m\"><reg name=\"C D\"\n protect=\"w\"/>&R;</module>\n"
                                            "<instance name=\"u0\" type=\"m\"\n address=\"BASE + 0\"/>&I;")))
            << messages().toStdString();
        const DevDescArchive* archive = model->archives.value(0);
        ASSERT_NE(archive, nullptr);
        // The archive's children are BASE, SIZE, m, u0 and u1, in document order.
        ASSERT_EQ(archive->children.size(), 5);
        EXPECT_EQ(archive->children[1]->name, "SIZE");
        EXPECT_EQ(archive->children[1]->toVar()->value, 0x1100u);
        const DevDescModule* m = model->findModule("m");
        // The written reg C_D comes before the one the entity makes, and both names are sanitized.
        ASSERT_EQ(childNames(m), QStringList({"C_D", "A_B"}));
        // protect w on C D makes it unreadable, and protect r on A B makes it unwritable.
        EXPECT_TRUE(m->children[0]->toReg()->noRead);
        EXPECT_TRUE(m->children[1]->toReg()->noWrite);
        ASSERT_EQ(model->instances.size(), 2);
        EXPECT_EQ(model->instances[1]->name, "u1");
        // u1's address adds 4 to BASE, which the written var set to 0x1000.
        EXPECT_EQ(model->instances[1]->address, 0x1004u);
    }
}

// A comment's entities may make as much as the whole document's bounds
// allow, which grow with the document: parsed on its own, it is held to
// them, not to the smaller ones of its own size.
TEST_F(Reader, CommentsExpandAsFarAsTheirDocumentMay)
{
    const int breaks = 70000;   // more nodes than any document may make, fewer than one in 8 characters
    // The DTD comment of 70000 * 8 = 560000 characters makes the document large enough that its
    // bounds allow 70000 br elements.
    const QByteArray doc = "<?xml version=\"1.0\"?>\n<!DOCTYPE chip [\n<!-- " + QByteArray(breaks * 8, 'c')
                           + " -->\n<!ENTITY br \"<br/>\">\n]>\n<chip>\n<archive relative=\"a\">\n"
                             "<module name=\"m\"><reg name=\"r\"><comment>"
                           + QByteArray("&br;").repeated(breaks) + "</comment></reg></module>\n</archive>\n</chip>\n";
    // If the comment were held to the bounds of its own size, the load would fail here.
    ASSERT_TRUE(load(doc)) << messages().toStdString();
    ASSERT_EQ(model->modules.size(), 1);
    ASSERT_TRUE(model->modules[0]->children.value(0));
    // The DOM writes each element on a line of its own.
    EXPECT_EQ(model->modules[0]->children[0]->comment, QString("<br> ").repeated(breaks).chopped(1));
}

// A large document is parsed a piece at a time; values and comments taken
// from its text must stay right past every piece, in a pure ASCII document
// and in one with other characters and line ends of two characters.
TEST_F(Reader, LargeDocumentsKeepEveryValueInPlace)
{
    for (const char* accent : {"", "\xC3\xA9\xF0\x9F\x98\x80"}) {
        // The second run adds é and an emoji to values and comments and ends lines with \r\n.
        const QByteArray eol = *accent ? "\r\n" : "\n";
        QByteArray doc = "<chip>" + eol + "<archive relative=\"a\">" + eol;
        // Each of the 16000 modules has a name, a category with a tab, a comment with escaped
        // markup, and a reg whose comment spans a line end.
        const int count = 16000;
        for (int i = 0; i < count; ++i) {
            const QByteArray n = QByteArray::number(i);
            doc += "<module name=\"m" + n + "\" category=\"c\t" + accent + n + "\"><comment>text " + n + accent
                   + " &lt;x&gt;</comment><reg name=\"r\"><comment>plain " + n + "  " + eol + "end</comment></reg>"
                   + "</module>" + eol;
        }
        doc += "</archive>" + eol + "</chip>" + eol;
        // 2 << 20 is 2097152 bytes, so the document is larger than 2 MiB and is read in pieces.
        ASSERT_GT(doc.size(), 2 << 20);
        ASSERT_TRUE(load(doc)) << messages().toStdString();
        ASSERT_EQ(model->modules.size(), count);
        // With \n, "  \nend" collapses to " end". With \r\n, the blanks around the CR are made
        // single first, leaving " \r ", and dropping the CR leaves two blanks before end.
        const QString a = QString::fromUtf8(accent);
        // The carriage return goes after the blanks were made single.
        const QString tail = *accent ? "  end" : " end";
        // At most five wrong modules are reported, which keeps the output short when every module
        // after a misplaced piece is off.
        int wrong = 0;
        for (int i = 0; i < count && wrong < 5; ++i) {
            const DevDescModule* m = model->modules[i];
            const QString n = QString::number(i);
            // name, category, module comment and reg comment must all match, as must the tab kept
            // in the category.
            const bool right = m->name == "m" + n && m->category == "c\t" + a + n
                               && m->comment == "text " + n + a + " <x>"
                               && m->children.value(0) && m->children.value(0)->comment == "plain " + n + tail;
            // One failure per wrong module, naming its index and the four values as read.
            if (!right) {
                ++wrong;
                ADD_FAILURE() << i << ": " << m->name.toStdString() << " / " << m->category.toStdString() << " / "
                              << m->comment.toStdString() << " / "
                              << (m->children.isEmpty() ? "" : m->children[0]->comment.toStdString());
            }
        }
    }
}

TEST_F(Reader, InstancesAndAlternativeAddresses)
{
    // inner sits in module top with type UART, found ignoring case. deep sits inside struct s of
    // top. u0 is at top level with three altaddresses, two of them named b2.
    ASSERT_TRUE(loadArchive("<var name=\"BASE\" value=\"0x40000000\"/>"
                            "<module name=\"uart\"><reg name=\"r\"/></module>"
                            "<module name=\"top\"><instance name=\"inner\" type=\"UART\" address=\"BASE\"/>"
                            "<struct name=\"s\"><instance name=\"deep\" type=\"uart\" address=\"1\"/></struct></module>"
                            "<instance name=\"u0\" type=\"uart\" address=\"BASE + 0x1000\">"
                            "<altaddress name=\"b2\" address=\"2\"/><altaddress name=\"A1\" address=\"1\"/>"
                            "<altaddress name=\"b2\" address=\"BASE\"/></instance>"));
    // Instances are listed in document order, however deep they sit.
    ASSERT_EQ(model->instances.size(), 3);
    EXPECT_EQ(model->instances[0]->name, "inner");
    EXPECT_EQ(model->instances[1]->name, "deep");
    const DevDescInstance* u0 = model->instances[2];
    EXPECT_EQ(u0->module, model->findModule("uart"));
    // BASE + 0x1000 = 0x40001000.
    EXPECT_EQ(u0->address, 0x40001000u);
    // The keys come out sorted, A1 before b2, not in document order, and the second b2 replaces
    // the first, so b2 holds BASE.
    EXPECT_EQ(u0->altAddresses.keys(), QStringList({"A1", "b2"}));
    EXPECT_EQ(u0->altAddresses.value("b2"), 0x40000000u);
    // All three instances are of uart, including the two inside module top.
    EXPECT_EQ(model->instancesOf(model->findModule("uart")).size(), 3);
    EXPECT_EQ(model->findModule("top")->size, 0u);   // instances take no room
}

// A C compiler aligns every member to its width and pads a struct to a
// multiple of its widest member; a description that would need either is
// refused, so that the header, the SVD and the dump keep one layout.
TEST_F(Reader, LayoutsACompilerWouldChangeAreRefused)
{
    // The cause names the element and what a compiler would do, before
    // the reader's own line.
    const struct { const char* body; const char* cause; const char* message; } cases[] = {
        {"<module name=\"m\"><reg8 name=\"a\"/><reg32 name=\"r\"/></module>",
         "reg32 r: a C compiler would move it from 0x1 to 0x4, and the header would not match the description",
         "reg32 r at offset 0x1 is not aligned to its width 4, line 3"},
        {"<module name=\"m\"><reg8 name=\"a\"/><REG16 name=\"r\"/></module>",
         "REG16 r: a C compiler would move it from 0x1 to 0x2, and the header would not match the description",
         "REG16 r at offset 0x1 is not aligned to its width 2, line 3"},
        {"<module name=\"m\"><reg16 name=\"a\"/><reg name=\"r\"/></module>",
         "reg r: a C compiler would move it from 0x2 to 0x4, and the header would not match the description",
         "reg r at offset 0x2 is not aligned to its width 4, line 3"},
        {"<module name=\"m\"><memory name=\"x\" size=\"3\"/><reg16 name=\"r\" count=\"2\"/></module>",
         "reg16 r: a C compiler would move it from 0x3 to 0x4, and the header would not match the description",
         "reg16 r at offset 0x3 is not aligned to its width 2, line 3"},
        {"<module name=\"m\"><hole size=\"8\"/><reg name=\"r\"/></module>",
         "reg r: a C compiler would move it from 0x1 to 0x4, and the header would not match the description",
         "reg r at offset 0x1 is not aligned to its width 4, line 3"},
        // Offsets inside a struct count from the struct.
        {"<module name=\"m\"><reg name=\"a\"/><struct name=\"s\"><reg8 name=\"b\"/><reg16 name=\"r\"/></struct></module>",
         "reg16 r: a C compiler would move it from 0x1 to 0x2, and the header would not match the description",
         "reg16 r at offset 0x1 is not aligned to its width 2, line 3"},
        {"<module name=\"m\"><reg8 name=\"a\"/><struct name=\"s\"><reg name=\"r\"/></struct></module>",
         "struct s: a C compiler would move it from 0x1 to 0x4, and the header would not match the description",
         "struct s at offset 0x1 is not aligned to its width 4, line 3"},
        {"<module name=\"m\"><reg16 name=\"a\"/><struct name=\"s\" count=\"2\"><reg name=\"r\"/></struct></module>",
         "struct s: a C compiler would move it from 0x2 to 0x4, and the header would not match the description",
         "struct s at offset 0x2 is not aligned to its width 4, line 3"},
        {"<module name=\"m\"><struct name=\"o\"><reg8 name=\"a\"/><struct name=\"i\"><reg16 name=\"r\"/></struct></struct></module>",
         "struct i: a C compiler would move it from 0x1 to 0x2, and the header would not match the description",
         "struct i at offset 0x1 is not aligned to its width 2, line 3"},
        {"<module name=\"m\"><struct name=\"s\"><reg name=\"a\"/><reg8 name=\"b\"/></struct></module>",
         "struct s: a C compiler would pad it from 0x5 to 0x8 bytes, and the header would not match the description",
         "struct s size 0x5 is not a multiple of its width 4, line 3"},
        {"<module name=\"m\"><struct name=\"s\" count=\"4\"><reg16 name=\"a\"/><hole size=\"8\"/></struct></module>",
         "struct s: a C compiler would pad it from 0x3 to 0x4 bytes, and the header would not match the description",
         "struct s size 0x3 is not a multiple of its width 2, line 3"},
        // Offsets are 32-bit numbers; nothing may end past them.
        {"<module name=\"m\"><reg name=\"r\" count=\"0x40000000\"/></module>",
         "reg r: 0x100000000 bytes at offset 0x0 would end past 0xffffffff",
         "count attribute is invalid, line 3"},
        {"<module name=\"m\"><reg name=\"a\"/><struct name=\"s\" count=\"0x20000000\"><reg name=\"x\"/><reg name=\"y\"/></struct></module>",
         "struct s: 0x100000000 bytes at offset 0x4 would end past 0xffffffff",
         "count attribute is invalid, line 3"},
        {"<module name=\"m\"><reg8 name=\"a\"/><memory name=\"x\" size=\"0xffffffff\"/></module>",
         "memory x: 0xffffffff bytes at offset 0x1 would end past 0xffffffff",
         "size attribute is invalid, line 3"},
        {"<module name=\"m\"><memory name=\"x\" size=\"0xfffffff0\"/><hole size=\"0x80\"/></module>",
         "hole: 0x10 bytes at offset 0xfffffff0 would end past 0xffffffff",
         "size attribute is invalid, line 3"},
        // Bit fields end at the register's last bit.
        {"<module name=\"m\"><reg16 name=\"r\"><bits name=\"f\" pos=\"19:12\"/></reg16></module>",
         "bits f: pos 19:12 reaches bit 19, past bit 15, the last of reg r",
         "pos attribute is invalid, line 3"},
        {"<module name=\"m\"><reg name=\"r\"><bits name=\"f\" pos=\"40\"/></reg></module>",
         "bits f: pos 40 reaches bit 40, past bit 31, the last of reg r",
         "pos attribute is invalid, line 3"},
        {"<module name=\"m\"><reg8 name=\"r\" count=\"2\"><bits name=\"f\" pos=\"8:0\"/></reg8></module>",
         "bits f: pos 8:0 reaches bit 8, past bit 7, the last of reg r",
         "pos attribute is invalid, line 3"},
        {"<module name=\"m\"><ireg name=\"r\"><bits name=\"f\" pos=\"8\"/></ireg></module>",
         "bits f: pos 8 reaches bit 8, past bit 7, the last of reg r",
         "pos attribute is invalid, line 3"},
        // Instance names make peripheral names and macros.
        {"<module name=\"m\"/><instance name=\"uart0\" type=\"m\" address=\"0\"/><instance name=\"UART0\" type=\"m\" address=\"4\"/>",
         "instance UART0: an earlier instance gives the same peripheral name UART0 or pointer macro hwp_uart0",
         "duplicated instance UART0, line 3"},
        {"<module name=\"m\"/><instance name=\"uart_0\" type=\"m\" address=\"0\"/><instance name=\"uart0\" type=\"m\" address=\"4\"/>",
         "instance uart0: an earlier instance gives the same peripheral name UART0 or pointer macro hwp_uart0",
         "duplicated instance uart0, line 3"},
        {"<module name=\"m\"/><module name=\"n\"><instance name=\"a\" type=\"m\" address=\"0\"/></module>"
         "<module name=\"o\"><struct name=\"s\"><instance name=\"A\" type=\"m\" address=\"0\"/></struct></module>",
         "instance A: an earlier instance gives the same peripheral name A or pointer macro hwp_a",
         "duplicated instance A, line 3"},
    };
    // Worked: reg8 a ends at 1, so reg32 r would sit at 1, and a compiler moves it to 4. In struct
    // s of width 4, reg a and reg8 b make 5 bytes, which pad to 8. The struct array of a reg16 and
    // an 8-bit hole makes 3 bytes, padded to 4.
    for (const auto& c : cases) {
        EXPECT_FALSE(loadArchive(c.body)) << c.body;
        // Worked ends: count 0x40000000 of 4-byte registers is 0x100000000 bytes, and a hole of
        // 0x80 bits is 0x10 bytes that would end at 0x100000000 from 0xfffffff0. uart0 and UART0
        // both give UART0 and hwp_uart0, as uart_0 and uart0 do. The check spans instances in
        // different modules and structs.
        EXPECT_EQ(*lines, QStringList({path("hw.xml") + ":3: " + c.cause, c.message})) << c.body;
    }
}

TEST_F(Reader, LayoutsThatCompileAsWrittenAreKept)
{
    // Worked: a at 0, ireg b at 1 (width 1), c at 2, d at 4, e at 8, g at 10, bytes at 11. halves
    // is at 12, three 4-byte structs ending at 24, then the hole to 28. The empty struct and the
    // zero-size memory at 28 take nothing, and last at 28 ends the module at 32. Bits 31, 15:0 and
    // 7 each reach their register's last bit, and two instances may share an address.
    ASSERT_TRUE(loadArchive("<module name=\"m\"><reg8 name=\"a\"/><ireg name=\"b\"/><reg16 name=\"c\"/>"
                            "<reg name=\"d\"><bits name=\"top\" pos=\"31\"/></reg>"
                            "<reg16 name=\"e\"><bits name=\"f\" pos=\"15:0\"/></reg16><reg8 name=\"g\"><bits name=\"h\" pos=\"7\"/></reg8>"
                            "<struct name=\"bytes\"><reg8 name=\"x\"/></struct>"   // width 1 fits anywhere
                            "<struct name=\"halves\" count=\"3\"><reg16 name=\"y\"/><reg8 name=\"z\"/><hole size=\"8\"/></struct>"
                            "<hole size=\"32\"/><struct name=\"empty\"/><memory name=\"mem\" size=\"0\"/>"
                            "<reg name=\"last\"/></module>"
                            "<module name=\"big\"><reg name=\"a\"/><memory name=\"x\" size=\"0xfffffff7\"/><reg8 name=\"b\" count=\"4\"/></module>"
                            "<instance name=\"u0\" type=\"m\" address=\"0\"/><instance name=\"u1\" type=\"m\" address=\"0\"/>"))
        << messages().toStdString();
    const DevDescModule* m = model->modules.value(0);
    // halves needs width 2 and sits at 12, so no padding was added after bytes.
    EXPECT_EQ(m->findChild("halves")->offset, 12u);
    EXPECT_EQ(m->findChild("last")->offset, 28u);
    EXPECT_EQ(m->size, 32u);
    // Module big: reg a takes 4 bytes, the memory ends at 4 + 0xfffffff7 = 0xfffffffb, and four
    // reg8 end at 0xffffffff, which is kept where one byte more is refused.
    EXPECT_EQ(model->modules.value(1)->size, 0xFFFFFFFFu);   // as far as 32 bits go
}

// An expression that never ends is stopped and reported like any invalid
// value of its attribute.
TEST_F(Reader, EndlessExpressionsAreInvalidValues)
{
    const QByteArray loop = "(function(){ for(;;){} })()";
    // The attribute's text as the first line quotes it.
    const struct { QByteArray body; QByteArray text; const char* message; } cases[] = {
        {"<var name=\"v\" value=\"" + loop + "\"/>", loop, "value attribute is invalid, line 3"},
        {"<enum name=\"e\"><entry name=\"A\" value=\"" + loop + "\"/></enum>", loop, "value attribute is invalid, line 3"},
        {"<module name=\"m\"><reg name=\"r\" count=\"" + loop + "\"/></module>", loop, "count attribute is invalid, line 3"},
        {"<module name=\"m\"><memory name=\"x\" size=\"1; while (1) {}\"/></module>", "1; while (1) {}",
         "size attribute is invalid, line 3"},
        {"<module name=\"m\"><hole size=\"" + loop + "\"/></module>", loop, "size attribute is invalid, line 3"},
        {"<module name=\"m\"/><instance name=\"i\" type=\"m\" address=\"" + loop + "\"/>", loop,
         "address attribute is invalid, line 3"},
        {"<module name=\"m\"><reg name=\"r\"><bits name=\"b\" pos=\"3:" + loop + "\"/></reg></module>", "3:" + loop,
         "pos attribute is invalid, line 3"},
        {"<module name=\"m\"><reg name=\"r\"><bits name=\"b\" pos=\"0\"><options><option name=\"o\" value=\"" + loop
             + "\"/></options></bits></reg></module>",
         loop, "value attribute is invalid, line 3"},
        // Converting the value runs its valueOf.
        {"<var name=\"v\" value=\"({valueOf: function() { for (;;) {} }})\"/>", "({valueOf: function() { for (;;) {} }})",
         "value attribute is invalid, line 3"},
        // An entry without a value assigns its name, which runs a setter
        // that an earlier expression put there.
        {"<var name=\"v\" value=\"Object.defineProperty(this, 'A', {set: function(x) { for (;;) {} }}) &amp;&amp; 1\"/>"
         "<enum name=\"e\"><entry name=\"A\"/></enum>",
         "A", "name attribute is invalid, line 3"},
        {"<var name=\"v\" value=\"Object.defineProperty(this, 'B', {set: function(x) { for (;;) {} }}) &amp;&amp; 1\"/>"
         "<enum name=\"e\"><bound name=\"B\"/></enum>",
         "B", "name attribute is invalid, line 3"},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh model whose evaluator has a short time limit before loading, so
        // an endless expression is stopped quickly.
        model = std::make_unique<DevDescModel>(capturingLogger(lines, LogVerbose));
        model->evaluator->setTimeLimitMs(kEndlessLimitMs);
        const QString file = path("hw.xml");
        ASSERT_TRUE(writeText(file, "<chip>\n<archive relative=\"a\">\n" + c.body + "\n</archive>\n</chip>\n"));
        // Lines logged while the model was set up are dropped, so only the load's lines are
        // compared.
        lines->clear();
        EXPECT_FALSE(model->loadXml(file)) << c.body.constData();
        // Where, the text and the evaluator's reason, then the reader's
        // own line.
        const QString attribute = QString(c.message).section(' ', 0, 0);
        // Whatever the attribute, the first line quotes its text and ends with kEndlessLimitText.
        // For the entry and bound cases the text is the name, A or B, since assigning the name
        // runs the setter the var had put there.
        EXPECT_EQ(*lines, QStringList({QString("%1:3: invalid %2 %3, %4").arg(file, attribute, c.text, kEndlessLimitText),
                                       c.message}))
            << c.body.constData();
    }
}
