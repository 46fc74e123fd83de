#include "FileIo.h"
#include "FileIoInternal.h"

#include "LargeBuffer.h"
#include "Logger.h"
#include "RunLock.h"
#include "Temporaries.h"

#include <QBuffer>
#include <QFileInfo>
#include <QRandomGenerator>

#include <map>
#include <mutex>
#include <set>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>


using namespace fileio_detail;

// ---- sets of outputs ------------------------------------------------------

namespace {

bool isBelow(const QByteArray& path, const QByteArray& folder)
{
    return path == folder || (path.startsWith(folder) && path.at(folder.size()) == '/');
}

// A folder put in place: never over one that appeared meanwhile.
int renameFolder(const QByteArray& from, const QByteArray& to)
{
    if (renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // A file system that can't promise it: a name there now is refused.
    struct stat st;
    if (lstat(to.constData(), &st) == 0)
        return EEXIST;
    return rename(from.constData(), to.constData()) == 0 ? 0 : errno;
}

} // namespace

OutputFileSet::OutputFileSet(const Logger& log) : log_(log), openAllowed_(openEntriesAllowed()) {}

OutputFileSet::~OutputFileSet()
{
    discard();
}

QByteArray OutputFileSet::staged(const QByteArray& path) const
{
    if (made_.empty())
        return path;
    const QByteArray absolute = placeOf(path);
    for (const MadeFolder& folder : made_)
        if (isBelow(absolute, folder.target))
            return folder.staged + absolute.mid(folder.target.size());
    return path;
}

bool OutputFileSet::isStaged(const QByteArray& path) const
{
    for (const MadeFolder& folder : made_)
        if (isBelow(path, folder.staged))
            return true;
    return false;
}

bool OutputFileSet::makePath(const QString& dir)
{
    const QByteArray target = resolvedName(QFile::encodeName(dir));
    if (target.isEmpty()) {
        pathError_ = ENOENT;
        return false;
    }
    const QByteArray at = staged(target);
    // The missing folders, outermost first.
    QList<QByteArray> missing;
    struct stat st;
    for (QByteArray p = at; lstat(p.constData(), &st) != 0 && errno == ENOENT && p != "/"; p = folderOf(p))
        missing.prepend(p);
    if (!missing.isEmpty() && at == target) {
        // The outermost one is made under a temporary name beside it; the
        // rest inside that one.
        const QByteArray outermost = missing.first();
        QByteArray temporary;
        bool made = false;
        {
            temporaries::SignalHold hold;
            for (int attempt = 0; attempt < 100 && !made; ++attempt) {
                temporary = temporaryName(outermost);
                made = ::mkdir(temporary.constData(), 0777) == 0;
                if (!made && errno != EEXIST)
                    break;
            }
            if (made)
                made_.push_back(MadeFolder{outermost, temporary, dir, temporaries::addFolder(temporary)});
        }
        if (!made) {
            pathError_ = errno;
            return false;
        }
        for (QByteArray& folder : missing)
            folder = staged(folder);
        missing.removeFirst();
    }
    for (const QByteArray& folder : missing) {
        if (::mkdir(folder.constData(), 0777) != 0 && errno != EEXIST) {
            pathError_ = errno;
            return false;
        }
        note(folderOf(folder));
    }
    if (stat(staged(target).constData(), &st) != 0) {
        pathError_ = errno;
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        // As mkdir says of a name that is taken.
        pathError_ = EEXIST;
        return false;
    }
    return true;
}

OutputFile& OutputFileSet::output(const QString& path, Kind kind)
{
    outputs_.emplace_back(new OutputFile(path, kind == Kind::Entry ? &log_ : nullptr, this, kind != Kind::Named));
    return *outputs_.back();
}

bool OutputFileSet::beside(const QString& named, const QString& path)
{
    struct stat st;
    const bool writtenInto = ownDescriptor(named) >= 0 ||
                             (stat(QFile::encodeName(named).constData(), &st) == 0 && !S_ISREG(st.st_mode) &&
                              !S_ISDIR(st.st_mode));
    if (!writtenInto)
        return true;
    log_.error("%s would be made beside %s, which is not a regular file", path.toUtf8().constData(),
               named.toUtf8().constData());
    failed_ = true;
    return false;
}

bool OutputFileSet::claim(const OutputFile& out, const struct stat* st)
{
    for (const auto& other : outputs_) {
        if (other.get() == &out || !other->opened() || other->mode_ == OutputFile::Mode::Direct)
            continue;
        const bool sameFile = st && other->placeDevice_ == quint64(st->st_dev) && other->placeInode_ == quint64(st->st_ino);
        if (other->place_ == out.place_ || sameFile) {
            log_.error("%s is the same file as %s", out.path().toUtf8().constData(),
                       other->path().toUtf8().constData());
            failed_ = true;
            return false;
        }
    }
    return true;
}

void OutputFileSet::writeAgain(const QString& path)
{
    for (const auto& out : outputs_) {
        if (out->path() == path && out->mode_ != OutputFile::Mode::Direct) {
            leaveOut(*out);
            return;
        }
    }
}

void OutputFileSet::lock(const QString& folder)
{
    // A folder the set makes is locked where it is made: its lock goes
    // with it when it is renamed into place.
    lockFolders({staged(resolvedName(QFile::encodeName(folder)))});
}

std::vector<int> OutputFileSet::handOverLocks()
{
    std::vector<int> locks;
    locks.swap(locks_);
    return locks;
}

void OutputFileSet::lockFolders(QList<QByteArray> folders)
{
    // One order for every run, by what the folders are, not by their names.
    std::vector<std::pair<FileIdentity, QByteArray>> found;
    for (const QByteArray& folder : folders) {
        struct stat st;
        if (stat(folder.constData(), &st) == 0)
            found.emplace_back(identityOf(st), folder);
    }
    std::sort(found.begin(), found.end());
    for (size_t i = 0; i < found.size(); ++i) {
        if (i > 0 && found[i].first == found[i - 1].first)
            continue;
        const int handle = takeRunLock(log_, found[i].second);
        if (handle >= 0)
            locks_.push_back(handle);
    }
}

void OutputFileSet::unlockFolders()
{
    for (int handle : locks_)
        dropRunLock(handle);
    locks_.clear();
}

void OutputFileSet::leaveOut(OutputFile& out)
{
    for (auto it = outputs_.begin(); it != outputs_.end(); ++it) {
        if (it->get() == &out) {
            outputs_.erase(it);
            return;
        }
    }
}

bool OutputFileSet::fail(const QString& path, int err)
{
    log_.error("failed to write %s%s", path.toUtf8().constData(), errorCause(err).constData());
    discard();
    return false;
}

bool OutputFileSet::add(const QString& path, const QByteArray& data, Kind kind)
{
    if (failed_ || done_)
        return false;
    OutputFile& out = output(path, kind);
    const QByteArray name = path.toUtf8();
    if (!out.open()) {
        failed_ = true;
        // Under a folder that could not be made, that is the cause.
        const int err = out.error() == ENOENT && pathError_ ? pathError_ : out.error();
        log_.error("failed to open %s for write%s", name.constData(), errorCause(err).constData());
        return false;
    }
    out.write(data);
    if (!out.finishWriting()) {
        failed_ = true;
        log_.error("failed to write %s%s", name.constData(), errorCause(out.error()).constData());
        return false;
    }
    return true;
}

void OutputFileSet::note(const QByteArray& folder)
{
    if (!noted_.contains(folder))
        noted_.append(folder);
}

template <typename Which>
bool OutputFileSet::flush(Which which)
{
    // Innermost first, so that a folder's parent is flushed after it.
    QList<QByteArray> folders;
    for (const QByteArray& folder : noted_)
        if (which(folder))
            folders.append(folder);
    std::stable_sort(folders.begin(), folders.end(),
                     [](const QByteArray& a, const QByteArray& b) { return a.count('/') > b.count('/'); });
    for (const QByteArray& folder : folders) {
        noted_.removeOne(folder);
        if (!syncFolder(folder)) {
            const int err = errno;
            log_.error("failed to write %s%s", QFile::decodeName(folder).toUtf8().constData(),
                       errorCause(err).constData());
            return false;
        }
    }
    return true;
}

bool OutputFileSet::commit()
{
    if (failed_ || done_) {
        discard();
        return false;
    }
    // Every output complete, its bytes on disk; one not opened was told by
    // its caller.
    for (const auto& out : outputs_) {
        if (!out->opened()) {
            discard();
            return false;
        }
        if (!out->finishWriting())
            return fail(out->path(), out->error());
    }
    // Inside the folders made, names go in place unseen; those folders are
    // flushed before they are renamed.
    for (const auto& out : outputs_) {
        if (out->waitsForRename() && isStaged(out->target()) && !out->putInPlace())
            return fail(out->path(), out->error());
    }
    if (!flush([this](const QByteArray& folder) { return isStaged(folder); })) {
        discard();
        return false;
    }
    // Another run's renames into the same folders come before these or
    // after them, never between; what each name holds is looked at last.
    // A folder the set makes needs none: it goes in place only where no
    // name is (RENAME_NOREPLACE).
    QList<QByteArray> folders;
    for (const auto& out : outputs_)
        if (out->waitsForRename())
            folders.append(resolvedName(folderOf(out->target())));
    lockFolders(folders);
    for (const auto& out : outputs_) {
        if (out->waitsForRename() && out->replacesInput()) {
            discard();
            return false;
        }
    }
    // The renames that show the set, the folders made first: one of them
    // is the likeliest to be refused (a folder of that name appeared), and
    // then nothing is in place yet.
    bool ok = true;
    {
        temporaries::SignalHold hold;
        while (ok && !made_.empty()) {
            const MadeFolder folder = made_.front();
            const int err = renameFolder(folder.staged, folder.target);
            if (err != 0) {
                ok = fail(folder.shown, err);
                break;
            }
            temporaries::release(folder.slot);
            made_.erase(made_.begin());
            note(folderOf(folder.target));
        }
        for (size_t i = 0; ok && i < outputs_.size(); ++i) {
            OutputFile& out = *outputs_[i];
            if (out.waitsForRename() && !out.putInPlace())
                ok = fail(out.path(), out.error());
        }
    }
    done_ = true;
    removeFolders();
    ok = ok && flush([](const QByteArray&) { return true; });
    unlockFolders();
    return ok;
}

QString OutputFileSet::scratchFolder()
{
    QByteArray name = QFile::encodeName(QDir::tempPath()) + "/korvex-XXXXXX";
    temporaries::SignalHold hold;
    if (!mkdtemp(name.data())) {
        pathError_ = errno;
        return QString();
    }
    scratch_.push_back(MadeFolder{QByteArray(), name, QString(), temporaries::addFolder(name)});
    return QFile::decodeName(name);
}

void OutputFileSet::removeFolders()
{
    made_.insert(made_.end(), scratch_.begin(), scratch_.end());
    scratch_.clear();
    if (made_.empty())
        return;
    // Removed before they are forgotten: a signal meanwhile finds them.
    temporaries::SignalHold hold;
    for (const MadeFolder& folder : made_) {
        temporaries::removeTree(folder.staged.constData());
        temporaries::release(folder.slot);
    }
    made_.clear();
}

void OutputFileSet::discard()
{
    done_ = true;
    for (const auto& out : outputs_)
        out->discard();
    removeFolders();
    unlockFolders();
}

void OutputFileSet::opened(OutputFile* out)
{
    open_.push_back(out);
    while (open_.size() > openAllowed_)
        parkOldest();
}

bool OutputFileSet::parkOldest()
{
    if (open_.empty())
        return false;
    OutputFile* oldest = open_.front();
    open_.erase(open_.begin());
    oldest->park();
    return true;
}

void OutputFileSet::closed(OutputFile* out)
{
    open_.erase(std::remove(open_.begin(), open_.end(), out), open_.end());
}

