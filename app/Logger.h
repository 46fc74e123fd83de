#pragma once

#include <QString>
#include <QStringList>
#include <cstdarg>
#include <memory>

// Message levels: 0 none, 1 error, 2 warning, 3 info, 4 debug, 5 verbose.
enum LogLevel { LogNone = 0, LogError = 1, LogWarning = 2, LogInfo = 3, LogDebug = 4, LogVerbose = 5 };

extern const QStringList logLevelNames;

// Level from a -d/--debug value: one letter of N E W I D V in either case;
// anything else silences the logger.
int logLevelFromName(const QString& name);

class LoggerImp
{
public:
    virtual ~LoggerImp() = default;
    virtual void print(int level, const QString& text) = 0;
    virtual void vprint(int level, const char* fmt, va_list ap) = 0;
};

// The text of one message as the console shows it: formatted, with every
// control character shown as an escape (\t, \xNN), so that a name or text
// taken from a file or a target keeps its message on one line and shows
// what it held.
QByteArray formatMessage(const char* fmt, va_list ap);

// Writes every message and a newline to standard output, or to standard
// error once sendMessagesToStandardError was called.
class LoggerImpConsole : public LoggerImp
{
public:
    void print(int level, const QString& text) override;
    void vprint(int level, const char* fmt, va_list ap) override;
};

// For the rest of the process, messages go to standard error: standard
// output carries the command's data, or is one of its inputs.
void sendMessagesToStandardError();
// Standard output's stream (stdout) becomes one that keeps the errno of
// the first write that failed, for standardOutputError.
void captureStandardOutputErrors();
// That errno; 0 when no write to standard output failed.
int standardOutputError();

class Logger
{
public:
    Logger() = default;
    Logger(LoggerImp* sink, const QString& levelName);
    Logger(LoggerImp* sink, int level);

    int level() const { return level_; }

    void error(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
    void warning(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
    void info(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
    void debug(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
    void verbose(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
    void info(const QString& text) const;
    void debug(const QString& text) const;

    bool enabled(int level) const { return sink_ && level_ >= level; }

private:
    void write(int level, const char* fmt, va_list ap) const;

    std::shared_ptr<LoggerImp> sink_;
    int level_ = LogNone;
};
