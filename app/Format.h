#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

class Logger;
class QDomElement;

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

// Numbers a user types (options, positionals, parts of their values), read
// as QString's unsigned conversion reads them: with base 0 (0x or 0X
// hexadecimal, a leading 0 octal, else decimal) or, for readDecimalText,
// base 10, from `least` to `most`. Anything that conversion fails on logs
// "invalid %s %s, a number expected", "..., a 32-bit number expected" or
// "..., a number from %u to %u expected" with `name` and the text at error
// level, and gives false: a value that was mistyped is never taken as some
// other one.
bool readNumberText(const Logger& log, const char* name, const QString& text, quint32& value, quint32 least = 0,
                    quint32 most = 0xFFFFFFFFu);
bool readDecimalText(const Logger& log, const char* name, const QString& text, quint32& value, quint32 least = 0,
                     quint32 most = 0xFFFFFFFFu);

// The conversion a format's reader uses for a number; every text that
// conversion reads reads here to the same value, and what it fails on is
// refused. C, Decimal and Hex are QString's conversions with base 0, 10
// and 16: blanks, tabs and line ends around the number (QChar::isSpace),
// an optional sign ('+', or '-' where the conversion is signed), then
// digits of either case, with a 0x or 0X prefix for hexadecimal (in C, a
// leading 0 means octal). Scanf is C sscanf's "%d": C white space, a sign,
// decimal digits, and whatever follows the digits ignored.
enum class Notation { C, Decimal, Hex, Scanf };

enum class NumberRead { Good, NoNumber, OutOfRange };

// The text as the notation's unsigned conversion reads it, from `least` to
// `most`; *value is set only when Good. A conversion's '-' (Scanf's) gives
// a value below every unsigned field unless it is -0; past 64 bits, or
// past the field, is OutOfRange, never wrapped.
NumberRead readWholeNumber(const QString& text, Notation notation, quint64 least, quint64 most, quint64* value);
// The same for a format that goes on after the number (sscanf's "%d.%d"):
// *end is set to where the number's digits stop, unless NoNumber.
NumberRead readLeadingNumber(const QString& text, Notation notation, quint64 least, quint64 most, quint64* value,
                             int* end);
// The notation's signed conversion (QString::toInt and the like).
NumberRead readSignedNumber(const QString& text, Notation notation, qint64 least, qint64 most, qint64* value);

// The text of a field of an input file, every byte of it: Qt's conversion
// of a whole byte array stops at a NUL, and what follows one is part of the
// field (a number followed by "\0junk" is no number, as with "\tjunk").
inline QString fieldText(const QByteArray& bytes)
{
    return QString::fromUtf8(bytes.constData(), bytes.size());
}

// A field's text as a message shows it: a NUL as \x00 (a printf text would
// end at it; the logger escapes the other control characters), and past
// kShownFieldLength characters only the first kShownFieldPrefix of them,
// "..." and the field's length: a binary file read as text is one field of
// many kilobytes, and the message must stay one readable line.
constexpr int kShownFieldLength = 64;
constexpr int kShownFieldPrefix = 32;
QByteArray shownField(const QString& text);

// The first bytes of a file, as a message shows a magic that was not the
// one expected: the text when every byte is printable ASCII, else the bytes
// in hexadecimal ("7f 45 4c 46").
QByteArray shownMagic(const QByteArray& bytes);

// Whether a field holds nothing for a conversion to read: empty or blanks.
bool blankNumberText(const QString& text);

// What a field that holds nothing reads as: refused, as the conversion
// fails on it, or 0 where the format reads a missing value as 0 (its reader
// always gave an empty field that 0).
enum class EmptyField { Refused, Zero };

// What is wrong with a number that did not read: "invalid <name> <text>,
// a number expected", "..., a 32-bit number expected" (or 64-bit, where
// that whole range was allowed) or "..., a number from <least> to <most>
// expected". The text is shown as shownField shows it.
QByteArray numberProblem(const char* name, const QString& text, NumberRead why, quint64 least, quint64 most);

// Where a field of an input file stands, for its message: "<path>:<line>"
// or "<path>:<line>:<column>" (lines and columns count from 1).
QByteArray filePlace(const QString& path, int line, int column = 0);
// The place of a parser's error given as the offset just past the byte it
// stopped at (QJsonParseError's): that byte's line and column in `text`.
QByteArray offsetPlace(const QString& path, const QByteArray& text, int offset);

// A number inside an input file, read by its format's conversion: a
// field that conversion fails on, or one that does not fit, logs
// "<place>: invalid <field> <text>, ..." at error level and gives false,
// so that a typo is never written as some other value.
bool readNumberField(const Logger& log, const QByteArray& place, const char* field, const QString& text,
                     quint64& value, quint64 most = 0xFFFFFFFFu, Notation notation = Notation::C,
                     EmptyField empty = EmptyField::Refused);
bool readNumberField(const Logger& log, const QByteArray& place, const char* field, const QString& text,
                     quint32& value, quint32 most = 0xFFFFFFFFu, Notation notation = Notation::C,
                     EmptyField empty = EmptyField::Refused);
// A signed decimal field, such as a parent position where -1 means none:
// QString's signed conversion with base 10, from -2147483648 to 2147483647.
bool readSignedField(const Logger& log, const QByteArray& place, const char* field, const QString& text,
                     qint32& value);
// A number of an XML document: the text of `element`, or its attribute
// `attribute`; a missing attribute and an empty text read as 0, as both
// formats that use it say; else "<where>:<line>:<column>: invalid <tag>[
// <attribute>] <text>, ..." is logged, the column being where the start
// tag ends.
bool readXmlNumber(const Logger& log, const QByteArray& where, const QDomElement& element, const char* attribute,
                   quint32& value, quint32 most = 0xFFFFFFFFu, Notation notation = Notation::C);
// The same for readers that return their message instead of logging it:
// empty when the field read, else the message.
QByteArray numberFieldError(const QByteArray& place, const char* field, const QString& text, quint64& value,
                            quint64 most = 0xFFFFFFFFu, Notation notation = Notation::C,
                            EmptyField empty = EmptyField::Refused);
