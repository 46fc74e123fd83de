#pragma once

#include "LogCapture.h"
#include "Logger.h"

#include <QString>
#include <QStringList>

#include <memory>

// A logger at verbose level plus the list its messages land in.
struct RecordingLogger
{
    std::shared_ptr<QStringList> lines;   // before logger: capturingLogger fills it
    Logger logger = capturingLogger(lines);
    QString joined() const { return lines->join('\n'); }
};
