// FotaPackBuilder, its file-set part: the changes between two file sets or
// two SFFS images, file by file. The core is in FotaPack.cpp.

#include "FotaPack.h"

#include "ByteReader.h"
#include "Format.h"
#include "SffsLayout.h"
#include "SffsLoader.h"

#include <QSet>

#include <algorithm>

namespace {

const char* equalMark(const QByteArray& oldData, const QByteArray& newData)
{
    return oldData == newData ? " (equal)" : "";
}

// The names of two lists, each once, at its first place.
QStringList unitedNames(const QStringList& first, const QStringList& second)
{
    QStringList out;
    QSet<QString> seen;
    for (const QStringList* list : {&first, &second}) {
        for (const QString& name : *list) {
            if (!seen.contains(name)) {
                seen.insert(name);
                out.append(name);
            }
        }
    }
    return out;
}

int methodOf(const FilePatchMethods* methods, const QString& name)
{
    return methods ? methods->methodOf(name) : PacDiffDiff;
}

// The raw size of the pieces of a file system's blocked files, as they were
// coded: every piece but a file's last holds that many bytes, and the lzmar
// head of every piece gives the block size it was cut with (the file-system
// writer codes each piece as one block). A file of one short piece shows no
// more than that, and a file that grows or shrinks inside its pieces keeps
// it. 0 without blocked files.
quint32 codedPieceSize(const SffsLoader& fs)
{
    quint32 size = 0;
    for (const QStringList& pieces : fs.blockedFiles()) {
        for (const QString& p : pieces) {
            const QByteArray stored = fs.fileContent(p);
            if (stored.size() < 4)
                continue;
            const uchar* head = reinterpret_cast<const uchar*>(stored.constData());
            size = std::max(size, ByteReader::u32At(head));
            if (stored.size() >= 8)
                size = std::max(size, quint32(ByteReader::u16At(head + 4)) << 10);
        }
    }
    return size;
}

} // namespace

void FotaPackBuilder::addFilePatch(const QString& dir, const QString& name, const QByteArray& oldData,
                                   const QByteArray& newData, bool oldExists, bool newExists,
                                   const FilePatchMethods* methods)
{
    int m = methodOf(methods, name);
    if (!oldExists && !newExists)
        return;
    const QByteArray n = utf8(name);
    if (m == PacDiffIgnore) {
        logger.debug("patch file [ignore]: \"%s\"", n.constData());
        return;
    }
    if (m == PacDiffDiff) {
        if (!newExists)
            m = PacDiffRemove;
        else if (!oldExists)
            m = PacDiffReplace;
    } else if (m == PacDiffReplace && !newExists) {
        m = PacDiffRemove;
    }

    const int oldSize = oldData.size();
    const int newSize = newData.size();
    const char* equal = equalMark(oldData, newData);
    switch (m) {
    case PacDiffRemove:
        logger.debug("patch file [remove]: \"%s\" (%d -> %d)%s", n.constData(), oldSize, newSize, equal);
        addRemoveFile(dir, name, oldData);
        break;
    case PacDiffReplace:
        logger.debug("patch file [replace]: \"%s\" (%d -> %d)%s", n.constData(), oldSize, newSize, equal);
        if (oldExists)
            addRemoveFile(dir, name, oldData);
        addInsertFile(dir, name, newData);
        break;
    default:
        logger.debug("patch file: \"%s\" (%d -> %d)%s", n.constData(), oldSize, newSize, equal);
        if (!force && oldData == newData)
            break;
        // An empty new file has no block to patch: it is written anew.
        if (newData.isEmpty()) {
            addRemoveFile(dir, name, oldData);
            addInsertFile(dir, name, newData);
            break;
        }
        addPlainFilePatch(oldData, newData, dir, name, uint(newSize));
        break;
    }
}

bool FotaPackBuilder::addSffsPatch(const SffsLoader& oldFs, const SffsLoader& newFs, const QString& dir,
                                   const FilePatchMethods* methods)
{
    // A file system without blocked files has no piece size to disagree with.
    const quint32 oldPieceSize = codedPieceSize(oldFs);
    const quint32 newPieceSize = codedPieceSize(newFs);
    if (oldPieceSize != 0 && newPieceSize != 0 && oldPieceSize != newPieceSize) {
        logger.error("blocked data size mismatch");
        return false;
    }

    const QStringList& oldPlain = oldFs.plainFiles();
    const QStringList& newPlain = newFs.plainFiles();
    for (const QString& name : unitedNames(oldPlain, newPlain)) {
        addFilePatch(dir, name, oldFs.fileContent(name), newFs.fileContent(name), oldPlain.contains(name),
                     newPlain.contains(name), methods);
    }

    const QMap<QString, QStringList>& oldBlocked = oldFs.blockedFiles();
    const QMap<QString, QStringList>& newBlocked = newFs.blockedFiles();
    for (const QString& q : unitedNames(oldBlocked.keys(), newBlocked.keys())) {
        const QByteArray n = utf8(q);
        int m = methodOf(methods, q);
        if (m == PacDiffIgnore) {
            logger.debug("patch blocked file [ignore]: \"%s\"", n.constData());
            continue;
        }
        const bool inOld = oldBlocked.contains(q);
        const bool inNew = newBlocked.contains(q);
        if (m == PacDiffDiff) {
            if (!inOld)
                m = PacDiffReplace;
            else if (!inNew)
                m = PacDiffRemove;
        } else if (m == PacDiffReplace && !inNew) {
            m = PacDiffRemove;
        }

        const QByteArray oldStored = oldFs.blockedFileData(q);
        const QByteArray oldContent = oldFs.blockedFileContent(q);
        const QByteArray newContent = newFs.blockedFileContent(q);
        const QStringList oldPieces = oldBlocked.value(q);
        const QStringList newPieces = newBlocked.value(q);
        const char* equal = equalMark(oldContent, newContent);
        auto removeOldPieces = [&]() {
            for (const QString& p : oldPieces)
                addRemoveFile(dir, p, oldFs.fileContent(p));
        };

        switch (m) {
        case PacDiffRemove:
            logger.debug("patch blocked file [remove]: \"%s\" (%d -> %d)%s", n.constData(), oldContent.size(),
                         newContent.size(), equal);
            removeOldPieces();
            break;
        case PacDiffReplace:
            logger.debug("patch blocked file [replace]: \"%s\" (%d -> %d)%s", n.constData(), oldContent.size(),
                         newContent.size(), equal);
            if (inOld)
                removeOldPieces();
            for (const QString& p : newPieces)
                addInsertFile(dir, p, newFs.fileContent(p));
            break;
        default:
            logger.debug("patch blocked file: \"%s\" (%d -> %d)%s", n.constData(), oldContent.size(),
                         newContent.size(), equal);
            addBlockedFilePatch(oldStored, oldContent, newContent, dir, q, newPieceSize);
            for (const QString& p : oldPieces) {
                if (newPieces.contains(p))
                    continue;
                logger.debug("remove blocked file: \"%s\"", utf8(p).constData());
                addRemoveFile(dir, p, oldFs.fileContent(p));
            }
            break;
        }
    }
    return true;
}

bool FotaPackBuilder::addSffsFullPatch(const SffsLoader& fs, const QString& dir, const FilePatchMethods* methods)
{
    for (const QString& path : fs.plainFiles()) {
        const QByteArray n = utf8(path);
        if (methodOf(methods, path) == PacDiffIgnore) {
            logger.debug("patch file [ignore]: \"%s\"", n.constData());
            continue;
        }
        const QByteArray content = fs.fileContent(path);
        logger.debug("patch replace file: \"%s\" %d", n.constData(), content.size());
        addRemoveFile(dir, path, QByteArray());
        addInsertFile(dir, path, content);
    }

    const QMap<QString, QStringList>& blocked = fs.blockedFiles();
    for (auto it = blocked.cbegin(); it != blocked.cend(); ++it) {
        const QByteArray n = utf8(it.key());
        if (methodOf(methods, it.key()) == PacDiffIgnore) {
            logger.debug("patch blocked file [ignore]: \"%s\"", n.constData());
            continue;
        }
        logger.debug("patch replace blocked file: \"%s\"", n.constData());
        const QStringList& pieces = it.value();
        // Without pieces there is no last one to follow.
        if (pieces.isEmpty())
            continue;
        // A longer old file on the target would keep its pieces after the
        // last new one; removing the next name ends the file there.
        const QString next = sffsNextPieceName(pieces.last());
        logger.debug("remove blocked file: \"%s\"", utf8(next).constData());
        addRemoveFile(dir, next, QByteArray());
        for (const QString& p : pieces) {
            const QByteArray content = fs.fileContent(p);
            logger.debug("patch replace file: \"%s\" %d", utf8(p).constData(), content.size());
            addRemoveFile(dir, p, QByteArray());
            addInsertFile(dir, p, content);
        }
    }
    return true;
}
