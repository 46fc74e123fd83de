/*
 * Builds printf-style texts as byte arrays and strings, maps enumeration values to display names,
 * and reads numbers exactly as QString's conversions or sscanf's "%d" would, refusing any text
 * those conversions fail on. scanNumber does the single scan of blanks, sign, base prefix and
 * digits. readLeadingNumber, readWholeNumber and readSignedNumber then apply the sign and range
 * rules to that scan. numberProblem, shownField and the place helpers build the message for a
 * failed read, and the readNumberField, readXmlNumber and readTyped wrappers log it at error level
 * and return false. No state is kept between calls.
 */
#include "Format.h"

#include "Logger.h"

#include <QDomElement>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <memory>

namespace {
// Cap on the heap buffer: vsnprintf writes at most size - 1 bytes and a NUL, so a longer text is
// cut to 65535 bytes.
constexpr int kFormatBufferSize = 65536;

QByteArray vformat(const char* fmt, va_list ap)
{
    // Most texts fit a small buffer on the stack; the header and dump
    // writers format thousands of them.
    va_list again;
    // The first vsnprintf uses up `ap`, so the heap retry reads this copy; it is ended on both
    // return paths.
    va_copy(again, ap);
    char small[512];
    const int n = vsnprintf(small, sizeof small, fmt, ap);
    // n is the full length wanted without its NUL, so n < 512 means the text fit whole; a 600-byte
    // text gives n = 600 and a heap buffer of 601.
    if (n < 0 || size_t(n) < sizeof small) {
        va_end(again);
        // Bytes up to the first NUL: a %c of 0 ends the text.
        return n < 0 ? QByteArray() : QByteArray(small);
    }
    // For example, n = 100000 gives a 65536-byte buffer holding the first 65535 bytes.
    const int size = n < kFormatBufferSize ? n + 1 : kFormatBufferSize;
    std::unique_ptr<char[]> buffer(new char[size_t(size)]);
    vsnprintf(buffer.get(), size_t(size), fmt, again);
    va_end(again);
    // Like the small path, stops at the first NUL.
    return QByteArray(buffer.get());
}
} // namespace

QString formatString(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    QByteArray bytes = vformat(fmt, ap);
    va_end(ap);
    return QString::fromUtf8(bytes);
}

QByteArray formatByteArray(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    QByteArray bytes = vformat(fmt, ap);
    va_end(ap);
    return bytes;
}

QString enumName(int value, const EnumNameTable& table)
{
    auto it = table.constFind(value);
    // A value missing from the table prints as "unknown" rather than as an empty name.
    return it == table.constEnd() ? QStringLiteral("unknown") : it.value();
}

QStringList enumNames(const EnumNameTable& table)
{
    // QMap keeps its keys ascending, so the names come in value order.
    return table.values();
}

int enumValue(const QString& name, const EnumNameTable& table)
{
    // The scan runs in key order, so a name shared by two values gives the smaller value.
    for (auto it = table.constBegin(); it != table.constEnd(); ++it)
        if (it.value() == name)
            return it.key();
    return -1;
}

QByteArray joinWithBackslash(const QList<QByteArray>& parts)
{
    if (parts.isEmpty())
        return QByteArray();
    // One separator per gap plus every part: {"a", "bc"} gives 1 + 3 = 4 bytes, "a\bc".
    int total = parts.size() - 1;
    for (const QByteArray& p : parts)
        total += p.size();
    QByteArray out = parts.first();
    out.reserve(total);
    for (int i = 1; i < parts.size(); ++i) {
        out.append('\\');
        out.append(parts[i]);
    }
    return out;
}

quint64 parseNumber64(const QString& text, bool* ok)
{
    bool good = false;
    // Base 0 lets Qt choose hexadecimal, octal or decimal from the prefix; a failed text gives 0.
    quint64 value = text.toULongLong(&good, 0);
    if (ok)
        *ok = good;
    return good ? value : 0;
}

quint32 parseNumber(const QString& text, bool* ok)
{
    bool good = false;
    quint32 value = text.toUInt(&good, 0);
    if (ok)
        *ok = good;
    return good ? value : 0;
}

namespace {

// C's isspace in the "C" locale: what sscanf skips.
bool cSpace(QChar c)
{
    // Space and '\t' through '\r' only, unlike QChar::isSpace, which also takes Unicode spaces.
    const ushort u = c.unicode();
    return u == ' ' || (u >= '\t' && u <= '\r');
}

int digitValue(QChar c)
{
    const ushort u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'a' && u <= 'z')
        return u - 'a' + 10;
    if (u >= 'A' && u <= 'Z')
        return u - 'A' + 10;
    // 99 is at least every base used here (16 at most), so any non-digit ends the digit loop.
    return 99;
}

// One number as the notation's conversion reads it, its sign apart.
struct Scanned
{
    NumberRead why = NumberRead::NoNumber;
    bool negative = false;
    quint64 magnitude = 0;
    int end = 0;  // where the digits stop
};

// Reads optional blanks, a sign, a base and its digits. Without Scanf, only blanks may follow the
// digits. Every early return leaves `why` as NoNumber.
Scanned scanNumber(const QString& text, Notation notation)
{
    Scanned s;
    const bool scanf = notation == Notation::Scanf;
    const auto blank = [scanf](QChar c) { return scanf ? cSpace(c) : c.isSpace(); };
    const int n = text.size();
    int at = 0;
    while (at < n && blank(text.at(at)))
        ++at;
    if (at < n && (text.at(at) == '+' || text.at(at) == '-')) {
        s.negative = text.at(at) == '-';
        ++at;
    }
    int base = 10;
    // "0x1F" in C or Hex skips the prefix and reads 31; "017" in C reads octal 15; "1F" reads 31
    // only in Hex; "0x" alone has no digits and gives NoNumber.
    if (notation == Notation::C || notation == Notation::Hex) {
        const bool prefix = at + 1 < n && text.at(at) == '0' && (text.at(at + 1) == 'x' || text.at(at + 1) == 'X');
        if (prefix || notation == Notation::Hex)
            base = 16;
        else if (at < n && text.at(at) == '0')
            base = 8;  // its 0 is a digit: "0" alone is zero
        if (prefix)
            at += 2;
    }
    const int first = at;
    bool wide = false;
    for (; at < n; ++at) {
        const int d = digitValue(text.at(at));
        if (d >= base)
            break;
        // Past 64 bits the value is out of range, never wrapped.
        if (s.magnitude > (~quint64(0) - quint64(d)) / quint64(base))
            wide = true;
        s.magnitude = s.magnitude * quint64(base) + quint64(d);
    }
    if (at == first)
        return s;
    s.end = at;
    // "12abc" is NoNumber in Decimal but Good (12, end 2) in Scanf; "12 " passes in both.
    if (!scanf) {
        while (at < n && blank(text.at(at)))
            ++at;
        if (at < n)
            return s;
    }
    s.why = wide ? NumberRead::OutOfRange : NumberRead::Good;
    return s;
}

} // namespace

NumberRead readLeadingNumber(const QString& text, Notation notation, quint64 least, quint64 most, quint64* value,
                             int* end)
{
    const Scanned s = scanNumber(text, notation);
    // QString's unsigned conversions take no '-', not even before a 0.
    if (s.why == NumberRead::NoNumber || (s.negative && notation != Notation::Scanf))
        return NumberRead::NoNumber;
    // `end` is set even when the range check below then refuses the number.
    if (end)
        *end = s.end;
    // Scanf's "-0" reads as 0, and "-5" is OutOfRange for every unsigned field.
    if (s.why == NumberRead::OutOfRange || (s.negative && s.magnitude != 0) || s.magnitude < least ||
        s.magnitude > most)
        return NumberRead::OutOfRange;
    *value = s.magnitude;
    return NumberRead::Good;
}

NumberRead readWholeNumber(const QString& text, Notation notation, quint64 least, quint64 most, quint64* value)
{
    return readLeadingNumber(text, notation, least, most, value, nullptr);
}

NumberRead readSignedNumber(const QString& text, Notation notation, qint64 least, qint64 most, qint64* value)
{
    const Scanned s = scanNumber(text, notation);
    if (s.why != NumberRead::Good)
        return s.why;
    // A negative magnitude may reach 2^63, which is qint64's minimum; a positive one may reach
    // only 2^63 - 1.
    if (s.magnitude > (s.negative ? quint64(1) << 63 : quint64(std::numeric_limits<qint64>::max())))
        return NumberRead::OutOfRange;
    // Unsigned 0 - magnitude wraps to the two's complement: magnitude 5 gives -5, and 2^63 gives
    // the minimum.
    const qint64 v = s.negative ? qint64(quint64(0) - s.magnitude) : qint64(s.magnitude);
    if (v < least || v > most)
        return NumberRead::OutOfRange;
    *value = v;
    return NumberRead::Good;
}

bool blankNumberText(const QString& text)
{
    // An empty text counts as blank.
    for (QChar c : text)
        if (!c.isSpace())
            return false;
    return true;
}

QByteArray shownField(const QString& text)
{
    if (text.size() <= kShownFieldLength)
        return text.toUtf8().replace('\0', "\\x00");
    // Never half a surrogate pair.
    int cut = kShownFieldPrefix;
    // Cutting just after a high surrogate would split its pair, so the cut moves back one unit to
    // 31.
    if (text.at(cut - 1).isHighSurrogate())
        --cut;
    // A 100-character field shows its first 32 characters and then "... (100 characters)"; lengths
    // count UTF-16 units.
    return text.left(cut).toUtf8().replace('\0', "\\x00") +
           formatByteArray("... (%d characters)", int(text.size()));
}

QByteArray shownMagic(const QByteArray& bytes)
{
    // A space counts as unprintable here, so "AB C" is shown in hexadecimal; an empty array comes
    // back empty.
    if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return c > 0x20 && c < 0x7f; }))
        return bytes;
    QByteArray shown;
    for (int i = 0; i < bytes.size(); ++i)
        shown += formatByteArray("%s%02x", i ? " " : "", int(quint8(bytes.at(i))));
    return shown;
}

QByteArray numberProblem(const char* name, const QString& text, NumberRead why, quint64 least, quint64 most)
{
    const QByteArray shown = shownField(text);
    if (why == NumberRead::NoNumber)
        return formatByteArray("invalid %s %s, a number expected", name, shown.constData());
    // A field's whole 32- or 64-bit range reads better as the width.
    if (least == 0 && (most == 0xFFFFFFFFu || most == ~quint64(0)))
        return formatByteArray("invalid %s %s, a %d-bit number expected", name, shown.constData(),
                               most == 0xFFFFFFFFu ? 32 : 64);
    return formatByteArray("invalid %s %s, a number from %llu to %llu expected", name, shown.constData(),
                           static_cast<unsigned long long>(least), static_cast<unsigned long long>(most));
}

QByteArray filePlace(const QString& path, int line, int column)
{
    const QByteArray name = path.toUtf8();
    // A column of 0 or less is left out.
    return column > 0 ? formatByteArray("%s:%d:%d", name.constData(), line, column)
                      : formatByteArray("%s:%d", name.constData(), line);
}

QByteArray offsetPlace(const QString& path, const QByteArray& text, int offset)
{
    const int at = std::max(0, std::min(offset, int(text.size())));
    const int line = 1 + int(std::count(text.constBegin(), text.constBegin() + at, '\n'));
    const int column = std::max(1, at - (at > 0 ? text.lastIndexOf('\n', at - 1) + 1 : 0));
    return filePlace(path, line, column);
}

QByteArray numberFieldError(const QByteArray& place, const char* field, const QString& text, quint64& value,
                            quint64 most, Notation notation, EmptyField empty)
{
    // A blank field would read as NoNumber, so Zero handles it before the conversion runs.
    if (empty == EmptyField::Zero && blankNumberText(text)) {
        value = 0;
        return QByteArray();
    }
    const NumberRead why = readWholeNumber(text, notation, 0, most, &value);
    if (why == NumberRead::Good)
        return QByteArray();
    return place + ": " + numberProblem(field, text, why, 0, most);
}

bool readNumberField(const Logger& log, const QByteArray& place, const char* field, const QString& text,
                     quint64& value, quint64 most, Notation notation, EmptyField empty)
{
    const QByteArray problem = numberFieldError(place, field, text, value, most, notation, empty);
    if (problem.isEmpty())
        return true;
    log.error("%s", problem.constData());
    return false;
}

bool readNumberField(const Logger& log, const QByteArray& place, const char* field, const QString& text,
                     quint32& value, quint32 most, Notation notation, EmptyField empty)
{
    quint64 wide = 0;
    if (!readNumberField(log, place, field, text, wide, most, notation, empty))
        return false;
    // The range was capped at `most`, a quint32, so the narrowing keeps the value.
    value = quint32(wide);
    return true;
}

bool readSignedField(const Logger& log, const QByteArray& place, const char* field, const QString& text,
                     qint32& value)
{
    qint64 v = 0;
    // '-' is accepted here because readSignedNumber takes a sign in any notation.
    const NumberRead why = readSignedNumber(text, Notation::Decimal, std::numeric_limits<qint32>::min(),
                                            std::numeric_limits<qint32>::max(), &v);
    if (why != NumberRead::Good) {
        // Out of range reads as the field's 32 bits.
        log.error("%s: %s", place.constData(), numberProblem(field, text, why, 0, 0xFFFFFFFFu).constData());
        return false;
    }
    value = qint32(v);
    return true;
}

bool readXmlNumber(const Logger& log, const QByteArray& where, const QDomElement& element, const char* attribute,
                   quint32& value, quint32 most, Notation notation)
{
    // A missing attribute reads as the empty text, and that as 0; a text
    // is shown without the document's layout around it.
    const QString text = (attribute ? element.attribute(attribute) : element.text()).trimmed();
    QByteArray field = element.tagName().toUtf8();
    if (attribute)
        field += ' ' + QByteArray(attribute);
    const QByteArray place = where + ':' + QByteArray::number(element.lineNumber()) + ':' +
                             QByteArray::number(element.columnNumber());
    // With Zero, a missing attribute or an empty element reads as 0 and is not refused.
    return readNumberField(log, place, field.constData(), text, value, most, notation, EmptyField::Zero);
}

namespace {

bool readTyped(const Logger& log, const char* name, const QString& text, quint32& value, quint32 least,
               quint32 most, Notation notation)
{
    quint64 v = 0;
    const NumberRead why = readWholeNumber(text, notation, least, most, &v);
    if (why == NumberRead::Good) {
        value = quint32(v);
        return true;
    }
    // Unlike readNumberField, the message carries no place, and it shows `least` when that is not
    // 0.
    log.error("%s", numberProblem(name, text, why, least, most).constData());
    return false;
}

}  // namespace

bool readNumberText(const Logger& log, const char* name, const QString& text, quint32& value, quint32 least,
                    quint32 most)
{
    // Base 0: "010" reads as 8 here but as 10 through readDecimalText.
    return readTyped(log, name, text, value, least, most, Notation::C);
}

bool readDecimalText(const Logger& log, const char* name, const QString& text, quint32& value, quint32 least,
                     quint32 most)
{
    return readTyped(log, name, text, value, least, most, Notation::Decimal);
}
