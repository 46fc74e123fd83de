#include "Format.h"

#include "Logger.h"

#include <cstdarg>
#include <cstdio>
#include <memory>

namespace {
constexpr int kFormatBufferSize = 65536;

QByteArray vformat(const char* fmt, va_list ap)
{
    // Most texts fit a small buffer on the stack; the header and dump
    // writers format thousands of them.
    va_list again;
    va_copy(again, ap);
    char small[512];
    const int n = vsnprintf(small, sizeof small, fmt, ap);
    if (n < 0 || size_t(n) < sizeof small) {
        va_end(again);
        // Bytes up to the first NUL: a %c of 0 ends the text.
        return n < 0 ? QByteArray() : QByteArray(small);
    }
    const int size = n < kFormatBufferSize ? n + 1 : kFormatBufferSize;
    std::unique_ptr<char[]> buffer(new char[size_t(size)]);
    vsnprintf(buffer.get(), size_t(size), fmt, again);
    va_end(again);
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
    return it == table.constEnd() ? QStringLiteral("unknown") : it.value();
}

QStringList enumNames(const EnumNameTable& table)
{
    return table.values();
}

int enumValue(const QString& name, const EnumNameTable& table)
{
    for (auto it = table.constBegin(); it != table.constEnd(); ++it)
        if (it.value() == name)
            return it.key();
    return -1;
}

QByteArray joinWithBackslash(const QList<QByteArray>& parts)
{
    if (parts.isEmpty())
        return QByteArray();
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

NumberRead readWholeNumber(const QString& text, Notation notation, quint64 least, quint64 most, quint64* value)
{
    int base = notation == Notation::Hex ? 16 : 10;
    int at = 0;
    if (notation == Notation::C && text.size() > 1 && text.at(0) == '0') {
        if (text.at(1) == 'x' || text.at(1) == 'X') {
            base = 16;
            at = 2;
        } else {
            base = 8;
            at = 1;
        }
    }
    if (at >= text.size())
        return NumberRead::NoNumber;
    quint64 v = 0;
    bool wide = false;
    for (; at < text.size(); ++at) {
        const ushort c = text.at(at).unicode();
        int d = -1;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        if (d < 0 || d >= base)
            return NumberRead::NoNumber;
        // Past 64 bits the value is out of range, never wrapped.
        if (v > (~quint64(0) - quint64(d)) / quint64(base))
            wide = true;
        v = v * quint64(base) + quint64(d);
    }
    if (wide || v < least || v > most)
        return NumberRead::OutOfRange;
    *value = v;
    return NumberRead::Good;
}

QByteArray numberProblem(const char* name, const QString& text, NumberRead why, quint64 least, quint64 most)
{
    const QByteArray shown = text.toUtf8();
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
    return column > 0 ? formatByteArray("%s:%d:%d", name.constData(), line, column)
                      : formatByteArray("%s:%d", name.constData(), line);
}

QByteArray numberFieldError(const QByteArray& place, const char* field, const QString& text, quint64& value,
                            quint64 most, Notation notation)
{
    const NumberRead why = readWholeNumber(text, notation, 0, most, &value);
    if (why == NumberRead::Good)
        return QByteArray();
    return place + ": " + numberProblem(field, text, why, 0, most);
}

bool readNumberField(const Logger& log, const QByteArray& place, const char* field, const QString& text,
                     quint64& value, quint64 most, Notation notation)
{
    const QByteArray problem = numberFieldError(place, field, text, value, most, notation);
    if (problem.isEmpty())
        return true;
    log.error("%s", problem.constData());
    return false;
}

bool readNumberField(const Logger& log, const QByteArray& place, const char* field, const QString& text,
                     quint32& value, quint32 most, Notation notation)
{
    quint64 wide = 0;
    if (!readNumberField(log, place, field, text, wide, most, notation))
        return false;
    value = quint32(wide);
    return true;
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
    log.error("%s", numberProblem(name, text, why, least, most).constData());
    return false;
}

}  // namespace

bool readNumberText(const Logger& log, const char* name, const QString& text, quint32& value, quint32 least,
                    quint32 most)
{
    return readTyped(log, name, text, value, least, most, Notation::C);
}

bool readDecimalText(const Logger& log, const char* name, const QString& text, quint32& value, quint32 least,
                     quint32 most)
{
    return readTyped(log, name, text, value, least, most, Notation::Decimal);
}
