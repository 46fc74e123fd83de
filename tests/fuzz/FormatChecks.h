// What the format targets hold a reader and a writer to: checks that stop
// the process with a message (libFuzzer and the replay report it as a
// crash), the messages a reader printed, and sums computed here from the
// bytes rather than by the code under test.
#pragma once

#include "FuzzSupport.h"

#include <QByteArray>
#include <QList>
#include <QtEndian>

#include <zlib.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace fuzz {

// Stops the process unless `ok`, saying which check failed.
inline void expect(bool ok, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
inline void expect(bool ok, const char* fmt, ...)
{
    if (ok)
        return;
    va_list ap;
    va_start(ap, fmt);
    fputs("fuzz check failed: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
    fflush(stderr);
    abort();
}

// The first bytes in hex and the size, for a message.
inline QByteArray shown(const QByteArray& bytes)
{
    return bytes.left(40).toHex() + (bytes.size() > 40 ? "..." : "") + " (" + QByteArray::number(bytes.size())
           + " bytes)";
}

// CRC-32 as zlib computes it (the polynomial of the image headers).
inline quint32 crc32Of(const char* data, qint64 size)
{
    return quint32(::crc32_z(0, reinterpret_cast<const Bytef*>(data), z_size_t(size)));
}

inline quint32 crc32Of(const QByteArray& bytes)
{
    return crc32Of(bytes.constData(), bytes.size());
}

// Keeps every message a reader printed, one line each, as the console
// shows them, besides checking them as FormattingSink does.
class CapturingSink : public FormattingSink
{
public:
    void print(int level, const QString& text) override
    {
        lines.append(lineText(text.toUtf8()));
        FormattingSink::print(level, text);
    }
    void vprint(int level, const char* fmt, va_list ap) override
    {
        va_list copy;
        va_copy(copy, ap);
        lines.append(formatMessage(fmt, copy));
        va_end(copy);
        FormattingSink::vprint(level, fmt, ap);
    }

    QList<QByteArray> lines;
};

// A logger at the most detailed level whose messages `sink` keeps; the
// logger owns the sink.
struct Capture
{
    CapturingSink* sink = new CapturingSink;
    Logger log{sink, LogVerbose};

    // The line that starts with `prefix`, without it; empty when there is
    // none.
    QByteArray after(const QByteArray& prefix) const
    {
        for (const QByteArray& line : sink->lines) {
            if (line.startsWith(prefix))
                return line.mid(prefix.size());
        }
        return QByteArray();
    }
};

} // namespace fuzz
