#include "CommandChecks.h"

#include "Format.h"
#include "Logger.h"

#include <QDir>
#include <QFileInfo>

QString canonicalTarget(const QString& path)
{
    const QFileInfo info(path);
    if (info.exists())
        return info.canonicalFilePath();
    const QString dir = info.absoluteDir().canonicalPath();
    return dir.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : QDir(dir).filePath(info.fileName());
}

bool sameTarget(const QString& a, const QString& b)
{
    return canonicalTarget(a) == canonicalTarget(b);
}

bool readNumberText(const Logger& log, const char* name, const QString& text, quint32& value)
{
    bool ok = false;
    value = parseNumber(text, &ok);
    if (!ok)
        log.error("invalid %s %s, a number expected", name, text.toUtf8().constData());
    return ok;
}
