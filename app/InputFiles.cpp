#include "FileIo.h"
#include "FileIoInternal.h"

#include "LargeBuffer.h"
#include "Logger.h"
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


namespace fileio_detail {

QByteArray folderOf(const QByteArray& path)
{
    const int slash = path.lastIndexOf('/');
    return slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : path.left(slash);
}

QByteArray joined(const QByteArray& folder, const QByteArray& name)
{
    return folder.endsWith('/') ? folder + name : folder + '/' + name;
}

// resolvedPath on bytes.
QByteArray resolvedName(const QByteArray& path)
{
    if (path.isEmpty())
        return QByteArray();
    QByteArray at("/");
    if (!path.startsWith('/')) {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd))
            return path;
        at = cwd;
    }
    // Steps appended as written past the part that exists.
    int missing = 0;
    for (const QByteArray& step : path.split('/')) {
        if (step.isEmpty() || step == ".")
            continue;
        if (step == "..") {
            // What exists is resolved already: its parent by name is the
            // kernel's.
            at = folderOf(at);
            missing = std::max(0, missing - 1);
            continue;
        }
        const QByteArray next = joined(at, step);
        struct stat st;
        char real[PATH_MAX];
        if (missing > 0 || lstat(next.constData(), &st) != 0) {
            ++missing;
            at = next;
        } else if (!S_ISLNK(st.st_mode)) {
            at = next;
        } else if (realpath(next.constData(), real)) {
            at = real;
        } else {
            // A link that leads nowhere keeps its name.
            ++missing;
            at = next;
        }
    }
    return at;
}

// True for the number of a thread of this process, as the proc file
// system (whichever is mounted) numbers it: the process's first thread
// has the process's number.
bool isOwnThread(const QByteArray& id)
{
    if (id.isEmpty() || !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    struct stat st;
    return stat(("/proc/self/task/" + id).constData(), &st) == 0;
}

// True when `dir`, a resolved folder, holds this process's descriptors:
// /proc/<id>/fd or /proc/<id>/task/<id>/fd with each id one of its threads
// (/proc/self/fd and /proc/thread-self/fd resolve to such folders). The
// threads share one table of descriptors.
bool isOwnDescriptorFolder(const char* dir)
{
    if (strncmp(dir, "/proc/", 6) != 0)
        return false;
    const QList<QByteArray> parts = QByteArray(dir).split('/');
    if (parts.size() == 4)
        return parts[0].isEmpty() && parts[1] == "proc" && parts[3] == "fd" && isOwnThread(parts[2]);
    return parts.size() == 6 && parts[0].isEmpty() && parts[1] == "proc" && parts[3] == "task" &&
           parts[5] == "fd" && isOwnThread(parts[2]) && isOwnThread(parts[4]);
}

int connectUnixSocket(const QByteArray& path)
{
    sockaddr_un address{};
    if (path.size() >= int(sizeof address.sun_path))
        return -1;
    address.sun_family = AF_UNIX;
    std::copy(path.constBegin(), path.constEnd(), address.sun_path);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace fileio_detail


QString resolvedPath(const QString& path)
{
    return QFile::decodeName(fileio_detail::resolvedName(QFile::encodeName(path)));
}

namespace fileio_detail {

struct InputFiles {
    std::mutex mutex;
    std::map<FileIdentity, int> named;  // how many arguments name the file
    std::map<QString, int> arguments;    // the texts that name them, how often
    std::set<FileIdentity> inside;      // named inside an input
    std::set<FileIdentity> opened;      // opened by a reader
};

InputFiles& inputFiles()
{
    static InputFiles files;
    return files;
}

FileIdentity identityOf(const struct stat& st)
{
    return {quint64(st.st_dev), quint64(st.st_ino)};
}

bool namesIdentity(int dir, const QByteArray& name, const FileIdentity& identity)
{
    struct stat st;
    return fstatat(dir, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && identityOf(st) == identity;
}

InputUse inputUse(const struct stat& st, int ownNames)
{
    InputFiles& files = inputFiles();
    std::lock_guard<std::mutex> lock(files.mutex);
    const FileIdentity id = identityOf(st);
    if (files.opened.count(id))
        return InputUse::Opened;
    const auto named = files.named.find(id);
    if (files.inside.count(id) || (named != files.named.end() && named->second > ownNames))
        return InputUse::Named;
    return InputUse::None;
}

bool isNamedOnCommandLine(const QString& path)
{
    InputFiles& files = inputFiles();
    std::lock_guard<std::mutex> lock(files.mutex);
    return files.arguments.count(path) > 0;
}

int timesNamedOnCommandLine(const QString& path)
{
    InputFiles& files = inputFiles();
    std::lock_guard<std::mutex> lock(files.mutex);
    const auto named = files.arguments.find(path);
    return named == files.arguments.end() ? 0 : named->second;
}

// A regular file that an output must not be written into: one a reader
// opened or one named inside an input, or one that an argument names
// besides the output's own.
bool isCommandInput(const struct stat& st)
{
    return inputUse(st, 1) != InputUse::None;
}

// The standard descriptors the process was started without, one bit each.
std::atomic<unsigned> gClosedAtStart{0};

bool closedAtStart(int fd)
{
    return fd >= STDIN_FILENO && fd <= STDERR_FILENO && (gClosedAtStart & (1u << fd));
}

// True when `st` is what standard output writes to, and that is a data
// stream: a terminal or /dev/null is none to keep clean.
bool isStandardOutputFile(const struct stat& st)
{
    struct stat out;
    return fstat(STDOUT_FILENO, &out) == 0 &&
           (S_ISREG(out.st_mode) || S_ISFIFO(out.st_mode) || S_ISSOCK(out.st_mode)) &&
           identityOf(st) == identityOf(out);
}

void noteInput(const struct stat& st, bool opened)
{
    // Before the next message: none may be written into an input.
    if (isStandardOutputFile(st))
        sendMessagesToStandardError();
    if (!S_ISREG(st.st_mode))
        return;
    InputFiles& files = inputFiles();
    std::lock_guard<std::mutex> lock(files.mutex);
    (opened ? files.opened : files.inside).insert(identityOf(st));
}

Logger gOutputLogger;

const Logger& outputLogger()
{
    return gOutputLogger;
}

} // namespace fileio_detail

using namespace fileio_detail;

void noteNamedFiles(const QStringList& paths)
{
    InputFiles& files = inputFiles();
    std::lock_guard<std::mutex> lock(files.mutex);
    for (const QString& path : paths) {
        struct stat st;
        if (!path.isEmpty() && stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode)) {
            ++files.named[identityOf(st)];
            ++files.arguments[path];
        }
    }
}

void forgetInputs()
{
    InputFiles& files = inputFiles();
    std::lock_guard<std::mutex> lock(files.mutex);
    files.named.clear();
    files.arguments.clear();
    files.inside.clear();
    files.opened.clear();
}

void noteInputPaths(const QStringList& paths)
{
    for (const QString& path : paths) {
        struct stat st;
        if (!path.isEmpty() && stat(QFile::encodeName(path).constData(), &st) == 0)
            noteInput(st, false);
    }
}

int openInputFile(const QString& path, struct stat* st)
{
    if (gClosedAtStart && closedAtStart(ownDescriptor(path))) {
        errno = EBADF;
        return -1;
    }
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat own;
    struct stat& got = st ? *st : own;
    const int err = fstat(fd, &got) != 0 ? errno : S_ISDIR(got.st_mode) ? EISDIR : 0;
    if (err) {
        ::close(fd);
        errno = err;
        return -1;
    }
    noteInput(got, true);
    return fd;
}

int openLooked(int look, const QByteArray& name, const struct stat& st)
{
    // The very file looked at, whatever the name leads to by now.
    int fd = ::open(("/proc/self/fd/" + QByteArray::number(look)).constData(),
                    O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        // No /proc: by name, kept only when it is still what was seen.
        fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        struct stat got;
        if (fd >= 0 && (fstat(fd, &got) != 0 || got.st_dev != st.st_dev || got.st_ino != st.st_ino)) {
            ::close(fd);
            fd = -1;
            errno = ESTALE;
        }
    }
    return fd;
}

int openRegularInput(const QString& path, struct stat* st)
{
    if (gClosedAtStart && closedAtStart(ownDescriptor(path))) {
        errno = EBADF;
        return -1;
    }
    const QByteArray name = QFile::encodeName(path);
    const int look = ::open(name.constData(), O_PATH | O_CLOEXEC);
    if (look < 0)
        return -1;
    if (fstat(look, st) != 0) {
        const int err = errno;
        ::close(look);
        errno = err;
        return -1;
    }
    if (!S_ISREG(st->st_mode)) {
        ::close(look);
        // A folder is refused as openInputFile refuses it.
        errno = S_ISDIR(st->st_mode) ? EISDIR : 0;
        return errno ? -1 : kNotRegularInput;
    }
    const int fd = openLooked(look, name, *st);
    const int err = errno;
    ::close(look);
    if (fd < 0) {
        errno = err;
        return -1;
    }
    noteInput(*st, true);
    return fd;
}

QByteArray fileKind(unsigned mode)
{
    switch (mode & S_IFMT) {
    case S_IFIFO:
        return "a FIFO";
    case S_IFCHR:
        return "a character device";
    case S_IFBLK:
        return "a block device";
    case S_IFSOCK:
        return "a socket";
    case S_IFDIR:
        return "a folder";
    case S_IFLNK:
        return "a symbolic link";
    case S_IFREG:
        return "a regular file";
    default:
        return "no regular file";
    }
}

bool openInputFile(QFile& file, const QString& path, QIODevice::OpenMode mode)
{
    const int fd = openInputFile(path);
    if (fd < 0)
        return false;
    if (!file.open(fd, mode, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    return true;
}

int ownDescriptor(const QString& path)
{
    // Followed link by link: the last step's target is whatever the
    // descriptor has open, which a rename must never replace. Each folder
    // is the kernel's (realpath), never the name cleaned as text.
    QByteArray p = QFile::encodeName(path);
    if (p.isEmpty())
        return -1;
    if (!p.startsWith('/')) {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd))
            return -1;
        p = joined(cwd, p);
    }
    for (int hop = 0; hop < 40; ++hop) {
        char dir[PATH_MAX];
        if (!realpath(folderOf(p).constData(), dir))
            return -1;
        const QByteArray name = p.mid(p.lastIndexOf('/') + 1);
        if (isOwnDescriptorFolder(dir)) {
            bool ok = false;
            const int fd = name.toInt(&ok);
            return ok && fd >= 0 ? fd : -1;
        }
        char target[PATH_MAX];
        const ssize_t n = readlink(p.constData(), target, sizeof target - 1);
        if (n <= 0)
            return -1;
        target[n] = '\0';
        p = target[0] == '/' ? QByteArray(target) : QByteArray(dir) + '/' + QByteArray(target);
    }
    return -1;
}

void noteClosedAtStart(int fd)
{
    if (fd >= STDIN_FILENO && fd <= STDERR_FILENO)
        gClosedAtStart |= 1u << fd;
}

bool namesStandardOutput(const QString& path)
{
    if (path.isEmpty())
        return false;
    if (ownDescriptor(path) == STDOUT_FILENO)
        return true;
    struct stat st;
    return stat(QFile::encodeName(path).constData(), &st) == 0 && isStandardOutputFile(st);
}

void setOutputLogger(const Logger& log)
{
    gOutputLogger = log;
}
