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

// How a number is written: C notation (0x or 0X hexadecimal, a leading 0
// octal, else decimal), decimal digits only, or bare hexadecimal digits
// (lod words and addresses, region file names). Digits of either case.
enum class Notation { C, Decimal, Hex };

enum class NumberRead { Good, NoNumber, OutOfRange };

// The whole text, nothing around it (no blank, no sign), as one number of
// the notation from `least` to `most`; *value is set only when Good.
NumberRead readWholeNumber(const QString& text, Notation notation, quint64 least, quint64 most, quint64* value);

// What is wrong with a number that did not read: "invalid <name> <text>,
// a number expected", "..., a 32-bit number expected" (or 64-bit, where
// that whole range was allowed) or "..., a number from <least> to <most>
// expected".
QByteArray numberProblem(const char* name, const QString& text, NumberRead why, quint64 least, quint64 most);

// Where a field of an input file stands, for its message: "<path>:<line>"
// or "<path>:<line>:<column>" (lines and columns count from 1).
QByteArray filePlace(const QString& path, int line, int column = 0);

// A number inside an input file, read as strictly as one typed on the
// command line: a field that holds no number of its notation, or one that
// does not fit, logs "<place>: invalid <field> <text>, ..." at error level
// and gives false, so that a typo is never written as some other value.
// Readers trim what their format allows around a field (blanks around '=',
// a line's CR) before they call this.
bool readNumberField(const Logger& log, const QByteArray& place, const char* field, const QString& text,
                     quint64& value, quint64 most = 0xFFFFFFFFu, Notation notation = Notation::C);
bool readNumberField(const Logger& log, const QByteArray& place, const char* field, const QString& text,
                     quint32& value, quint32 most = 0xFFFFFFFFu, Notation notation = Notation::C);
// The same for readers that return their message instead of logging it:
// empty when the field read, else the message.
QByteArray numberFieldError(const QByteArray& place, const char* field, const QString& text, quint64& value,
                            quint64 most = 0xFFFFFFFFu, Notation notation = Notation::C);
