// The number reader against the conversions the formats name: QString's
// unsigned and signed conversions with base 0, 10 and 16, and C sscanf's
// "%d". Every text a conversion reads must read to the same value, and
// every text it fails on must be refused; the one difference allowed is a
// value the conversion wraps (sscanf past int), which is refused as out of
// range. The table of forms is printed with both results.
#include "Format.h"

#include <QString>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// What a conversion made of a text: read or not, and the value.
struct Outcome
{
    bool read = false;
    qint64 value = 0;   // signed conversions and sscanf
    quint64 uvalue = 0; // unsigned ones

    std::string text(bool isSigned) const
    {
        if (!read)
            return "-";
        return isSigned ? std::to_string(value) : std::to_string(uvalue);
    }
};

enum class Conversion { UInt0, UInt10, UInt16, ULongLong0, Int10, Int0, Int16, Scanf };

struct ConversionInfo
{
    Conversion conversion;
    const char* name;
    Notation notation;
    bool isSigned;
};

const ConversionInfo kConversions[] = {
    {Conversion::UInt0, "toUInt(0)", Notation::C, false},
    {Conversion::UInt10, "toUInt(10)", Notation::Decimal, false},
    {Conversion::UInt16, "toUInt(16)", Notation::Hex, false},
    {Conversion::ULongLong0, "toULongLong(0)", Notation::C, false},
    {Conversion::Int10, "toInt(10)", Notation::Decimal, true},
    {Conversion::Int0, "toInt(0)", Notation::C, true},
    {Conversion::Int16, "toInt(16)", Notation::Hex, true},
    {Conversion::Scanf, "sscanf %d", Notation::Scanf, true},
};

Outcome real(Conversion conversion, const QString& text)
{
    Outcome o;
    bool ok = false;
    switch (conversion) {
    case Conversion::UInt0:
        o.uvalue = text.toUInt(&ok, 0);
        break;
    case Conversion::UInt10:
        o.uvalue = text.toUInt(&ok, 10);
        break;
    case Conversion::UInt16:
        o.uvalue = text.toUInt(&ok, 16);
        break;
    case Conversion::ULongLong0:
        o.uvalue = text.toULongLong(&ok, 0);
        break;
    case Conversion::Int10:
        o.value = text.toInt(&ok, 10);
        break;
    case Conversion::Int0:
        o.value = text.toInt(&ok, 0);
        break;
    case Conversion::Int16:
        o.value = text.toInt(&ok, 16);
        break;
    case Conversion::Scanf: {
        // The product reads its lines as UTF-8 bytes.
        int v = 0;
        ok = sscanf(text.toUtf8().constData(), "%d", &v) == 1;
        o.value = v;
        break;
    }
    }
    o.read = ok;
    return o;
}

// Ours, with the whole range of the conversion's result type.
Outcome ours(const ConversionInfo& c, const QString& text, NumberRead* why)
{
    Outcome o;
    if (c.isSigned) {
        *why = readSignedNumber(text, c.notation, INT_MIN, INT_MAX, &o.value);
    } else {
        const quint64 most = c.conversion == Conversion::ULongLong0 ? ~quint64(0) : 0xFFFFFFFFu;
        *why = readWholeNumber(text, c.notation, 0, most, &o.uvalue);
    }
    o.read = *why == NumberRead::Good;
    return o;
}

// The digits of a sscanf field written past int: strtoll on the same bytes
// says whether the number written leaves int's range (a value sscanf wraps).
bool pastInt(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    errno = 0;
    const long long v = strtoll(bytes.constData(), nullptr, 10);
    return errno == ERANGE || v < INT_MIN || v > INT_MAX;
}

// One form under one conversion: ours agrees with the real one.
void expectAgreement(const ConversionInfo& c, const QString& text)
{
    NumberRead why = NumberRead::NoNumber;
    const Outcome mine = ours(c, text, &why);
    const Outcome theirs = real(c.conversion, text);
    const std::string shown = "\"" + text.toStdString() + "\" under " + c.name;
    if (c.conversion == Conversion::Scanf && theirs.read && why == NumberRead::OutOfRange) {
        // A number sscanf wraps is refused, never taken as the wrapped value.
        EXPECT_TRUE(pastInt(text)) << shown;
        return;
    }
    EXPECT_EQ(mine.read, theirs.read) << shown;
    if (mine.read && theirs.read) {
        EXPECT_EQ(mine.value, theirs.value) << shown;
        EXPECT_EQ(mine.uvalue, theirs.uvalue) << shown;
    }
}

QString escaped(const QString& text)
{
    QString out;
    for (QChar ch : text) {
        const ushort u = ch.unicode();
        if (u == '\t')
            out += "\\t";
        else if (u == '\n')
            out += "\\n";
        else if (u == '\r')
            out += "\\r";
        else if (u < 0x20 || u >= 0x7F)
            out += QString::asprintf("\\u%04X", u);
        else
            out += ch;
    }
    return '"' + out + '"';
}

// The forms the formats meet: blanks, tabs and line ends around a number,
// signs, prefixes, empty texts, overflow, octal, suffixes and remarks.
const std::vector<QString>& forms()
{
    static const std::vector<QString> all = {
        "10", " 10", "10 ", "\t10\t", "\n10\n", "\r\n10\r\n", "\v10\f", " \t 10 \t ",
        QString(QChar(0xA0)) + "10", "10" + QString(QChar(0x3000)), QString(QChar(0x2029)) + "10",
        "+10", " +10", "+ 10", "++10", "+-10", "-10", "-0", "+0", " -10 ", "- 10",
        "0x10", "0X10", "+0x10", "-0x10", " 0x10 ", "0x", "0X", "0x ", "0x 10", "0x0x10", "00x10", "x10",
        "", " ", "\t", "\n", "+", "-",
        "0", "00", "010", "08", "0777", "-010",
        "ff", "FF", "fF", "0xffffffff", "0xFFFFFFFF", "0x100000000", "4294967295", "4294967296", "-4294967295",
        "2147483647", "2147483648", "-2147483648", "-2147483649", "0x7fffffff", "0x80000000", "-0x80000000",
        "18446744073709551615", "18446744073709551616", "0xFFFFFFFFFFFFFFFF", "0x10000000000000000",
        "01777777777777777777777", "02000000000000000000000", "99999999999999999999999",
        "000000000000000000000000000000000012", "0x00000000000000000000000000000012",
        "10abc", "10 abc", "10h", "0x10h", "10u", "10UL", "10L", "1e3", "1.0", "10.", "1,000", "1_000", "1 0",
        "10;", "10 // remark", "10 # remark", "10/*x*/", "0b1", "0o7", "١٠", QString(QChar(0xFF11)),
        "2.3", "2.3.1", "2.3beta", "0x2.3",
        // A NUL inside the text: QString's conversions read none of these
        // (sscanf's C text ends there, and whatever follows its digits it
        // ignores anyway).
        QString("10") + QChar(0) + "junk", QString("10") + QChar(0), QChar(0) + QString("10"),
        QString("0x10") + QChar(0) + "zz", QString(" 10 ") + QChar(0),
    };
    return all;
}

TEST(NumberConversions, EachFormReadsAsTheConversionReadsIt)
{
    for (const ConversionInfo& c : kConversions)
        for (const QString& text : forms())
            expectAgreement(c, text);
}

// The table: each form, the value each conversion gives ("-" where it
// fails) and ours, so that a reader of the log sees every row.
TEST(NumberConversions, TablePerConversion)
{
    std::string table = "form | conversion | gives | ours\n";
    for (const ConversionInfo& c : kConversions) {
        for (const QString& text : forms()) {
            NumberRead why = NumberRead::NoNumber;
            const Outcome mine = ours(c, text, &why);
            const Outcome theirs = real(c.conversion, text);
            const char* refusal = why == NumberRead::OutOfRange ? "refused: out of range" : "refused: no number";
            table += escaped(text).toStdString() + " | " + c.name + " | " + theirs.text(c.isSigned) + " | " +
                     (mine.read ? mine.text(c.isSigned) : refusal) + "\n";
        }
    }
    printf("%s", table.c_str());
    // Rows the formats rely on, said outright.
    quint64 v = 0;
    EXPECT_EQ(readWholeNumber(" 0x10", Notation::C, 0, 0xFFFFFFFFu, &v), NumberRead::Good);
    EXPECT_EQ(v, 16u);
    EXPECT_EQ(readWholeNumber("+4096", Notation::C, 0, 0xFFFFFFFFu, &v), NumberRead::Good);
    EXPECT_EQ(v, 4096u);
    EXPECT_EQ(readWholeNumber("0x0800a000", Notation::Hex, 0, 0xFFFFFFFFu, &v), NumberRead::Good);
    EXPECT_EQ(v, 0x0800A000u);
    EXPECT_EQ(readWholeNumber("-1", Notation::C, 0, 0xFFFFFFFFu, &v), NumberRead::NoNumber);
    EXPECT_EQ(readWholeNumber("0x10", Notation::Decimal, 0, 0xFFFFFFFFu, &v), NumberRead::NoNumber);
    EXPECT_EQ(readWholeNumber("3beta", Notation::Scanf, 0, 0xFFFF, &v), NumberRead::Good);
    EXPECT_EQ(v, 3u);
}

// Every text of up to four characters over an alphabet of blanks, signs,
// digits, letters and prefixes, under every conversion.
TEST(NumberConversions, EveryShortTextAgrees)
{
    const QString alphabet = QStringLiteral(" \t+-0178afxXg.");
    std::vector<QString> texts = {QString()};
    std::vector<QString> last = {QString()};
    for (int length = 1; length <= 4; ++length) {
        std::vector<QString> next;
        next.reserve(last.size() * size_t(alphabet.size()));
        for (const QString& t : last)
            for (QChar ch : alphabet)
                next.push_back(t + ch);
        texts.insert(texts.end(), next.begin(), next.end());
        last.swap(next);
    }
    for (const ConversionInfo& c : kConversions) {
        int disagreements = 0;
        for (const QString& text : texts) {
            NumberRead why = NumberRead::NoNumber;
            const Outcome mine = ours(c, text, &why);
            const Outcome theirs = real(c.conversion, text);
            if (mine.read != theirs.read || (mine.read && (mine.value != theirs.value || mine.uvalue != theirs.uvalue))) {
                if (++disagreements <= 5)
                    ADD_FAILURE() << escaped(text).toStdString() << " under " << c.name << ": gives "
                                  << theirs.text(c.isSigned) << ", ours " << mine.text(c.isSigned);
            }
        }
        EXPECT_EQ(disagreements, 0) << c.name << " over " << texts.size() << " texts";
    }
}

// The range of a field is the reader's: a conversion's value past it is
// refused as out of range, whatever the conversion made of it.
TEST(NumberConversions, FieldsNarrowerThanTheConversion)
{
    struct Case {
        const char* text;
        Notation notation;
        quint64 least;
        quint64 most;
        NumberRead why;
        quint64 value;
    } cases[] = {
        {"65535", Notation::Decimal, 0, 0xFFFF, NumberRead::Good, 65535},
        {"+65536", Notation::Decimal, 0, 0xFFFF, NumberRead::OutOfRange, 0},
        {" 0", Notation::Decimal, 1, 0x7FFFFFFF, NumberRead::OutOfRange, 0},
        {"-0", Notation::Scanf, 0, 0xFFFF, NumberRead::Good, 0},
        {"-1", Notation::Scanf, 0, 0xFFFF, NumberRead::OutOfRange, 0},
        {"4294967296x", Notation::Scanf, 0, 0xFFFF, NumberRead::OutOfRange, 0},  // sscanf gives 0
        {"-0", Notation::C, 0, 0xFFFF, NumberRead::NoNumber, 0},                   // toUInt refuses "-0"
    };
    for (const Case& c : cases) {
        quint64 value = 77;
        EXPECT_EQ(readWholeNumber(c.text, c.notation, c.least, c.most, &value), c.why) << c.text;
        EXPECT_EQ(value, c.why == NumberRead::Good ? c.value : 77u) << c.text;
    }
    // Where sscanf's number stops, for a format that goes on after it.
    quint64 major = 0;
    int end = -1;
    EXPECT_EQ(readLeadingNumber(" +2.3", Notation::Scanf, 0, 0xFFFF, &major, &end), NumberRead::Good);
    EXPECT_EQ(major, 2u);
    EXPECT_EQ(end, 3);
}

// What a field that holds nothing reads as: refused, or 0 where the format
// reads a missing value as 0.
TEST(NumberConversions, EmptyFields)
{
    for (const char* text : {"", " ", "\t\r\n"}) {
        quint64 value = 5;
        EXPECT_FALSE(numberFieldError("f:1", "n", text, value).isEmpty()) << text;
        EXPECT_EQ(value, 5u);
        EXPECT_TRUE(numberFieldError("f:1", "n", text, value, 0xFFFFFFFFu, Notation::C, EmptyField::Zero).isEmpty())
            << text;
        EXPECT_EQ(value, 0u) << text;
        EXPECT_TRUE(blankNumberText(text)) << text;
    }
    quint64 value = 5;
    EXPECT_EQ(numberFieldError("f:1", "n", "x", value, 0xFFFFFFFFu, Notation::C, EmptyField::Zero),
              QByteArray("f:1: invalid n x, a number expected"));
    EXPECT_FALSE(blankNumberText(" 0 "));
}

// A field of a file holds every byte up to its end, a NUL and what follows
// it too; the message shows the NUL as an escape, where a printf text would
// end.
TEST(NumberConversions, ANulEndsNoField)
{
    const QByteArray bytes("12345678\0zzzz", 13);
    const QString text = fieldText(bytes);
    EXPECT_EQ(text.size(), 13);
    quint64 value = 5;
    EXPECT_EQ(numberFieldError("f:2", "word", text, value, 0xFFFFFFFFu, Notation::Hex),
              QByteArray("f:2: invalid word 12345678\\x00zzzz, a number expected"));
    EXPECT_EQ(value, 5u);
    EXPECT_EQ(numberFieldError("f:2", "word", fieldText("12345678"), value, 0xFFFFFFFFu, Notation::Hex), QByteArray());
    EXPECT_EQ(value, 0x12345678u);
    EXPECT_EQ(numberProblem("n", QString("1") + QChar(0) + QChar(0), NumberRead::NoNumber, 0, 1),
              QByteArray("invalid n 1\\x00\\x00, a number expected"));
}

} // namespace
