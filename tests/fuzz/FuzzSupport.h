// Shared pieces of the fuzz targets that drive the Qt-based libraries.
#pragma once

#include "LineText.h"
#include "Logger.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace fuzz {

// Formats every message as the console does, so that a printer's format
// and its arguments run as they do for a user, and stops on a message that
// would not stay on its line. The messages go to standard error when
// KORVEX_FUZZ_LOG is set (to see what an input does), else nowhere.
class FormattingSink : public LoggerImp
{
public:
    void print(int, const QString& text) override { check(lineText(text.toUtf8())); }
    void vprint(int, const char* fmt, va_list ap) override { check(formatMessage(fmt, ap)); }

private:
    static void check(const QByteArray& text)
    {
        for (char c : text) {
            if (uchar(c) < 0x20 || uchar(c) == 0x7F)
                __builtin_trap();
        }
        static const bool shown = qEnvironmentVariableIsSet("KORVEX_FUZZ_LOG");
        if (shown)
            fprintf(stderr, "%s\n", text.constData());
    }
};

// A logger at the most detailed level that writes nothing.
inline const Logger& logger()
{
    static const Logger log(new FormattingSink, LogVerbose);
    return log;
}

// What the command handlers print goes nowhere; libFuzzer reports on
// standard error.
inline void silenceStdout()
{
    if (!freopen("/dev/null", "w", stdout))
        abort();
}

inline void startQt()
{
    static int argc = 1;
    static char name[] = "fuzz";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
    (void)app;
}

// A folder of this process, removed at exit, and the working directory of
// the targets whose commands write beside their input or into the working
// directory. In memory where the system has it: every output is synced to
// disk when it is committed, which would slow the runs down to the disk's
// pace. KORVEX_FUZZ_SCRATCH names the parent folder (run_fuzzers.sh gives
// each run its own, and removes it after a crash too).
inline const QString& scratch()
{
    static const QString parent = !qEnvironmentVariableIsEmpty("KORVEX_FUZZ_SCRATCH")
                                      ? qEnvironmentVariable("KORVEX_FUZZ_SCRATCH")
                                      : QFileInfo("/dev/shm").isWritable() ? QString("/dev/shm") : QDir::tempPath();
    static QTemporaryDir dir(parent + "/korvex-fuzz-XXXXXX");
    static const QString path = dir.isValid() ? dir.path() : QString();
    if (path.isEmpty())
        abort();
    return path;
}

inline QString scratchPath(const QString& name)
{
    return scratch() + "/" + name;
}

// Writes `bytes` as the scratch file `name` and gives its path.
inline QString writeScratch(const QString& name, const char* data, qint64 size)
{
    const QString path = scratchPath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(data, size) != size)
        abort();
    return path;
}

inline QString writeScratch(const QString& name, const QByteArray& bytes)
{
    return writeScratch(name, bytes.constData(), bytes.size());
}

// Removes what a run left in a scratch folder, so runs do not see each
// other's files.
inline void clearScratch(const QString& name)
{
    QDir(scratchPath(name)).removeRecursively();
}

// A fresh output folder "<name>/box/out" for a command that writes entries
// named by the input; the folder itself is not made.
inline QString box(const QString& name)
{
    clearScratch(name);
    QDir().mkpath(scratchPath(name + "/box"));
    return scratchPath(name + "/box/out");
}

// Stops when anything was written beside the output folder of box(): an
// entry name from the input has left it.
inline void checkBox(const QString& name)
{
    const QStringList beside = QDir(scratchPath(name + "/box")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    const QStringList above = QDir(scratchPath(name)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    if (beside.size() > 1 || (beside.size() == 1 && beside.first() != "out") || above != QStringList{"box"})
        __builtin_trap();
}

// Takes the leading bytes of an input that steer a target (modes, sizes);
// past the end it gives zeros.
class Steering
{
public:
    Steering(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t u16() { return uint16_t(byte() | byte() << 8); }
    uint32_t u32() { return uint32_t(u16()) | uint32_t(u16()) << 16; }
    // The rest of the input.
    QByteArray rest() const
    {
        return pos_ < size_ ? QByteArray(reinterpret_cast<const char*>(data_ + pos_), int(size_ - pos_))
                            : QByteArray();
    }
    // Up to `n` bytes.
    QByteArray take(size_t n)
    {
        const size_t k = pos_ < size_ ? std::min(n, size_ - pos_) : 0;
        QByteArray out(reinterpret_cast<const char*>(data_ + pos_), int(k));
        pos_ += k;
        return out;
    }
    size_t remaining() const { return pos_ < size_ ? size_ - pos_ : 0; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// The bytes in memory of their own size: a QByteArray keeps a zero and
// often more room past its end, where a read one byte too far goes
// unseen. Read through QByteArray::fromRawData(copy.data(), size).
inline std::vector<char> exactCopy(const QByteArray& bytes)
{
    return std::vector<char>(bytes.begin(), bytes.end());
}

// Splits an input at each "\n--8<--\n" line: several files in one input.
inline QList<QByteArray> splitParts(const QByteArray& bytes)
{
    static const QByteArray cut("\n--8<--\n");
    QList<QByteArray> parts;
    int from = 0;
    for (int at = bytes.indexOf(cut); at >= 0; at = bytes.indexOf(cut, from)) {
        parts.append(bytes.mid(from, at - from));
        from = at + cut.size();
    }
    parts.append(bytes.mid(from));
    return parts;
}

} // namespace fuzz
