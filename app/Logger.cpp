/*
 * Formats printf-style messages into one-line text and writes each, with a newline, as a single
 * locked fwrite to standard output or standard error. Level filtering happens in Logger before a
 * sink is called, so disabled messages are never formatted. captureStandardOutputErrors swaps
 * stdout for a cookie stream that records the first failing errno, which standardOutputError
 * reports. Both switches flush stdout first, so lines already buffered come out before anything
 * written afterwards.
 */
#include "Logger.h"

#include "LineText.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <unistd.h>

const QStringList logLevelNames = {"N", "E", "W", "I", "D", "V"};

int logLevelFromName(const QString& name)
{
    // The list order matches LogLevel, so the index is the level: "i" gives 3 (LogInfo), and an
    // unknown name gives -1, which becomes LogNone.
    int index = logLevelNames.indexOf(name.toUpper());
    return index < 0 ? LogNone : index;
}

QByteArray formatMessage(const char* fmt, va_list ap)
{
    // The first vsnprintf consumes ap, so a long message needs this fresh copy for its second
    // pass.
    va_list again;
    va_copy(again, ap);
    char small[512];
    // The length excludes the NUL. A 600-byte message is cut off here, returns 600, and is then
    // written again in full into a 600-byte array (601 with the NUL QByteArray keeps room for).
    const int length = vsnprintf(small, sizeof small, fmt, ap);
    QByteArray text;
    if (length < 0) {
        va_end(again);
        return text;
    }
    if (size_t(length) < sizeof small) {
        text = QByteArray(small, length);
    } else {
        text.resize(length);
        vsnprintf(text.data(), size_t(length) + 1, fmt, again);
    }
    va_end(again);
    return lineText(text);
}

namespace {

std::atomic<bool> gToStandardError{false};
std::atomic<int> gStandardOutputError{0};

void writeLine(QByteArray line)
{
    line.append('\n');
    FILE* const stream = gToStandardError ? stderr : stdout;
    // One write under the lock so lines of worker threads stay whole.
    flockfile(stream);
    fwrite(line.constData(), 1, size_t(line.size()), stream);
    funlockfile(stream);
}

// The stream's writes to descriptor 1, keeping the errno of the first that
// failed: the stream itself keeps only that something failed.
ssize_t writeStandardOutput(void*, const char* data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(STDOUT_FILENO, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            int none = 0;
            // Expecting 0 keeps only the first failure; a write of zero bytes is recorded as EIO.
            // Returning 0 makes the stream mark its error.
            gStandardOutputError.compare_exchange_strong(none, n < 0 ? errno : EIO);
            return 0;
        }
        done += size_t(n);
    }
    return ssize_t(size);
}

} // namespace

void captureStandardOutputErrors()
{
    cookie_io_functions_t functions{};
    functions.write = writeStandardOutput;
    // If fopencookie fails, stdout is kept as it was and its write errors go unrecorded.
    if (FILE* stream = fopencookie(nullptr, "w", functions)) {
        fflush(stdout);
        // The C library's streams are variables that may be set: every
        // writer of stdout (ours, Qt's help) goes through this one.
        stdout = stream;
    }
}

void sendMessagesToStandardError()
{
    fflush(stdout);
    gToStandardError = true;
}

int standardOutputError()
{
    return gStandardOutputError;
}

void LoggerImpConsole::print(int, const QString& text)
{
    writeLine(lineText(text.toUtf8()));
}

void LoggerImpConsole::vprint(int, const char* fmt, va_list ap)
{
    writeLine(formatMessage(fmt, ap));
}

Logger::Logger(LoggerImp* sink, const QString& levelName)
    : sink_(sink), level_(logLevelFromName(levelName))
{
}

Logger::Logger(LoggerImp* sink, int level) : sink_(sink), level_(level) {}

void Logger::write(int level, const char* fmt, va_list ap) const
{
    if (enabled(level))
        sink_->vprint(level, fmt, ap);
}

// Each variadic entry point needs its own va_start, so the body is a macro, not a shared function.
#define KORVEX_LOG_BODY(lvl)          \
    va_list ap;                       \
    va_start(ap, fmt);                \
    write(lvl, fmt, ap);               \
    va_end(ap)

void Logger::error(const char* fmt, ...) const { KORVEX_LOG_BODY(LogError); }
void Logger::warning(const char* fmt, ...) const { KORVEX_LOG_BODY(LogWarning); }
void Logger::info(const char* fmt, ...) const { KORVEX_LOG_BODY(LogInfo); }
void Logger::debug(const char* fmt, ...) const { KORVEX_LOG_BODY(LogDebug); }
void Logger::verbose(const char* fmt, ...) const { KORVEX_LOG_BODY(LogVerbose); }

void Logger::info(const QString& text) const
{
    if (enabled(LogInfo))
        sink_->print(LogInfo, text);
}

void Logger::debug(const QString& text) const
{
    if (enabled(LogDebug))
        sink_->print(LogDebug, text);
}
