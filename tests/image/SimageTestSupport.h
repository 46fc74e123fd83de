#pragma once

#include "Logger.h"

#include <QString>
#include <QStringList>

#include <cstdio>
#include <memory>

// Log sink that keeps every message, so tests can assert on exact texts.
class RecordingSink : public LoggerImp
{
public:
    void print(int, const QString& text) override { lines->append(text); }
    void vprint(int, const char* fmt, va_list ap) override
    {
        char buffer[4096];
        vsnprintf(buffer, sizeof buffer, fmt, ap);
        lines->append(QString::fromUtf8(buffer));
    }
    std::shared_ptr<QStringList> lines = std::make_shared<QStringList>();
};

// A logger at verbose level plus the list its messages land in.
struct RecordingLogger
{
    RecordingLogger()
    {
        auto* sink = new RecordingSink;
        lines = sink->lines;
        logger = Logger(sink, LogVerbose);
    }
    QString joined() const { return lines->join('\n'); }
    Logger logger;
    std::shared_ptr<QStringList> lines;
};
