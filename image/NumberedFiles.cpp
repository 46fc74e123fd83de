/*
 * Names the numbered pieces of an output and finds pieces an earlier run left above the ones about
 * to be written. prepare puts the set's files beside the base name, locks the folder, opens it and
 * passes that descriptor to checkNoLaterPiece. checkNoLaterPiece asks firstAbove for any piece
 * numbered count or higher. firstAbove lists the folder by descriptor or by path and accepts only
 * names this pattern would write.
 */
#include "NumberedFiles.h"

#include "FileIo.h"
#include "Format.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <dirent.h>
#include <unistd.h>

QString NumberedFiles::name(int n) const
{
    // The number is padded to at least digits_ places and never cut: with digits 3, 7 gives
    // "out.007" and 1234 gives "out.1234".
    return base_ + QLatin1Char('.') + QString("%1").arg(n, digits_, 10, QLatin1Char('0'));
}

namespace {

// The names in the folder `dir` holds (a descriptor of the caller's).
QStringList namesIn(int dir)
{
    QStringList names;
    // A duplicate is opened because closedir also closes the descriptor fdopendir took, so the
    // caller's descriptor stays open.
    const int listed = dup(dir);
    DIR* listing = listed >= 0 ? fdopendir(listed) : nullptr;
    if (!listing) {
        if (listed >= 0)
            ::close(listed);
        return names;
    }
    while (const dirent* entry = readdir(listing))
        names.append(QFile::decodeName(entry->d_name));
    closedir(listing);
    return names;
}

} // namespace

QString NumberedFiles::firstAbove(int after, int dir) const
{
    const QFileInfo info(base_);
    const QString prefix = info.fileName() + QLatin1Char('.');
    const NumberedFiles local(info.fileName(), digits_);
    qint64 lowest = -1;
    // The folder as the kernel reaches it, never its name cleaned as text;
    // an output's folder as the set holds it.
    const QStringList names =
        dir >= 0 ? namesIn(dir)
                 : QDir(info.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& entry : names) {
        if (!entry.startsWith(prefix))
            continue;
        bool ok = false;
        const qint64 n = entry.midRef(prefix.size()).toLongLong(&ok, 10);
        // The round trip through local.name refuses other spellings. With three digits, "out.7"
        // and "out.0007" both parse as 7 but neither is "out.007".
        if (!ok || n <= after || n > 0x7FFFFFFF || entry != local.name(int(n)))
            continue;
        if (lowest < 0 || n < lowest)
            lowest = n;
    }
    return lowest < 0 ? QString() : name(int(lowest));
}

bool NumberedFiles::checkNoLaterPiece(const Logger& log, int count, int dir) const
{
    // Passing count - 1 makes piece number count itself stale; with count 0, every piece counts.
    const QString later = firstAbove(count - 1, dir);
    if (later.isEmpty())
        return true;
    log.error("%s is left from an earlier run, remove it first", utf8(later).constData());
    return false;
}

bool NumberedFiles::prepare(const Logger& log, OutputFileSet& set, int count) const
{
    if (count > 0 && !set.beside(base_, name(0)))
        return false;
    const QString folder = QFileInfo(base_).path();
    set.lock(folder);
    // A negative descriptor makes firstAbove list the folder by its path instead.
    const int dir = set.openFolder(folder);
    const bool none = checkNoLaterPiece(log, count, dir);
    if (dir >= 0)
        ::close(dir);
    return none;
}
