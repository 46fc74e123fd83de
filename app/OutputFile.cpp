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


using namespace fileio_detail;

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

} // namespace

namespace fileio_detail {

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

} // namespace fileio_detail

namespace {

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

} // namespace

bool fileio_detail::syncFolder(const QByteArray& folder)
{
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder the user may write but not read (a drop folder, mode 1733)
    // can't be flushed from here: its files are on disk all the same.
    if (fd < 0)
        return errno == EACCES || errno == EPERM;
    const bool ok = ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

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
    (set_ ? set_->log_ : outputLogger()).error("%s%s", path_.toUtf8().constData(), why);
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

