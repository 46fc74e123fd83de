/*
 * Tests the logger's level filter and sink sharing, the printf-style formatters with their
 * 65535-byte cap, the escaping that keeps console messages on one line, enum name tables,
 * backslash joining, and number reading from typed texts, file fields, XML elements and signed
 * fields. A RecordingSink stores every (level, text) pair a Logger hands it, so each test compares
 * exact output. The number readers are checked against one rule: on success the target gets the
 * value and nothing is logged; on refusal the target keeps a sentinel and exactly one error names
 * the place, the field and the text.
 */
#include "Format.h"
#include "LineText.h"
#include "Logger.h"

#include <QDomDocument>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>

#include <string>
#include <vector>

namespace {

// Sink that appends each message to a vector owned by the test, so the vector must outlive every
// Logger that writes to it.
struct RecordingSink : LoggerImp {
    std::vector<std::pair<int, std::string>>* out;
    explicit RecordingSink(std::vector<std::pair<int, std::string>>* o) : out(o) {}
    void print(int level, const QString& text) override { out->push_back({level, text.toStdString()}); }
    // Formats into a 256-byte stack buffer; vsnprintf truncates anything longer to 255 bytes plus
    // the terminating NUL.
    void vprint(int level, const char* fmt, va_list ap) override
    {
        char buf[256];
        vsnprintf(buf, sizeof buf, fmt, ap);
        out->push_back({level, buf});
    }
};

// Builds a logger at the given level name and sends one message at each of the five levels, then a
// second info as a QString, so the count returned shows which levels pass: "I" keeps error,
// warning and both infos, giving 4.
std::vector<std::pair<int, std::string>> logAll(const QString& levelName)
{
    std::vector<std::pair<int, std::string>> got;
    Logger log(new RecordingSink(&got), levelName);
    log.error("e%d", 1);
    log.warning("w");
    log.info("i %s", "x");
    log.debug("d");
    log.verbose("v");
    log.info(QString("q%1"));
    return got;
}

// Only the single letters e, w, i, d and v, in either case, switch output on. Any other text,
// including empty, a full word or a digit, logs nothing.
TEST(Logger, LevelNamesFilterMessages)
{
    struct Case {
        const char* name;
        size_t count;
    } cases[] = {
        {"e", 1}, {"E", 1}, {"w", 2}, {"I", 4}, {"i", 4}, {"d", 5}, {"V", 6},
        {"n", 0}, {"x", 0}, {"", 0}, {"ie", 0}, {"debug", 0}, {"3", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(logAll(c.name).size(), c.count) << c.name;
}

// The recorded levels show error as 1 and info as 3. The printf arguments are substituted before
// the sink sees the text.
TEST(Logger, PassesLevelAndFormatsLikePrintf)
{
    auto got = logAll("v");
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0], std::make_pair(1, std::string("e1")));
    EXPECT_EQ(got[2], std::make_pair(3, std::string("i x")));
    // A finished text is not a format.
    EXPECT_EQ(got[5], std::make_pair(3, std::string("q%1")));
}

// The copy writes into the same sink, and destroying it leaves the original able to log, so the
// sink outlives the copy. A default-constructed Logger has no sink and drops messages.
TEST(Logger, CopiesShareTheSink)
{
    std::vector<std::pair<int, std::string>> got;
    Logger a(new RecordingSink(&got), "I");
    {
        Logger b = a;
        b.info("from copy");
    }
    a.info("from original");
    EXPECT_EQ(got.size(), 2u);
    Logger empty;
    empty.error("nowhere");
    EXPECT_EQ(got.size(), 2u);
}

// Packs its variadic arguments into a va_list for formatMessage, which takes the va_list form, and
// ends the list before returning.
QByteArray message(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const QByteArray text = formatMessage(fmt, ap);
    va_end(ap);
    return text;
}

// What the console prints: names and texts from files or targets cannot
// break a message into several lines or move the cursor, and a control
// character shows as what it is.
TEST(Logger, ConsoleMessagesStayOnOneLine)
{
    // 600 bytes, a newline, then 100 more: the escaped result is 702 bytes, which shows escaping
    // is not cut at any small buffer size.
    const std::string longName = std::string(600, 'n') + "\n" + std::string(100, 'm');
    struct Case {
        QByteArray text;
        QByteArray want;
    } cases[] = {
        {message("name:   %s", "fw\nDATA.SET 0 1"), "name:   fw\\nDATA.SET 0 1"},
        {message("file \"%s\" size %d", "a\tb\rc\x1b[2J\x7f", 7), "file \"a\\tb\\rc\\x1b[2J\\x7f\" size 7"},
        {message("a%cb%s", 0, "\x01\x1f"), "a\\x00b\\x01\\x1f"},
        {message("%s", "caf\xc3\xa9 \xe2\x82\xac"), "caf\xc3\xa9 \xe2\x82\xac"},
        // C1 controls and the line separators in UTF-8; a cut sequence is
        // no control.
        {message("%s", "a\xc2\x85" "b\xc2\x9b" "c\xe2\x80\xa8" "d\xe2\x80\xa9" "e\xc2\xa0" "f\xc2"),
         "a\\u0085b\\u009bc\\u2028d\\u2029e\xc2\xa0" "f\xc2"},
        // A backslash is the text's own (Windows paths): it stays.
        {message("%s", "C:\\dumps\\t.cmm"), "C:\\dumps\\t.cmm"},
        {message("0x%08x %d %s", 0xBEEFu, -3, ""), "0x0000beef -3 "},
        {message("%s", longName.c_str()), QByteArray(600, 'n') + "\\n" + QByteArray(100, 'm')},
        {lineText(QByteArray("finished\ntext", 13)), "finished\\ntext"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.text, c.want);
}

TEST(Format, CutsAt65535Bytes)
{
    // 70000 source bytes come out as exactly 65535, the formatter's cap.
    std::string big(70000, 'a');
    QByteArray out = formatByteArray("%s", big.c_str());
    EXPECT_EQ(out.size(), 65535);
    EXPECT_EQ(formatString("%s-%d", "x", 7), QString("x-7"));
}

TEST(Format, StopsAtEmbeddedNul)
{
    // A NUL produced by %c ends the result, so "de" after it is lost.
    EXPECT_EQ(formatByteArray("ab%cde", 0), QByteArray("ab"));
    const std::string long_(700, 'l');
    // The same cut holds when 700 bytes come before the NUL, past the 511 to 513 lengths checked
    // below.
    EXPECT_EQ(formatByteArray("%s%cde", long_.c_str(), 0), QByteArray(long_.c_str()));
}

TEST(Format, KeepsTextsOfEveryLength)
{
    // Around the lengths where the formatting changes buffers.
    for (int length : {0, 1, 510, 511, 512, 513, 4096, 65534, 65535}) {
        const std::string text(size_t(length), 't');
        const QByteArray out = formatByteArray("<%s>", text.c_str());
        // Two angle brackets add 2 bytes before the cap: length 65534 gives 65536, capped to
        // 65535, so the closing '>' is dropped; length 65535 also loses the last 't'.
        const int kept = std::min(length + 2, 65535);
        EXPECT_EQ(out, (QByteArray("<") + QByteArray(text.c_str()) + ">").left(kept)) << length;
        // formatString keeps the same 65535 cap, measured here in QString characters of ASCII
        // text.
        EXPECT_EQ(formatString("%s", text.c_str()).size(), std::min(length, 65535)) << length;
    }
}

TEST(Format, EnumTables)
{
    // The table lists sha256 first, yet enumNames returns crc first.
    const EnumNameTable table = {{1, "sha256"}, {0, "crc"}};
    EXPECT_EQ(enumName(0, table), QString("crc"));
    // An unknown value maps to the name "unknown", not to an empty string.
    EXPECT_EQ(enumName(7, table), QString("unknown"));
    EXPECT_EQ(enumNames(table), QStringList({"crc", "sha256"}));
    EXPECT_EQ(enumValue("sha256", table), 1);
    // enumValue matches names exactly: differing case or a leading blank yields -1.
    EXPECT_EQ(enumValue("CRC", table), -1);
    EXPECT_EQ(enumValue(" crc", table), -1);
}

TEST(Format, JoinWithBackslash)
{
    // An empty list gives an empty array, and one element gets no separator.
    EXPECT_EQ(joinWithBackslash({}), QByteArray());
    EXPECT_EQ(joinWithBackslash({"a"}), QByteArray("a"));
    // An empty middle element still gets a single-backslash separator on each side, so a and b end
    // up with two backslashes between them.
    EXPECT_EQ(joinWithBackslash({"a", "", "b"}), QByteArray("a\\\\b"));
}

TEST(Format, NumbersWithCPrefixes)
{
    struct Case {
        const char* text;
        quint32 value;
        bool ok;
    } cases[] = {
        {"10", 10, true}, {"0x10", 16, true}, {"0X1f", 31, true}, {"010", 8, true},
        {"0", 0, true}, {"abc", 0, false}, {"12abc", 0, false}, {"", 0, false},
        {"0xFFFFFFFF", 0xFFFFFFFFu, true}, {"0x100000000", 0, false},
    };
    for (const Case& c : cases) {
        // ok starts opposite to the expected result, so each case proves parseNumber writes it.
        bool ok = !c.ok;
        // Prefixes follow C: 0x or 0X means hex and a leading 0 means octal ("010" is 8). Trailing
        // letters, an empty text or a value above 32 bits fail and return 0.
        EXPECT_EQ(parseNumber(c.text, &ok), c.value) << c.text;
        EXPECT_EQ(ok, c.ok) << c.text;
    }
    // The 64-bit variant accepts 2^32, which the 32-bit parser refuses.
    EXPECT_EQ(parseNumber64("0x100000000"), 0x100000000ull);
}

// Typed numbers are read as QString's conversion reads them, or refused
// with one error naming the text.
TEST(Format, TypedNumbersAreReadWholeOrRefusedByName)
{
    // readNumberText follows C prefixes, trims surrounding blanks and takes a leading '+', but
    // refuses "-1", "08" and inner blanks as no number. Overflow reports "a 32-bit number
    // expected". A range other than 0 to 4294967295 reports "from least to most", as least 1 does
    // for "0". readDecimalText reads only base 10, so "010" is 10 and "0x10" is refused.
    struct Case {
        bool decimal;
        const char* text;
        quint32 least;
        quint32 most;
        quint32 value;        // when accepted
        const char* message;  // null: accepted
    } cases[] = {
        {false, "10", 0, 0xFFFFFFFFu, 10, nullptr},
        {false, "0x1F", 0, 0xFFFFFFFFu, 31, nullptr},
        {false, "0X1f", 0, 0xFFFFFFFFu, 31, nullptr},
        {false, "017", 0, 0xFFFFFFFFu, 15, nullptr},
        {false, "0", 0, 0xFFFFFFFFu, 0, nullptr},
        {false, "0xffffffff", 0, 0xFFFFFFFFu, 0xFFFFFFFFu, nullptr},
        {false, "0x100000000", 0, 0xFFFFFFFFu, 0, "invalid n 0x100000000, a 32-bit number expected"},
        {false, "99999999999999999999999", 0, 0xFFFFFFFFu, 0, "invalid n 99999999999999999999999, a 32-bit number expected"},
        {false, "", 0, 0xFFFFFFFFu, 0, "invalid n , a number expected"},
        {false, "0x", 0, 0xFFFFFFFFu, 0, "invalid n 0x, a number expected"},
        {false, "08", 0, 0xFFFFFFFFu, 0, "invalid n 08, a number expected"},
        {false, "zz", 0, 0xFFFFFFFFu, 0, "invalid n zz, a number expected"},
        {false, "12k", 0, 0xFFFFFFFFu, 0, "invalid n 12k, a number expected"},
        {false, " 12", 0, 0xFFFFFFFFu, 12, nullptr},
        {false, "12\t", 0, 0xFFFFFFFFu, 12, nullptr},
        {false, "+0x12", 0, 0xFFFFFFFFu, 18, nullptr},
        {false, "1 2", 0, 0xFFFFFFFFu, 0, "invalid n 1 2, a number expected"},
        {false, "+ 12", 0, 0xFFFFFFFFu, 0, "invalid n + 12, a number expected"},
        {false, "  ", 0, 0xFFFFFFFFu, 0, "invalid n   , a number expected"},
        {false, "-1", 0, 0xFFFFFFFFu, 0, "invalid n -1, a number expected"},
        {false, "0x10000", 0, 0xFFFF, 0, "invalid n 0x10000, a number from 0 to 65535 expected"},
        {false, "0xffff", 0, 0xFFFF, 0xFFFF, nullptr},
        {false, "0", 1, 0xFFFFFFFFu, 0, "invalid n 0, a number from 1 to 4294967295 expected"},
        {true, "010", 0, 0xFFFFFFFFu, 10, nullptr},
        {true, "4294967295", 0, 0xFFFFFFFFu, 0xFFFFFFFFu, nullptr},
        {true, "0x10", 0, 0xFFFFFFFFu, 0, "invalid n 0x10, a number expected"},
        {true, "1a", 0, 0xFFFFFFFFu, 0, "invalid n 1a, a number expected"},
        {true, " +115200", 0, 0xFFFFFFFFu, 115200, nullptr},
        {true, "4294967296", 0, 0xFFFFFFFFu, 0, "invalid n 4294967296, a 32-bit number expected"},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<int, std::string>> got;
        Logger log(new RecordingSink(&got), LogVerbose);
        // Sentinel that a refused text must leave unchanged.
        quint32 value = 0xABCD;
        const bool ok = c.decimal ? readDecimalText(log, "n", c.text, value, c.least, c.most)
                                  : readNumberText(log, "n", c.text, value, c.least, c.most);
        EXPECT_EQ(ok, c.message == nullptr) << c.text;
        if (c.message) {
            ASSERT_EQ(got.size(), 1u) << c.text;
            EXPECT_EQ(got[0].first, LogError) << c.text;
            EXPECT_EQ(got[0].second, c.message) << c.text;
            EXPECT_EQ(value, 0xABCDu) << c.text;   // untouched
        } else {
            EXPECT_TRUE(got.empty()) << c.text;
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

// A number inside a file reads as its format's conversion reads it, and a
// refusal names the place and the field.
TEST(Format, NumberFieldsInFilesAreReadWholeOrRefusedByPlace)
{
    // readNumberField puts the filePlace text before each message, and the overflow wording
    // follows most: 32-bit or 64-bit. Hex reads with or without 0x and treats a leading 0 as plain
    // hex ("010" is 16). Decimal refuses "1e3". Scanf takes a leading number and ignores what
    // follows (" 2beta" is 2); it reads "-3" as a number that then fails the 0 to 65535 range,
    // whereas C refuses "-1" as no number at all.
    struct Case {
        Notation notation;
        const char* text;
        quint64 most;
        quint64 value;        // when accepted
        const char* message;  // null: accepted
    } cases[] = {
        {Notation::C, "0x8012000", 0xFFFFFFFFu, 0x8012000, nullptr},
        {Notation::C, "0X8012000", 0xFFFFFFFFu, 0x8012000, nullptr},
        {Notation::C, "017", 0xFFFFFFFFu, 15, nullptr},
        {Notation::C, "0x8012000G", 0xFFFFFFFFu, 0, "f.xml:3: invalid Base 0x8012000G, a number expected"},
        {Notation::C, "0x140001000", 0xFFFFFFFFu, 0, "f.xml:3: invalid Base 0x140001000, a 32-bit number expected"},
        {Notation::C, "0x10000", 0xFFFF, 0, "f.xml:3: invalid Base 0x10000, a number from 0 to 65535 expected"},
        {Notation::C, "0x140001000", ~quint64(0), 0x140001000ull, nullptr},
        {Notation::C, "0x10000000000000000", ~quint64(0), 0,
         "f.xml:3: invalid Base 0x10000000000000000, a 64-bit number expected"},
        {Notation::Hex, "5555555g", 0xFFFFFFFFu, 0, "f.xml:3: invalid Base 5555555g, a number expected"},
        {Notation::Hex, "2000abC0", 0xFFFFFFFFu, 0x2000ABC0, nullptr},
        {Notation::Hex, "0x10", 0xFFFFFFFFu, 0x10, nullptr},
        {Notation::Hex, "0x", 0xFFFFFFFFu, 0, "f.xml:3: invalid Base 0x, a number expected"},
        {Notation::Hex, "010", 0xFFFFFFFFu, 0x10, nullptr},
        {Notation::Decimal, "010", 0xFFFFFFFFu, 10, nullptr},
        {Notation::Decimal, "1e3", 0xFFFFFFFFu, 0, "f.xml:3: invalid Base 1e3, a number expected"},
        {Notation::C, " 1", 0xFFFFFFFFu, 1, nullptr},
        {Notation::Scanf, " 2beta", 0xFFFF, 2, nullptr},
        {Notation::Scanf, "-3", 0xFFFF, 0, "f.xml:3: invalid Base -3, a number from 0 to 65535 expected"},
        {Notation::Scanf, "beta", 0xFFFF, 0, "f.xml:3: invalid Base beta, a number expected"},
        {Notation::C, "-1", 0xFFFFFFFFu, 0, "f.xml:3: invalid Base -1, a number expected"},
        {Notation::C, "", 0xFFFFFFFFu, 0, "f.xml:3: invalid Base , a number expected"},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<int, std::string>> got;
        Logger log(new RecordingSink(&got), LogVerbose);
        // Sentinel that a refused text must leave unchanged.
        quint64 value = 0xABCD;
        const bool ok = readNumberField(log, filePlace("f.xml", 3), "Base", c.text, value, c.most, c.notation);
        EXPECT_EQ(ok, c.message == nullptr) << c.text;
        if (c.message) {
            ASSERT_EQ(got.size(), 1u) << c.text;
            EXPECT_EQ(got[0].first, LogError) << c.text;
            EXPECT_EQ(got[0].second, c.message) << c.text;
            EXPECT_EQ(value, 0xABCDu) << c.text;
        } else {
            EXPECT_TRUE(got.empty()) << c.text;
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
    // The quint32 overload is called without most or notation and still refuses anything above 32
    // bits, leaving 7. A filePlace with a column formats as "file:line:column".
    quint32 narrow = 7;
    std::vector<std::pair<int, std::string>> said;
    Logger quiet(new RecordingSink(&said), LogVerbose);
    EXPECT_FALSE(readNumberField(quiet, filePlace("a.nv", 2, 5), "value", "0x100000000", narrow));
    EXPECT_EQ(narrow, 7u);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].second, "a.nv:2:5: invalid value 0x100000000, a 32-bit number expected");
    EXPECT_EQ(filePlace("a.nv", 2, 5), QByteArray("a.nv:2:5"));
}

// A number of an XML element's text or attribute: blanks and line ends
// around it are the document's layout; a missing attribute and an empty
// text are 0; the place is the line and the column where the start tag ends.
TEST(Format, XmlNumbersAreReadWholeOrRefusedByPlace)
{
    QDomDocument doc;
    ASSERT_TRUE(doc.setContent(QByteArray("<r>\n <Base>\n  0X8012000\t</Base><Bad>0x1G</Bad>\n"
                                          "<flash blocksize=\" 4096 \" bundle=\"\" big=\"0x100000000\" id=\"0700000\"/></r>")));
    const QDomElement base = doc.documentElement().firstChildElement("Base");
    const QDomElement bad = doc.documentElement().firstChildElement("Bad");
    const QDomElement flash = doc.documentElement().firstChildElement("flash");
    struct Case {
        const QDomElement* element;
        const char* attribute;
        quint32 most;
        Notation notation;
        quint32 value;        // when read
        const char* message;  // null: read
    } cases[] = {
        {&base, nullptr, 0xFFFFFFFFu, Notation::C, 0x8012000, nullptr},
        {&bad, nullptr, 0xFFFFFFFFu, Notation::C, 0, "d.xml:3:24: invalid Bad 0x1G, a number expected"},
        {&flash, "blocksize", 0xFFFFFFFFu, Notation::C, 4096, nullptr},
        {&flash, "missing", 0xFFFFFFFFu, Notation::C, 0, nullptr},
        {&flash, "bundle", 0xFFFFFFFFu, Notation::C, 0, nullptr},
        {&flash, "big", 0xFFFFFFFFu, Notation::C, 0,
         "d.xml:4:67: invalid flash big 0x100000000, a 32-bit number expected"},
        {&flash, "id", 0xFFFF, Notation::C, 0, "d.xml:4:67: invalid flash id 0700000, a number from 0 to 65535 expected"},
        {&flash, "id", 0xFFFFFFFFu, Notation::Decimal, 700000, nullptr},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<int, std::string>> got;
        Logger log(new RecordingSink(&got), LogVerbose);
        quint32 value = 0xABCD;
        const bool ok = readXmlNumber(log, "d.xml", *c.element, c.attribute, value, c.most, c.notation);
        // An attribute case is labelled by the attribute, an element-text case by the tag name.
        const std::string what = c.attribute ? c.attribute : c.element->tagName().toStdString();
        EXPECT_EQ(ok, c.message == nullptr) << what;
        if (c.message) {
            ASSERT_EQ(got.size(), 1u) << what;
            // An attribute refusal names the element and then the attribute ("flash big"). id
            // "0700000" is octal in C notation, 229376, beyond 65535, but reads as 700000 in
            // Decimal.
            EXPECT_EQ(got[0].second, c.message) << what;
        } else {
            EXPECT_TRUE(got.empty()) << what;
            EXPECT_EQ(value, c.value) << what;
        }
    }
}

// A signed field, read with QString's signed conversion with base 10.
TEST(Format, SignedFieldsInFilesAreReadWholeOrRefusedByPlace)
{
    // The accepted range is all of qint32, with blanks trimmed and one leading sign allowed. "-0"
    // is 0, while doubled or detached signs and hex are no number.
    struct Case {
        const char* text;
        qint32 value;         // when accepted
        const char* message;  // null: accepted
    } cases[] = {
        {"-1", -1, nullptr},
        {"0", 0, nullptr},
        {"007", 7, nullptr},
        {"2147483647", 2147483647, nullptr},
        {"-2147483648", -2147483647 - 1, nullptr},
        {"2147483648", 0, "m.nvm:9: invalid ITEM_PARENT 2147483648, a 32-bit number expected"},
        {"-2147483649", 0, "m.nvm:9: invalid ITEM_PARENT -2147483649, a 32-bit number expected"},
        {"one", 0, "m.nvm:9: invalid ITEM_PARENT one, a number expected"},
        {"+1", 1, nullptr},
        {" -1\t", -1, nullptr},
        {"-0", 0, nullptr},
        {"+-1", 0, "m.nvm:9: invalid ITEM_PARENT +-1, a number expected"},
        {"-", 0, "m.nvm:9: invalid ITEM_PARENT -, a number expected"},
        {"--1", 0, "m.nvm:9: invalid ITEM_PARENT --1, a number expected"},
        {"- 1", 0, "m.nvm:9: invalid ITEM_PARENT - 1, a number expected"},
        {"0x1", 0, "m.nvm:9: invalid ITEM_PARENT 0x1, a number expected"},
        {"", 0, "m.nvm:9: invalid ITEM_PARENT , a number expected"},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<int, std::string>> got;
        Logger log(new RecordingSink(&got), LogVerbose);
        // Sentinel that a refused text must leave unchanged.
        qint32 value = 12345;
        const bool ok = readSignedField(log, filePlace("m.nvm", 9), "ITEM_PARENT", c.text, value);
        EXPECT_EQ(ok, c.message == nullptr) << c.text;
        if (c.message) {
            ASSERT_EQ(got.size(), 1u) << c.text;
            EXPECT_EQ(got[0].first, LogError) << c.text;
            EXPECT_EQ(got[0].second, c.message) << c.text;
            EXPECT_EQ(value, 12345) << c.text;
        } else {
            EXPECT_TRUE(got.empty()) << c.text;
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

} // namespace
