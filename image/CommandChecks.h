#pragma once

#include <QString>

class Logger;

// Checks of what the image commands take from their command line.

// The path a file name will have once written: symlinks, "." and ".." of the
// part that exists are resolved, so two texts for one file compare equal.
QString canonicalTarget(const QString& path);

// True when both names reach the same file once written.
bool sameTarget(const QString& a, const QString& b);

// A whole unsigned 32-bit number in C notation (0x hexadecimal, leading 0
// octal, else decimal). Anything else logs "invalid %s %s, a number
// expected" with `name` and the text, and gives false: a value that ends up
// in an image is never guessed.
bool readNumberText(const Logger& log, const char* name, const QString& text, quint32& value);
