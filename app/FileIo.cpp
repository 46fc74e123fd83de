#include "FileIo.h"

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


namespace {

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

// Where an output named `path` lands: its folder resolved, its own name
// as it is (an entry never follows a link there).
QByteArray placeOf(const QByteArray& path)
{
    const QByteArray name = path.mid(path.lastIndexOf('/') + 1);
    if (name.isEmpty() || name == "." || name == "..")
        return resolvedName(path);
    return joined(resolvedName(folderOf(path)), name);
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

} // namespace


namespace {

// Room added first when a regular file turns out longer than its size.
constexpr qint64 kFirstGrowth = 1 << 20;
// What a full buffer reads to tell the end from more.
constexpr int kProbe = 16 << 10;
// The pipe an input comes through, at most what an unprivileged process
// may ask for by default.
constexpr int kPipeSize = 1 << 20;

// read() of up to n bytes, again after a signal: -1 on failure.
qint64 readSome(int fd, char* to, qint64 n)
{
    for (;;) {
        const ssize_t got = ::read(fd, to, size_t(std::min<qint64>(n, 1 << 30)));
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

} // namespace

bool isRegularInput(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

ReadStatus readWholeFile(const QString& path, QByteArray& out, qint64 maxSize)
{
    ReadStatus status;
    status.bound = std::min(maxSize, kMaxInputFileSize);
    auto fail = [&](ReadResult result) {
        status.result = result;
        return status;
    };
    struct stat st;
    const int fd = openInputFile(path, &st);
    if (fd < 0)
        return fail(ReadResult::OpenFailed);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    const bool regular = S_ISREG(st.st_mode);
    if (!regular)
        status.bound = std::min(status.bound, kMaxStreamInputSize);
#ifdef F_SETPIPE_SZ
    // A pipe of 64 KiB makes its writer and this reader take turns for
    // every 64 KiB, each turn a wake-up on either side; with a larger pipe
    // the writer runs ahead and each read takes more. Where the system
    // allows no more, the pipe stays as it is.
    if (S_ISFIFO(st.st_mode))
        fcntl(fd, F_SETPIPE_SZ, kPipeSize);
#endif
    if (regular && st.st_size > status.bound)
        return fail(ReadResult::TooLarge);

    // A regular file in one piece of the size it promised; past that (a
    // file that grew) the room doubles up to the bound, moved by the system
    // rather than copied. Anything else gets the whole bound at once: the
    // pages it never fills cost nothing, and a buffer that never moves
    // keeps its huge pages (a move splits them, and walking the data then
    // costs several times as much).
    QByteArray data = largeBuffer(int(regular ? st.st_size : status.bound));
    qint64 have = 0;
    for (;;) {
        if (have < data.size()) {
            const qint64 n = readSome(fd, data.data() + have, data.size() - have);
            if (n < 0)
                return fail(ReadResult::ReadFailed);
            if (n == 0)
                break;
            have += n;
            continue;
        }
        char probe[kProbe];
        const qint64 n = readSome(fd, probe, kProbe);
        if (n < 0)
            return fail(ReadResult::ReadFailed);
        if (n == 0)
            break;
        if (n > status.bound - have)
            return fail(ReadResult::TooLarge);
        growLargeBuffer(data, std::min(status.bound, std::max({have + n, 2 * have, kFirstGrowth})));
        memcpy(data.data() + have, probe, size_t(n));
        have += n;
    }
    // The room never filled goes back (in place: the system shrinks it).
    data.resize(int(have));
    data.squeeze();
    out = data;
    return status;
}

void logReadFailure(const Logger& log, const QString& path, const ReadStatus& status, const char* openFailure)
{
    const QByteArray name = path.toUtf8();
    switch (status.result) {
    case ReadResult::Ok:
        break;
    case ReadResult::OpenFailed:
        log.error(openFailure, name.constData());
        break;
    case ReadResult::TooLarge:
        log.error("%s is larger than %lld bytes", name.constData(), static_cast<long long>(status.bound));
        break;
    case ReadResult::ReadFailed:
        log.error("failed to read %s", name.constData());
        break;
    }
}

bool readInputFile(const Logger& log, const QString& path, QByteArray& out, qint64 maxSize)
{
    const ReadStatus status = readWholeFile(path, out, maxSize);
    logReadFailure(log, path, status);
    return status.ok();
}

ReadStatus openTextInput(const QString& path, QBuffer& buffer, qint64 maxSize)
{
    QByteArray bytes;
    ReadStatus status = readWholeFile(path, bytes, maxSize);
    if (!status.ok())
        return status;
    buffer.setData(bytes);
    if (!buffer.open(QIODevice::ReadOnly))
        status.result = ReadResult::ReadFailed;
    return status;
}

bool openTextInput(const Logger& log, const QString& path, QBuffer& buffer, qint64 maxSize)
{
    const ReadStatus status = openTextInput(path, buffer, maxSize);
    logReadFailure(log, path, status);
    return status.ok();
}

// ---- resources, names, inputs, standard output ----------------------------

bool isResourceError(int err)
{
    switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
    case EIO:
    case ENOMEM:
        return true;
    default:
        return false;
    }
}

QByteArray errorCause(int err)
{
    if (err == 0)
        return QByteArray();
    QByteArray text = strerror(err);
    if (!text.isEmpty())
        text[0] = char(tolower(uchar(text.at(0))));
    return ": " + text;
}

QString resolvedPath(const QString& path)
{
    return QFile::decodeName(resolvedName(QFile::encodeName(path)));
}

namespace {

using FileIdentity = std::pair<quint64, quint64>;

struct InputFiles {
    std::mutex mutex;
    std::map<FileIdentity, int> named;  // how many arguments name the file
    std::set<QString> arguments;         // the texts that name them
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

// What a regular file is to the command: none of its inputs, one only
// named (inside an input, or by more arguments than `ownNames`, those that
// name it as the output), or one a reader opened.
enum class InputUse { None, Named, Opened };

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

} // namespace

void noteNamedFiles(const QStringList& paths)
{
    InputFiles& files = inputFiles();
    std::lock_guard<std::mutex> lock(files.mutex);
    for (const QString& path : paths) {
        struct stat st;
        if (!path.isEmpty() && stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode)) {
            ++files.named[identityOf(st)];
            files.arguments.insert(path);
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

// ---- output file ---------------------------------------------------------

namespace {

// Bytes of a name that go into its temporary name: enough to tell whose it
// is, few enough that the temporary name fits wherever the name does.
constexpr int kTempNameBytes = 32;

// What an output collects before it writes: few system calls for small
// pieces, little memory for each of many open outputs.
constexpr qint64 kWriteBuffer = 64 << 10;

// The descriptors a set of folder entries keeps open at most; fewer when
// the process may open fewer, so that the rest of the command (and the
// system's libraries) keep some.
constexpr size_t kOpenEntries = 16;

size_t openEntriesAllowed()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return kOpenEntries;
    return std::max<size_t>(1, std::min<size_t>(kOpenEntries, size_t(limit.rlim_cur / 4)));
}

bool isOutOfDescriptors(int err)
{
    return err == EMFILE || err == ENFILE;
}

// ".NAME.xxxxxxx" beside `path`, NAME cut to kTempNameBytes (never inside
// a UTF-8 sequence).
QByteArray temporaryName(const QByteArray& path)
{
    const int slash = path.lastIndexOf('/');
    QByteArray name = path.mid(slash + 1);
    if (name.size() > kTempNameBytes) {
        int cut = kTempNameBytes;
        while (cut > 0 && (uchar(name.at(cut)) & 0xC0) == 0x80)
            --cut;
        name.truncate(cut);
    }
    return path.left(slash + 1) + "." + name + "." +
           QByteArray::number(QRandomGenerator::global()->generate(), 36);
}

// The name a link chain ends at: a link to a regular file has its target
// replaced, as an editor saving through the link would.
QByteArray followLinks(QByteArray path)
{
    for (int hop = 0; hop < 40; ++hop) {
        char target[PATH_MAX];
        const ssize_t n = readlink(path.constData(), target, sizeof target - 1);
        if (n <= 0)
            return path;
        target[n] = '\0';
        path = target[0] == '/' ? QByteArray(target) : folderOf(path) + '/' + QByteArray(target);
    }
    return path;
}

bool syncFolder(const QByteArray& folder)
{
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder the user may write but not read (a drop folder, mode 1733)
    // can't be flushed from here: its files are on disk all the same.
    if (fd < 0)
        return errno == EACCES || errno == EPERM;
    const bool ok = ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

} // namespace

// The bytes of an output on their way to its descriptor, through a buffer
// of its own, keeping the errno of the first write that failed.
class DescriptorDevice : public QIODevice
{
public:
    void attach(int fd)
    {
        fd_ = fd;
        open(QIODevice::WriteOnly | QIODevice::Unbuffered);
    }

    // Hands the buffered bytes to the descriptor; false after a failure.
    bool drain()
    {
        if (error_)
            return false;
        const qint64 n = used_;
        used_ = 0;
        return n == 0 || writeOut(buffer_.data(), n);
    }

    // Without its descriptor; the buffer goes too (bytes not drained are
    // dropped).
    void detach()
    {
        if (isOpen())
            close();
        fd_ = -1;
        used_ = 0;
        std::vector<char>().swap(buffer_);
    }

    int error() const { return error_; }
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char*, qint64) override { return -1; }

    qint64 writeData(const char* data, qint64 n) override
    {
        if (error_ || fd_ < 0)
            return -1;
        if (used_ + n > kWriteBuffer && !drain())
            return -1;
        if (n >= kWriteBuffer)
            return writeOut(data, n) ? n : -1;
        if (buffer_.empty())
            buffer_.resize(size_t(kWriteBuffer));
        memcpy(buffer_.data() + used_, data, size_t(n));
        used_ += n;
        return n;
    }

private:
    bool writeOut(const char* data, qint64 n)
    {
        while (n > 0) {
            const ssize_t written = ::write(fd_, data, size_t(std::min<qint64>(n, 1 << 30)));
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0) {
                error_ = written < 0 ? errno : EIO;
                return false;
            }
            data += written;
            n -= written;
        }
        return true;
    }

    int fd_ = -1;
    int error_ = 0;
    std::vector<char> buffer_;
    qint64 used_ = 0;
};

OutputFile::OutputFile(const QString& path) : path_(path), device_(new DescriptorDevice) {}

OutputFile::OutputFile(const QString& path, FolderEntry entry) : OutputFile(path, &entry.log, nullptr, true) {}

OutputFile::OutputFile(const QString& path, const Logger* entryLog, OutputFileSet* set, bool picked)
    : path_(path), entryLog_(entryLog), set_(set), mode_(entryLog ? Mode::Entry : Mode::Save),
      picked_(picked || entryLog), device_(new DescriptorDevice)
{
}

OutputFile::~OutputFile()
{
    discard();
}

bool outputReplacesFile(const QString& path)
{
    if (ownDescriptor(path) >= 0)
        return false;
    struct stat st;
    return stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

bool OutputFile::fail(int err)
{
    if (!failed_ && !error_)
        error_ = err;
    failed_ = true;
    return false;
}

// "<path><why>" through the set's logger, or the command's.
void OutputFile::refuse(const char* why) const
{
    (set_ ? set_->log_ : gOutputLogger).error("%s%s", path_.toUtf8().constData(), why);
}

bool OutputFile::open()
{
    if (fd_ >= 0 || parked_ || written_)
        return false;
    // As the system would take it: no such file.
    if (path_.isEmpty())
        return fail(ENOENT);
    if (mode_ == Mode::Entry)
        return openReplacement();
    const int own = ownDescriptor(path_);
    if (own >= 0)
        return openDirect(own);
    // Looked at through a descriptor that grants no access: a FIFO or a
    // device found there is reopened through it, so the object written
    // into is the one looked at, whatever happens to the name meanwhile.
    const QByteArray name = QFile::encodeName(path_);
    const int probe = ::open(name.constData(), O_PATH | O_CLOEXEC);
    struct stat st;
    if (probe < 0 || fstat(probe, &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
        if (probe >= 0)
            ::close(probe);
        else if (isResourceError(errno))
            return fail(errno);
        return openReplacement();
    }
    mode_ = Mode::Direct;
    const QByteArray reopen = "/proc/self/fd/" + QByteArray::number(probe);
    if (S_ISSOCK(st.st_mode)) {
        fd_ = connectUnixSocket(reopen);
    } else {
        fd_ = ::open(reopen.constData(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        struct stat got;
        if (fd_ < 0 && errno == ENOENT) {
            // No /proc: by name, kept only when it is still what was seen.
            fd_ = ::open(name.constData(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
            if (fd_ >= 0 && (fstat(fd_, &got) != 0 || got.st_dev != st.st_dev || got.st_ino != st.st_ino)) {
                ::close(fd_);
                fd_ = -1;
            }
        }
    }
    if (fd_ < 0)
        error_ = errno;
    ::close(probe);
    return attachDescriptor();
}

bool OutputFile::openDirect(int own)
{
    mode_ = Mode::Direct;
    // A standard descriptor the process was started without holds a
    // stand-in, which must not take the output.
    if (closedAtStart(own)) {
        error_ = EBADF;
        return false;
    }
    // A regular file behind the descriptor is written only where nothing
    // of it would stay behind the output: at its end. An input is never
    // written.
    struct stat st;
    if (fstat(own, &st) != 0) {
        error_ = errno;
        return false;
    }
    if (S_ISREG(st.st_mode)) {
        if (isCommandInput(st)) {
            refuse(" is one of the inputs");
            return false;
        }
        const int flags = fcntl(own, F_GETFL);
        if (flags < 0 || (!(flags & O_APPEND) && lseek(own, 0, SEEK_CUR) != st.st_size)) {
            refuse(" would write over a file in place");
            return false;
        }
    }
    // The descriptor itself, so that its offset (earlier lines of a
    // redirected standard output) is kept; lines the logger buffered come
    // first.
    fflush(stdout);
    fd_ = fcntl(own, F_DUPFD_CLOEXEC, 0);
    if (fd_ < 0)
        error_ = errno;
    return attachDescriptor();
}

// Puts the device over fd_.
bool OutputFile::attachDescriptor()
{
    if (fd_ < 0)
        return false;
    device_->attach(fd_);
    opened_ = true;
    if (set_ && mode_ != Mode::Direct)
        set_->opened(this);
    return true;
}

bool OutputFile::openReplacement()
{
    const QByteArray name = QFile::encodeName(path_);
    // An entry never follows what is in the folder; a named output follows
    // a link chain to the file it replaces.
    target_ = mode_ == Mode::Entry ? name : followLinks(name);
    if (set_)
        target_ = set_->staged(target_);
    struct stat st;
    bool exists = false;
    if (lstat(target_.constData(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return fail(EISDIR);
        if (!S_ISREG(st.st_mode)) {
            if (entryLog_)
                entryLog_->error("%s is not a regular file", path_.toUtf8().constData());
            return false;
        }
        // A file the user may not write is kept: a read-only output says
        // "don't replace me" whether it is named or an entry.
        if (access(target_.constData(), W_OK) != 0)
            return fail(errno);
        exists = true;
        // A name the command picked is refused over an input at once; one
        // the user named waits for the rename, when the inputs are read.
        if (picked_ && replacesInput()) {
            if (set_)
                set_->failed_ = true;
            return false;
        }
    }
    place_ = placeOf(target_);
    if (exists) {
        placeDevice_ = quint64(st.st_dev);
        placeInode_ = quint64(st.st_ino);
    }
    if (set_ && !set_->claim(*this, exists ? &st : nullptr))
        return false;
    // O_EXCL with O_CREAT follows no link, and the rename at the end
    // replaces the name itself, whatever appeared there meanwhile. The
    // temporary file is registered before a signal can end the command.
    int openError = 0;
    {
        temporaries::SignalHold hold;
        for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
            tempName_ = temporaryName(target_);
            fd_ = ::open(tempName_.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            openError = errno;
            if (fd_ < 0 && openError != EEXIST && !(isOutOfDescriptors(openError) && set_ && set_->parkOldest()))
                break;
        }
        if (fd_ >= 0)
            tempSlot_ = temporaries::add(tempName_);
    }
    if (fd_ < 0) {
        error_ = openError;
        tempName_.clear();
        return false;
    }
    struct stat made;
    mode_t mode = st.st_mode & 07777;
    if (fstat(fd_, &made) != 0 || (exists && (!keepOwner(st, mode) || fchmod(fd_, mode) != 0))) {
        error_ = errno;
        discard();
        return false;
    }
    tempDevice_ = quint64(made.st_dev);
    tempInode_ = quint64(made.st_ino);
    return attachDescriptor();
}

// The owner and group of the file replaced, where the process may give
// them (root may; a user may give a group of its own): before the mode, as
// a change of owner clears the set-ID bits. A set-ID bit whose owner or
// group the new file can't keep goes, so that no one's file becomes a
// set-ID file of someone else's.
bool OutputFile::keepOwner(const struct stat& old, mode_t& mode)
{
    struct stat now;
    if (fstat(fd_, &now) != 0)
        return false;
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) && fchown(fd_, old.st_uid, old.st_gid) != 0)
        fchown(fd_, uid_t(-1), old.st_gid);
    if (fstat(fd_, &now) != 0)
        return false;
    if (now.st_uid != old.st_uid)
        mode &= ~mode_t(S_ISUID);
    if (now.st_gid != old.st_gid)
        mode &= ~mode_t(S_ISGID);
    return true;
}

bool OutputFile::replacesInput() const
{
    struct stat st;
    if (mode_ == Mode::Direct || target_.isEmpty() || lstat(target_.constData(), &st) != 0 ||
        !S_ISREG(st.st_mode))
        return false;
    // The user's own name for the output does not make it an input.
    const InputUse use = inputUse(st, !picked_ && isNamedOnCommandLine(path_) ? 1 : 0);
    if (use == InputUse::None || (!picked_ && use == InputUse::Opened))
        return false;
    refuse(" is one of the inputs");
    return true;
}

bool OutputFile::park()
{
    if (fd_ < 0 || mode_ == Mode::Direct)
        return !failed_;
    if (!failed_ && !device_->drain())
        fail(device_->error());
    closeDescriptor();
    parked_ = true;
    return !failed_;
}

// The parked temporary file again, by its name: only when it is still the
// file this output made (a link planted under the name is not followed, a
// hard link to another file has another inode and more than one name).
bool OutputFile::resume()
{
    parked_ = false;
    do
        fd_ = ::open(tempName_.constData(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    while (fd_ < 0 && isOutOfDescriptors(errno) && set_ && set_->parkOldest());
    if (fd_ < 0)
        return fail(errno);
    struct stat st;
    if (fstat(fd_, &st) != 0 || quint64(st.st_dev) != tempDevice_ || quint64(st.st_ino) != tempInode_ ||
        st.st_nlink != 1) {
        ::close(fd_);
        fd_ = -1;
        return fail(0);
    }
    return attachDescriptor();
}

void OutputFile::closeDescriptor()
{
    if (fd_ < 0)
        return;
    device_->detach();
    if (set_ && mode_ != Mode::Direct)
        set_->closed(this);
    if (::close(fd_) != 0)
        fail(errno);
    fd_ = -1;
}

QIODevice* OutputFile::device()
{
    return device_.get();
}

bool OutputFile::setOwnerOnly()
{
    if (mode_ == Mode::Direct)
        return true;
    return fd_ >= 0 && fchmod(fd_, S_IRUSR | S_IWUSR) == 0;
}

bool OutputFile::write(const char* data, qint64 size)
{
    if (failed_)
        return false;
    if (parked_ && !resume())
        return false;
    if (fd_ < 0)
        return false;
    if (size > 0 && device_->write(data, size) != size)
        fail(device_->error());
    return !failed_;
}

void OutputFile::discard()
{
    if (fd_ >= 0) {
        device_->detach();
        if (set_ && mode_ != Mode::Direct)
            set_->closed(this);
        ::close(fd_);
        fd_ = -1;
    }
    parked_ = false;
    if (!tempName_.isEmpty()) {
        unlink(tempName_.constData());
        temporaries::release(tempSlot_);
        tempSlot_ = -1;
    }
    tempName_.clear();
}

bool OutputFile::finishWriting()
{
    if (written_)
        return true;
    if (parked_ && !failed_)
        resume();
    if (fd_ < 0) {
        discard();
        return false;
    }
    if (!failed_ && !device_->drain())
        fail(device_->error());
    // A file's bytes reach the disk before its name does; a device, a FIFO
    // or a socket has nothing to flush.
    struct stat st;
    const bool flushable =
        mode_ != Mode::Direct || (fstat(fd_, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)));
    if (!failed_ && flushable && fdatasync(fd_) != 0)
        fail(errno);
    closeDescriptor();
    if (failed_) {
        discard();
        return false;
    }
    written_ = true;
    return true;
}

bool OutputFile::putInPlace()
{
    if (!written_)
        return false;
    if (mode_ == Mode::Direct)
        return true;
    // A set looked at every output before its first rename.
    if (!set_ && replacesInput()) {
        discard();
        return fail(0);
    }
    if (rename(tempName_.constData(), target_.constData()) != 0) {
        fail(errno);
        discard();
        return false;
    }
    temporaries::release(tempSlot_);
    tempSlot_ = -1;
    tempName_.clear();
    if (set_) {
        set_->note(folderOf(target_));
        return true;
    }
    if (!syncFolder(folderOf(target_)))
        return fail(errno);
    return true;
}

namespace {

bool writeOutput(const Logger& log, OutputFile& out, const QString& path, const QByteArray& data)
{
    if (!out.open()) {
        log.error("failed to open %s for write%s", path.toUtf8().constData(), errorCause(out.error()).constData());
        return false;
    }
    out.write(data);
    if (!out.commit()) {
        log.error("failed to write %s%s", path.toUtf8().constData(), errorCause(out.error()).constData());
        return false;
    }
    return true;
}

} // namespace

bool writeWholeFile(const Logger& log, const QString& path, const QByteArray& data)
{
    OutputFile out(path);
    return writeOutput(log, out, path, data);
}

bool writeEntryFile(const Logger& log, const QString& path, const QByteArray& data)
{
    OutputFile out(path, FolderEntry{log});
    return writeOutput(log, out, path, data);
}

bool isSafeEntryName(const QString& name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    for (QChar c : name)
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c == QLatin1Char(':') || c.unicode() == 0)
            return false;
    return true;
}

QString safeChildPath(const QString& dir, const QString& name)
{
    if (!isSafeEntryName(name))
        return QString();
    return QDir(dir).filePath(name);
}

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

// The folders whose advisory locks this process holds, each once, however
// many sets take it (two descriptors of one folder would lock each other
// out): its descriptor, and how many hold it.
struct FolderLock {
    FileIdentity folder;
    int fd;
    int holders;
};
std::mutex gFolderLocksMutex;
std::vector<FolderLock> gFolderLocks;

// The lock of `folder`, taken on its own descriptor (no lock file): the
// descriptor to give it back with, or -1 when it can't be had (a folder
// that can't be opened for reading, a file system without locks).
int takeFolderLock(const Logger& log, const QByteArray& folder)
{
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (fd < 0)
        return -1;
    if (fstat(fd, &st) != 0) {
        ::close(fd);
        return -1;
    }
    std::lock_guard<std::mutex> guard(gFolderLocksMutex);
    for (FolderLock& held : gFolderLocks) {
        if (held.folder == identityOf(st)) {
            ::close(fd);
            ++held.holders;
            return held.fd;
        }
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        if (err == EWOULDBLOCK) {
            log.info("waiting for another run writing into %s", QFile::decodeName(folder).toUtf8().constData());
            while ((err = flock(fd, LOCK_EX) == 0 ? 0 : errno) == EINTR) {
            }
        }
        if (err != 0) {
            ::close(fd);
            return -1;
        }
    }
    gFolderLocks.push_back(FolderLock{identityOf(st), fd, 1});
    return fd;
}

void dropFolderLock(int fd)
{
    std::lock_guard<std::mutex> guard(gFolderLocksMutex);
    for (auto it = gFolderLocks.begin(); it != gFolderLocks.end(); ++it) {
        if (it->fd == fd && --it->holders == 0) {
            ::close(fd);
            gFolderLocks.erase(it);
            return;
        }
    }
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
    lockFolders({resolvedName(QFile::encodeName(folder))});
}

void OutputFileSet::lockFolders(QList<QByteArray> folders)
{
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    for (const QByteArray& folder : folders) {
        const int fd = takeFolderLock(log_, folder);
        if (fd >= 0)
            locks_.push_back(fd);
    }
}

void OutputFileSet::unlockFolders()
{
    for (int fd : locks_)
        dropFolderLock(fd);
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
    QList<QByteArray> folders;
    for (const MadeFolder& folder : made_)
        folders.append(folderOf(folder.target));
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
