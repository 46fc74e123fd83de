#include "Logger.h"

#include <cstdio>

const QStringList logLevelNames = {"N", "E", "W", "I", "D", "V"};

int logLevelFromName(const QString& name)
{
    int index = logLevelNames.indexOf(name.toUpper());
    return index < 0 ? LogNone : index;
}

void LoggerImpConsole::print(int, const QString& text)
{
    QByteArray bytes = text.toUtf8();
    bytes.append('\n');
    flockfile(stdout);
    fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    funlockfile(stdout);
}

void LoggerImpConsole::vprint(int, const char* fmt, va_list ap)
{
    // One lock around text and newline so lines of worker threads stay whole.
    flockfile(stdout);
    vfprintf(stdout, fmt, ap);
    fputc('\n', stdout);
    funlockfile(stdout);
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
