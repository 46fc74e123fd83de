#include "FileIo.h"
#include "FileIoInternal.h"
#include "HeldFolder.h"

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

// Hash keys: a file's identity, and a name in a folder of that identity.
QByteArray identityKey(const FileIdentity& id)
{
    QByteArray key(int(2 * sizeof(quint64)), Qt::Uninitialized);
    memcpy(key.data(), &id.first, sizeof id.first);
    memcpy(key.data() + sizeof id.first, &id.second, sizeof id.second);
    return key;
}

QByteArray nameKey(const FileIdentity& folder, const QByteArray& name)
{
    return identityKey(folder) + name;
}

// A folder the set made put in place, from the private folder it was made
// in: never over one that appeared meanwhile.
int renameFolderAt(int from, int to, const QByteArray& name)
{
    if (renameat2(from, name.constData(), to, name.constData(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // A file system that can't promise it: a name there now is refused.
    struct stat st;
    if (fstatat(to, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return EEXIST;
    return renameat(from, name.constData(), to, name.constData()) == 0 ? 0 : errno;
}

// True while `name` of the folder `dir` is the folder `held` holds.
bool namesFolder(int dir, const QByteArray& name, const HeldFolder& held)
{
    return namesIdentity(dir, name, held.identity());
}

} // namespace

OutputFileSet::OutputFileSet(const Logger& log) : log_(log), openAllowed_(openEntriesAllowed()) {}

OutputFileSet::~OutputFileSet()
{
    discard();
}

OutputFileSet::Held OutputFileSet::sameFolder(const Held& held)
{
    const QByteArray key = identityKey(held->identity());
    const auto known = heldById_.constFind(key);
    if (known != heldById_.constEnd())
        return *known;
    heldById_.insert(key, held);
    return held;
}

MadeLookup OutputFileSet::madeLookup()
{
    if (madeAt_.isEmpty())
        return MadeLookup();
    return [this](const HeldFolder& in, const QByteArray& step) { return madeAt_.value(nameKey(in.identity(), step)); };
}

OutputFileSet::Held OutputFileSet::folderFor(const QByteArray& folder, int* err)
{
    const auto known = folders_.constFind(folder);
    if (known != folders_.constEnd())
        return *known;
    Held held = holdFolder(folder, err, madeLookup());
    if (!held)
        return nullptr;
    held = sameFolder(held);
    folders_.insert(folder, held);
    return held;
}

bool OutputFileSet::makePath(const QString& dir)
{
    const QByteArray path = QFile::encodeName(dir);
    const FolderWalk walk = walkFolder(path, madeLookup());
    if (walk.error) {
        // As mkdir says of a name a file takes.
        struct stat st;
        pathError_ = walk.error == ENOTDIR && stat(path.constData(), &st) == 0 && !S_ISDIR(st.st_mode) ? EEXIST
                                                                                                      : walk.error;
        return false;
    }
    Held at = sameFolder(walk.at);
    mayHold(at);
    QList<QByteArray> missing = walk.missing;
    if (!missing.isEmpty() && !at->staged()) {
        // The outermost one is made with its own mode inside a private
        // folder of a temporary name beside it, for no one but the process
        // until it is whole, and leaves it at the commit; the rest are made
        // inside it. No folder needs a mode set after it was made (one set
        // by a user outside the group drops the set-group-ID bit).
        const QByteArray outermost = missing.takeFirst();
        const QByteArray shown = at->shown() == "." ? outermost : joined(at->shown(), outermost);
        QByteArray temporary;
        Held staging;
        Held held;
        int err = 0;
        bool changed = false;
        {
            temporaries::SignalHold hold;
            bool made = false;
            for (int attempt = 0; attempt < 100 && !made; ++attempt) {
                temporary = temporaryName(outermost);
                made = mkdirat(at->fd(), temporary.constData(), S_IRWXU) == 0;
                if (!made && errno != EEXIST)
                    break;
            }
            err = errno;
            if (made) {
                staging = holdMadeFolder(at, temporary, S_IRWXU, true, false, &changed);
                err = errno;
            }
            if (staging) {
                const int slot = temporaries::addFolder(temporary, at->fd(), staging->fd());
                if (mkdirat(staging->fd(), outermost.constData(), 0777) == 0) {
                    held = holdMadeFolder(staging, outermost, 0777, true, false, &changed);
                    err = errno;
                } else {
                    err = errno;
                    changed = err == EEXIST;
                }
                if (held) {
                    made_.push_back(MadeFolder{at, outermost, temporary, staging, held, dir, slot});
                } else {
                    // The private folder is the process's own, and what it
                    // holds (no one else can reach inside); but whatever
                    // took the place of a folder made is left as it is.
                    if (!changed)
                        temporaries::removeTreeAt(at->fd(), temporary.constData(), staging->fd());
                    temporaries::release(slot);
                }
            }
        }
        if (!held) {
            if (changed)
                refuseChanged(shown);
            else
                pathError_ = err;
            return false;
        }
        madeAt_.insert(nameKey(at->identity(), outermost), held);
        at = sameFolder(held);
    }
    for (const QByteArray& step : missing) {
        bool changed = false;
        Held inner;
        if (mkdirat(at->fd(), step.constData(), 0777) == 0) {
            note(at);
            inner = holdMadeFolder(at, step, 0777, true, true, &changed);
        } else {
            // The walk found no such name: one there now is not this run's.
            changed = errno == EEXIST;
        }
        if (!inner) {
            if (changed) {
                refuseChanged(QFile::encodeName(dir));
                keepMadeAround(at);
            } else {
                pathError_ = errno;
            }
            return false;
        }
        const Held parent = at;
        at = sameFolder(inner);
        if (at == inner)
            parentOf_.emplace(inner.get(), parent);
        mayHold(at);
    }
    folders_.insert(path, at);
    // A tree of many folders costs no descriptor for each.
    releaseFolders();
    return true;
}

OutputFile& OutputFileSet::output(const QString& path, Kind kind)
{
    outputs_.emplace_back(new OutputFile(path, kind == Kind::Entry ? &log_ : nullptr, this, kind != Kind::Named));
    OutputFile& out = *outputs_.back();
    out.setIndex_ = outputs_.size() - 1;
    byPath_[path].push_back(&out);
    return out;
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
    const OutputFile* other = places_.value(nameKey(out.folder_->identity(), out.name_));
    if (!other && st)
        other = files_.value(identityKey(identityOf(*st)));
    if (!other || other == &out)
        return true;
    log_.error("%s is the same file as %s", out.path().toUtf8().constData(), other->path().toUtf8().constData());
    failed_ = true;
    return false;
}

void OutputFileSet::noteClaim(const OutputFile& out)
{
    places_.insert(nameKey(out.folder_->identity(), out.name_), &out);
    if (out.replaces_)
        files_.insert(identityKey(identityOf(out.old_)), &out);
}

bool OutputFileSet::claimDirect(const OutputFile& out, const struct stat& st)
{
    const QByteArray key = identityKey(identityOf(st));
    const OutputFile* other = files_.value(key);
    if (other && other != &out) {
        log_.error("%s is the same file as %s", out.path().toUtf8().constData(), other->path().toUtf8().constData());
        failed_ = true;
        return false;
    }
    files_.insert(key, &out);
    return true;
}

void OutputFileSet::writeAgain(const QString& path)
{
    const auto named = byPath_.constFind(path);
    if (named == byPath_.constEnd())
        return;
    for (OutputFile* out : *named) {
        if (out->mode_ != OutputFile::Mode::Direct) {
            leaveOut(*out);
            return;
        }
    }
}

void OutputFileSet::lock(const QString& folder)
{
    // A folder the set makes is locked where it is made: its lock goes
    // with it when it is renamed into place.
    int err = 0;
    if (const Held held = folderFor(QFile::encodeName(folder), &err))
        lockFolders({held});
}

bool OutputFileSet::folderIdentity(const QString& folder, quint64* device, quint64* inode)
{
    int err = 0;
    const Held held = folderFor(QFile::encodeName(folder), &err);
    if (!held)
        return false;
    *device = held->identity().first;
    *inode = held->identity().second;
    return true;
}

bool OutputFileSet::makesFolder(const QString& folder)
{
    int err = 0;
    const Held held = folderFor(QFile::encodeName(folder), &err);
    return held && held->staged();
}

int OutputFileSet::openFolder(const QString& folder)
{
    int err = 0;
    const Held held = folderFor(QFile::encodeName(folder), &err);
    if (!held) {
        errno = err;
        return -1;
    }
    const int at = held->fd();
    return at < 0 ? -1 : openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool OutputFileSet::holdsFolder(const QString& folder, quint64 device, quint64 inode)
{
    int err = 0;
    const Held held = folderFor(QFile::encodeName(folder), &err);
    return held && held->identity() == FileIdentity(device, inode);
}

std::vector<int> OutputFileSet::handOverLocks()
{
    std::vector<int> locks;
    locks.swap(locks_);
    return locks;
}

void OutputFileSet::lockFolders(std::vector<Held> folders)
{
    // One order for every run, by what the folders are, not by their names;
    // each lock is of the folder held, never of what a name leads to now.
    std::sort(folders.begin(), folders.end(),
              [](const Held& a, const Held& b) { return a->identity() < b->identity(); });
    for (size_t i = 0; i < folders.size(); ++i) {
        if (i > 0 && folders[i]->identity() == folders[i - 1]->identity())
            continue;
        const int handle = takeRunLock(log_, folders[i]->fd(), folders[i]->path());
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
    const size_t at = out.setIndex_;
    if (at >= outputs_.size() || outputs_[at].get() != &out)
        return;
    const auto forget = [&](QHash<QByteArray, const OutputFile*>& hash, const QByteArray& key) {
        const auto it = hash.find(key);
        if (it != hash.end() && *it == &out)
            hash.erase(it);
    };
    if (out.claimed_) {
        forget(places_, nameKey(out.folder_->identity(), out.name_));
        if (out.replaces_)
            forget(files_, identityKey(identityOf(out.old_)));
    }
    auto named = byPath_.find(out.path());
    if (named != byPath_.end()) {
        named->erase(std::remove(named->begin(), named->end(), &out), named->end());
        if (named->empty())
            byPath_.erase(named);
    }
    outputs_[at].reset();
}

bool OutputFileSet::fail(const QString& path, int err)
{
    log_.error("failed to write %s%s", path.toUtf8().constData(), errorCause(err).constData());
    discard();
    return false;
}

void OutputFileSet::keepMadeAround(const Held& folder)
{
    // Up through the folders made inside it to the one made in the
    // private folder.
    std::unordered_set<const HeldFolder*> above;
    for (const HeldFolder* at = folder.get(); at && above.insert(at).second;) {
        const auto parent = parentOf_.find(at);
        at = parent == parentOf_.end() ? nullptr : parent->second.get();
    }
    temporaries::SignalHold hold;
    for (auto it = made_.begin(); it != made_.end(); ++it) {
        if (above.count(it->held.get())) {
            temporaries::release(it->slot);
            made_.erase(it);
            return;
        }
    }
}

void OutputFileSet::refuseChanged(const QByteArray& shown)
{
    log_.error("%s changed while it was made, nothing written", QFile::decodeName(shown).toUtf8().constData());
    failed_ = true;
    pathError_ = 0;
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

void OutputFileSet::note(const Held& folder)
{
    const QByteArray key = identityKey(folder->identity());
    if (notedIds_.contains(key))
        return;
    notedIds_.insert(key);
    noted_.push_back(folder);
}

bool OutputFileSet::flush(bool stagedOnly)
{
    // Innermost first, so that a folder's parent is flushed after it: a
    // folder is noted when a folder is made in it, before anything is
    // noted inside that one.
    std::vector<Held> left;
    for (auto it = noted_.rbegin(); it != noted_.rend(); ++it) {
        const Held& folder = *it;
        if (stagedOnly && !folder->staged()) {
            left.push_back(folder);
            continue;
        }
        notedIds_.remove(identityKey(folder->identity()));
        if (!folder->sync()) {
            const int err = errno;
            log_.error("failed to write %s%s", QFile::decodeName(folder->shown()).toUtf8().constData(),
                       errorCause(err).constData());
            noted_.clear();
            notedIds_.clear();
            return false;
        }
    }
    noted_.assign(left.rbegin(), left.rend());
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
        if (!out)
            continue;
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
        if (out && out->waitsForRename() && out->folder_->staged() && !out->putInPlace())
            return fail(out->path(), out->error());
    }
    if (!flush(true)) {
        discard();
        return false;
    }
    // Another run's renames into the same folders come before these or
    // after them, never between; what each name holds is looked at last.
    // A folder the set makes needs none: it goes in place only where no
    // name is (RENAME_NOREPLACE).
    std::vector<Held> folders;
    QSet<const HeldFolder*> named;
    for (const auto& out : outputs_)
        if (out && out->waitsForRename() && !named.contains(out->folder_.get()) &&
            (named.insert(out->folder_.get()), true))
            folders.push_back(out->folder_);
    lockFolders(std::move(folders));
    for (const auto& out : outputs_) {
        if (out && out->waitsForRename() && out->replacesInput()) {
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
            const int dir = folder.parent->fd();
            // Only the folder made goes in place, whole, out of the private
            // folder it was made in with its mode: and only while that one
            // still lies under its name (a swap there fails the set).
            int err = namesFolder(dir, folder.staged, *folder.staging) ? 0 : ENOENT;
            if (err == 0)
                err = renameFolderAt(folder.staging->fd(), dir, folder.name);
            if (err != 0) {
                ok = fail(folder.shown, err);
                break;
            }
            // Empty now; removed while it is still the one made.
            if (namesFolder(dir, folder.staged, *folder.staging))
                unlinkat(dir, folder.staged.constData(), AT_REMOVEDIR);
            temporaries::release(folder.slot);
            made_.erase(made_.begin());
            note(folder.parent);
        }
        for (size_t i = 0; ok && i < outputs_.size(); ++i) {
            OutputFile* out = outputs_[i].get();
            if (out && out->waitsForRename() && !out->putInPlace())
                ok = fail(out->path(), out->error());
        }
    }
    done_ = true;
    removeFolders();
    ok = ok && flush(false);
    unlockFolders();
    return ok;
}

QString OutputFileSet::scratchFolder()
{
    // Held from its creation, as a folder the set makes: another user who
    // may write the temporary folder and swaps the name meanwhile never
    // leads the removal into a tree of theirs.
    const QByteArray tmp = QFile::encodeName(QDir::tempPath());
    int err = 0;
    const Held parent = holdFolder(tmp, &err);
    if (!parent) {
        pathError_ = err;
        return QString();
    }
    temporaries::SignalHold hold;
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        QByteArray name = "korvex-";
        for (int i = 0; i < 6; ++i)
            name += kLetters[QRandomGenerator::global()->bounded(int(sizeof kLetters - 1))];
        if (mkdirat(parent->fd(), name.constData(), S_IRWXU) != 0) {
            if (errno == EEXIST)
                continue;
            pathError_ = errno;
            return QString();
        }
        bool changed = false;
        const Held held = holdMadeFolder(parent, name, S_IRWXU, false, false, &changed);
        if (!held) {
            // Whatever is under the name now, it is not the folder made:
            // neither used nor removed.
            if (changed)
                refuseChanged(joined(tmp, name));
            else
                pathError_ = errno;
            return QString();
        }
        scratch_.push_back(
            ScratchFolder{parent, name, held, temporaries::addFolder(name, parent->fd(), held->fd())});
        return QFile::decodeName(joined(tmp, name));
    }
    pathError_ = EEXIST;
    return QString();
}

int OutputFileSet::openInScratch(const QByteArray& name) const
{
    if (scratch_.empty()) {
        errno = ENOENT;
        return -1;
    }
    return openat(scratch_.back().held->fd(), name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

int OutputFileSet::scratchDescriptor() const
{
    return scratch_.empty() ? -1 : scratch_.back().held->fd();
}

bool OutputFileSet::scratchInPlace() const
{
    return !scratch_.empty() &&
           namesFolder(scratch_.back().parent->fd(), scratch_.back().name, *scratch_.back().held);
}

void OutputFileSet::removeFolders()
{
    if (made_.empty() && scratch_.empty())
        return;
    // Removed before they are forgotten: a signal meanwhile finds them. A
    // folder made is emptied through its own descriptor.
    temporaries::SignalHold hold;
    for (const MadeFolder& folder : made_) {
        temporaries::removeTreeAt(folder.parent->fd(), folder.staged.constData(), folder.staging->fd());
        temporaries::release(folder.slot);
    }
    for (const ScratchFolder& folder : scratch_) {
        temporaries::removeTreeAt(folder.parent->fd(), folder.name.constData(), folder.held->fd());
        temporaries::release(folder.slot);
    }
    made_.clear();
    scratch_.clear();
}

void OutputFileSet::discard()
{
    done_ = true;
    for (const auto& out : outputs_)
        if (out)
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

void OutputFileSet::mayHold(const Held& folder)
{
    // Files written whole one after another never park one: the folders
    // they reopened go once there are as many as open files may be.
    if (holding_.size() >= openAllowed_ && !marked_.count(folder.get()))
        releaseFolders();
    // Up to the first one marked already: its folders above were marked
    // with it, as every mark goes at once.
    for (Held at = folder; at;) {
        const auto parent = parentOf_.find(at.get());
        if (parent == parentOf_.end() || !marked_.insert(at.get()).second)
            return;
        holding_.push_back(at);
        at = parent->second;
    }
}

bool OutputFileSet::releaseFolders()
{
    // Only those that may have taken a descriptor since the last time: a
    // set of many folders pays for each once, not once per folder made.
    bool released = false;
    for (const Held& folder : holding_) {
        ++folderReleases_;
        released = folder->release() || released;
    }
    holding_.clear();
    marked_.clear();
    return released;
}

bool OutputFileSet::parkOldest()
{
    const bool released = releaseFolders();
    if (open_.empty())
        return released;
    OutputFile* oldest = open_.front();
    open_.erase(open_.begin());
    oldest->park();
    return true;
}

void OutputFileSet::closed(OutputFile* out)
{
    open_.erase(std::remove(open_.begin(), open_.end(), out), open_.end());
}

