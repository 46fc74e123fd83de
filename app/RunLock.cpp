#include "RunLock.h"

#include "FileIo.h"
#include "FileIoInternal.h"
#include "HeldFolder.h"
#include "Temporaries.h"

#include <QFile>

#include <algorithm>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace fileio_detail;

namespace {

struct HeldLock {
    FileIdentity folder;
    int fd;
    int holders;
    int lockFolder;   // the lock folder it lies in (held while it is)
    QByteArray name;  // in the lock folder
    int slot;         // among the temporaries: a signal removes it too
};

std::mutex gMutex;
std::vector<HeldLock> gHeld;

// The private folder of the locks, found once (again when it no longer
// lies where it was found): its descriptor (-1 when none could be had),
// the folder it lies in and its name there, its path, and why not.
struct LockFolder {
    bool looked = false;
    int fd = -1;
    FileIdentity identity;
    int place = -1;
    QByteArray name;
    QByteArray path;
    QByteArray why;
    // A lock folder refused as not the one made (see holdMadeFolder):
    // told once, also when the next place is taken.
    QByteArray changed;
    bool warned = false;
    bool toldChanged = false;
};
LockFolder gFolder;

// The folder `fd` (reached as `path`) may hold the lock folder only when no
// one but this user or root can rename anything on the way to it: a lock
// folder renamed aside would let the next run make another and take
// another lock of the same folder. So the place is the user's own (or
// root's and sticky, as /tmp), and every folder above it is the user's or
// root's and lets no one else write in it, unless it is sticky.
bool isSafePlace(int fd, const QByteArray& path, QByteArray& why)
{
    const uid_t euid = geteuid();
    struct stat top;
    if (stat("/", &top) != 0) {
        why = "/" + errorCause(errno);
        return false;
    }
    char real[PATH_MAX];
    const ssize_t n = readlink(("/proc/self/fd/" + QByteArray::number(fd)).constData(), real, sizeof real);
    QByteArray shown = n > 0 && n < ssize_t(sizeof real) && real[0] == '/' ? QByteArray(real, int(n)) : path;
    int at = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    for (int depth = 0; at >= 0 && depth < 256; ++depth) {
        struct stat st;
        if (fstat(at, &st) != 0)
            break;
        const bool own = st.st_uid == euid;
        const bool sticky = st.st_mode & S_ISVTX;
        const bool closed = !(st.st_mode & (S_IWGRP | S_IWOTH));
        const bool safe = depth == 0 ? (own && (closed || sticky)) || (st.st_uid == 0 && sticky)
                                     : (own || st.st_uid == 0) && (closed || sticky);
        if (!safe) {
            char what[64];
            snprintf(what, sizeof what, " (owner %u, mode %04o)", unsigned(st.st_uid), unsigned(st.st_mode & 07777));
            why = depth == 0 ? path + QByteArray(" is no folder of this user's own") + QByteArray(what)
                             : path + QByteArray(" lies in ") + shown + QByteArray(", which another user may rename in") +
                                   QByteArray(what);
            ::close(at);
            return false;
        }
        if (identityOf(st) == identityOf(top)) {
            ::close(at);
            return true;
        }
        const int up = openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        struct stat above;
        // The top of what this process sees: ".." is the folder itself.
        if (up >= 0 && fstat(up, &above) == 0 && identityOf(above) == identityOf(st)) {
            ::close(up);
            ::close(at);
            return true;
        }
        ::close(at);
        at = up;
        shown = folderOf(shown);
    }
    why = path + errorCause(errno ? errno : ELOOP);
    if (at >= 0)
        ::close(at);
    return false;
}

// `name` inside `parent`, made 0700 when missing; only one that is no link,
// is the effective user's and 0700 is taken: a name someone else put there
// first must not let them hold or read the locks. One made now is taken
// only when it is the very folder made (holdMadeFolder), and only then is
// its mode set, through its descriptor: a folder swapped in after the
// mkdir is never given a mode nor a lock. On success, `*place` holds
// `parent`.
int privateFolder(const QByteArray& parent, const QByteArray& name, int* place, QByteArray& why, QByteArray& changed)
{
    const QByteArray path = joined(parent, name);
    const int at = ::open(parent.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (at < 0) {
        why = parent + errorCause(errno);
        return -1;
    }
    if (!isSafePlace(at, parent, why)) {
        ::close(at);
        return -1;
    }
    const HeldFolderPtr held = std::make_shared<HeldFolder>(at, parent, false);
    int fd = -1;
    struct stat st;
    if (mkdirat(at, name.constData(), 0700) == 0) {
        bool swapped = false;
        const HeldFolderPtr made = holdMadeFolder(held, name, 0700, false, false, &swapped);
        if (!made) {
            why = path + (swapped ? QByteArray(" changed while it was made, nothing written") : errorCause(errno));
            if (swapped)
                changed = why;
            return -1;
        }
        fd = fcntl(made->fd(), F_DUPFD_CLOEXEC, 0);
        // A umask, or the place's set-group-ID bit, may have given it
        // another mode: set on the folder proven the one made.
        if (fd >= 0 && fstat(fd, &st) == 0 && (st.st_mode & 07777) != 0700)
            fchmod(fd, 0700);
    } else {
        const int mkdirError = errno;
        // Looked at without reading it: one of someone else's is told as such.
        fd = openat(at, name.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            const int openError = errno;
            const bool link = fstatat(at, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
            const int err = mkdirError != EEXIST ? mkdirError : openError;
            why = path + (link || err == ELOOP ? QByteArray(" is a symbolic link") : errorCause(err));
            return -1;
        }
    }
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 07777) != 0700) {
        char what[64];
        snprintf(what, sizeof what, " is no private folder of this user (owner %u, mode %04o)", unsigned(st.st_uid),
                 unsigned(st.st_mode & 07777));
        why = path + QByteArray(what);
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    *place = fcntl(at, F_DUPFD_CLOEXEC, 0);
    if (*place < 0) {
        why = parent + errorCause(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

const LockFolder& lockFolder()
{
    if (gFolder.looked)
        return gFolder;
    gFolder.looked = true;
    std::vector<std::pair<QByteArray, QByteArray>> candidates;
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/')
        candidates.emplace_back(QByteArray(runtime), QByteArray("korvex"));
    if (geteuid() == 0)
        candidates.emplace_back(QByteArray("/run"), QByteArray("korvex"));
    const char* tmp = getenv("TMPDIR");
    candidates.emplace_back(tmp && tmp[0] == '/' ? QByteArray(tmp) : QByteArray("/tmp"),
                            "korvex-" + QByteArray::number(uint(geteuid())));
    gFolder.why.clear();
    for (const auto& candidate : candidates) {
        QByteArray why;
        int place = -1;
        const int fd = privateFolder(candidate.first, candidate.second, &place, why, gFolder.changed);
        if (fd >= 0) {
            struct stat st;
            fstat(fd, &st);
            gFolder.fd = fd;
            gFolder.identity = identityOf(st);
            gFolder.place = place;
            gFolder.name = candidate.second;
            gFolder.path = joined(candidate.first, candidate.second);
            gFolder.why.clear();
            return gFolder;
        }
        // The first reason is the one worth telling.
        if (gFolder.why.isEmpty())
            gFolder.why = why;
    }
    return gFolder;
}

// True when the lock folder still lies where it was found: one renamed
// aside (by this user or root) is no longer where the next run looks.
bool lockFolderInPlace()
{
    return namesIdentity(gFolder.place, gFolder.name, gFolder.identity);
}

// Looks for the lock folder again. The descriptor of the one left stays
// open while locks held in it name it (until they are given back).
void forgetLockFolder()
{
    const bool used = std::any_of(gHeld.cbegin(), gHeld.cend(),
                                  [](const HeldLock& held) { return held.lockFolder == gFolder.fd; });
    if (!used && gFolder.fd >= 0)
        ::close(gFolder.fd);
    if (gFolder.place >= 0)
        ::close(gFolder.place);
    gFolder.looked = false;
    gFolder.fd = -1;
    gFolder.place = -1;
}

QByteArray lockName(const FileIdentity& folder)
{
    char name[64];
    snprintf(name, sizeof name, "run-%llx-%llx", static_cast<unsigned long long>(folder.first),
             static_cast<unsigned long long>(folder.second));
    return name;
}

void warnUnlocked(const Logger& log, const QByteArray& folder, const QByteArray& why)
{
    log.warning("runs into %s are not kept apart: %s", QFile::decodeName(folder).toUtf8().constData(),
                why.constData());
}

}  // namespace

int takeRunLock(const Logger& log, int folderFd, const QByteArray& folder)
{
    struct stat st;
    if (folderFd < 0 || fstat(folderFd, &st) != 0 || !S_ISDIR(st.st_mode))
        return -1;
    const FileIdentity id = identityOf(st);
    std::lock_guard<std::mutex> guard(gMutex);
    for (HeldLock& held : gHeld) {
        if (held.folder == id) {
            ++held.holders;
            return held.fd;
        }
    }
    const QByteArray name = lockName(id);
    bool told = false;
    // A lock folder found gone from its place is looked for again, a few
    // times at most: someone who moves it again and again gets an unlocked run.
    for (int found = 0; found < 8; ++found) {
        const LockFolder& where = lockFolder();
        if (!where.changed.isEmpty() && !where.toldChanged && (where.fd >= 0 || where.why != where.changed)) {
            log.warning("%s", where.changed.constData());
            gFolder.toldChanged = true;
        }
        if (where.fd < 0) {
            if (!gFolder.warned)
                warnUnlocked(log, folder, where.why);
            gFolder.warned = true;
            return -1;
        }
        for (;;) {
            const int fd = openat(where.fd, name.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0) {
                warnUnlocked(log, folder, joined(where.path, name) + errorCause(errno));
                return -1;
            }
            if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
                int err = errno;
                if (err == EWOULDBLOCK) {
                    // Errors are what every level but silence shows: a wait
                    // must never look like a hang.
                    if (!told)
                        log.error("waiting for another run writing into %s",
                                  QFile::decodeName(folder).toUtf8().constData());
                    told = true;
                    while ((err = flock(fd, LOCK_EX) == 0 ? 0 : errno) == EINTR) {
                    }
                }
                if (err != 0) {
                    ::close(fd);
                    warnUnlocked(log, folder, joined(where.path, name) + errorCause(err));
                    return -1;
                }
            }
            // The lock is of the file under that name in the lock folder
            // at its place. The run that gave the lock back removed its
            // file: a third run may hold a new file of that name now, so a
            // lock on the old one is none.
            struct stat mine;
            const bool named = fstat(fd, &mine) == 0 && namesIdentity(where.fd, name, identityOf(mine));
            if (named && lockFolderInPlace()) {
                temporaries::SignalHold hold;
                gHeld.push_back(HeldLock{id, fd, 1, where.fd, name, temporaries::add(name, where.fd)});
                return fd;
            }
            if (named) {
                // Its file goes as a lock given back does.
                unlinkat(where.fd, name.constData(), 0);
                ::close(fd);
                break;
            }
            ::close(fd);
        }
        forgetLockFolder();
    }
    warnUnlocked(log, folder, gFolder.path + " was moved from its place each time a lock was taken in it");
    return -1;
}

void dropRunLock(int handle)
{
    std::lock_guard<std::mutex> guard(gMutex);
    for (auto it = gHeld.begin(); it != gHeld.end(); ++it) {
        if (it->fd == handle && --it->holders == 0) {
            // Removed while still held, so that no run locks a file that is
            // gone (see takeRunLock).
            temporaries::SignalHold hold;
            unlinkat(it->lockFolder, it->name.constData(), 0);
            temporaries::release(it->slot);
            ::close(handle);
            gHeld.erase(it);
            return;
        }
    }
}

QByteArray runLockFile(quint64 device, quint64 inode)
{
    std::lock_guard<std::mutex> guard(gMutex);
    const LockFolder& where = lockFolder();
    return where.fd < 0 ? QByteArray() : joined(where.path, lockName(FileIdentity(device, inode)));
}
