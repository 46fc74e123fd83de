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
