#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

class Logger;

QString formatString(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
QByteArray formatByteArray(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Display names of an enumeration, ordered by value.
using EnumNameTable = QMap<int, QString>;

QString enumName(int value, const EnumNameTable& table);
QStringList enumNames(const EnumNameTable& table);
// First value (ascending) whose name equals `name` exactly, or -1.
int enumValue(const QString& name, const EnumNameTable& table);

// A path or name on its way into a printf-style message.
inline QByteArray utf8(const QString& text)
{
    return text.toUtf8();
}

// The word a check result prints as.
inline const char* okText(bool ok)
{
    return ok ? "OK" : "failed";
}

QByteArray joinWithBackslash(const QList<QByteArray>& parts);

// Unsigned number with C base prefix (0x hex, leading 0 octal, else
// decimal); text that is not wholly such a number gives 0 and *ok false.
quint32 parseNumber(const QString& text, bool* ok = nullptr);
quint64 parseNumber64(const QString& text, bool* ok = nullptr);

// Numbers a user types (options, positionals, parts of their values): the
// whole text, nothing around it, in C notation (0x or 0X hexadecimal, a
// leading 0 octal, else decimal) or, for readDecimalText, in decimal
// digits, from `least` to `most`. Anything else logs "invalid %s %s, a
// number expected", "..., a 32-bit number expected" or "..., a number from
// %u to %u expected" with `name` and the text at error level, and gives
// false: a value that was mistyped is never taken as some other one.
bool readNumberText(const Logger& log, const char* name, const QString& text, quint32& value, quint32 least = 0,
                    quint32 most = 0xFFFFFFFFu);
bool readDecimalText(const Logger& log, const char* name, const QString& text, quint32& value, quint32 least = 0,
                     quint32 most = 0xFFFFFFFFu);
