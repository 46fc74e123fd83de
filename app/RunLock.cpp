#include "RunLock.h"

#include "FileIo.h"
#include "FileIoInternal.h"
#include "Temporaries.h"

#include <QFile>

#include <cerrno>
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
    QByteArray name;  // in the lock folder
    int slot;         // among the temporaries: a signal removes it too
};

std::mutex gMutex;
std::vector<HeldLock> gHeld;

// The private folder of the locks, found once: its descriptor (-1 when
// none could be had), its path, and why not.
struct LockFolder {
    bool looked = false;
    int fd = -1;
    QByteArray path;
    QByteArray why;
    bool warned = false;
};
LockFolder gFolder;

// `name` inside `parent`, made 0700 when missing; only one that is no link,
// is the effective user's and 0700 is taken: a name someone else put there
// first must not let them hold or read the locks. The folder is opened
// first and only then looked at and set, through that descriptor: a link
// swapped in after the mkdir is never followed.
int privateFolder(const QByteArray& parent, const QByteArray& name, QByteArray& why)
{
    const QByteArray path = joined(parent, name);
    const int at = ::open(parent.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (at < 0) {
        why = parent + errorCause(errno);
        return -1;
    }
    const bool made = mkdirat(at, name.constData(), 0700) == 0;
    const int mkdirError = errno;
    // Looked at without reading it: one of someone else's is told as such.
    const int fd = openat(at, name.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int openError = errno;
    struct stat st;
    const bool link = fd < 0 && fstatat(at, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    ::close(at);
    if (fd < 0) {
        const int err = !made && mkdirError != EEXIST ? mkdirError : openError;
        why = path + (link || err == ELOOP ? QByteArray(" is a symbolic link") : errorCause(err));
        return -1;
    }
    // A umask may have taken bits the folder needs: set through the folder
    // opened, once it is known to be the user's own.
    if (made && fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 07777) != 0700) {
        const int self = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (self >= 0) {
            fchmod(self, 0700);
            ::close(self);
        } else {
            // Not even readable by its owner: the process's own name of
            // the descriptor, which leads to nothing else.
            chmod(("/proc/self/fd/" + QByteArray::number(fd)).constData(), 0700);
        }
    }
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 07777) != 0700) {
        char what[64];
        snprintf(what, sizeof what, " is no private folder of this user (owner %u, mode %04o)", unsigned(st.st_uid),
                 unsigned(st.st_mode & 07777));
        why = path + QByteArray(what);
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
    for (const auto& candidate : candidates) {
        QByteArray why;
        const int fd = privateFolder(candidate.first, candidate.second, why);
        if (fd >= 0) {
            gFolder.fd = fd;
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
    const LockFolder& where = lockFolder();
    if (where.fd < 0) {
        if (!gFolder.warned)
            warnUnlocked(log, folder, where.why);
        gFolder.warned = true;
        return -1;
    }
    const QByteArray name = lockName(id);
    bool told = false;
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
                    log.error("waiting for another run writing into %s", QFile::decodeName(folder).toUtf8().constData());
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
        // The run that gave the lock back removed its file: a third run may
        // hold a new file of that name now, so a lock on the old one is none.
        struct stat mine, now;
        if (fstat(fd, &mine) == 0 && fstatat(where.fd, name.constData(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
            identityOf(mine) == identityOf(now)) {
            temporaries::SignalHold hold;
            gHeld.push_back(HeldLock{id, fd, 1, name, temporaries::add(name, where.fd)});
            return fd;
        }
        ::close(fd);
    }
}

void dropRunLock(int handle)
{
    std::lock_guard<std::mutex> guard(gMutex);
    for (auto it = gHeld.begin(); it != gHeld.end(); ++it) {
        if (it->fd == handle && --it->holders == 0) {
            // Removed while still held, so that no run locks a file that is
            // gone (see takeRunLock).
            temporaries::SignalHold hold;
            unlinkat(gFolder.fd, it->name.constData(), 0);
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
