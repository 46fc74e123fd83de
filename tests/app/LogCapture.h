#pragma once

#include "Logger.h"

#include <QStringList>
#include <memory>

// A log sink that keeps every message, so tests can check what was said.
class LogCapture : public LoggerImp
{
public:
    void print(int, const QString& text) override { lines->append(text); }
    void vprint(int, const char* fmt, va_list ap) override
    {
        char buffer[4096];
        vsnprintf(buffer, sizeof(buffer), fmt, ap);
        lines->append(QString::fromUtf8(buffer));
    }
    std::shared_ptr<QStringList> lines = std::make_shared<QStringList>();
};

// A logger at `level` whose messages land in `*lines`.
inline Logger capturingLogger(std::shared_ptr<QStringList>& lines, int level = LogVerbose)
{
    LogCapture* sink = new LogCapture;
    lines = sink->lines;
    return Logger(sink, level);
}

// A logger at verbose level plus the list its messages land in.
struct RecordingLogger
{
    std::shared_ptr<QStringList> lines;   // before logger: capturingLogger fills it
    Logger logger = capturingLogger(lines);
    QString joined() const { return lines->join('\n'); }
    bool has(const QString& line) const { return lines->contains(line); }
};
