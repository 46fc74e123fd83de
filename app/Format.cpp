#include "Format.h"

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
