#include "FileIo.h"
#include "FileIoInternal.h"
#include "HeldFolder.h"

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
#include <sys/xattr.h>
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

bool OutputFile::refusePicked(const char* why)
{
    refuse(why);
    if (set_)
        set_->failed_ = true;
    return false;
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
    // A name the command picked is looked at itself, never through a link.
    const QByteArray name = QFile::encodeName(path_);
    const int probe = ::open(name.constData(), O_PATH | O_CLOEXEC | (picked_ ? O_NOFOLLOW : 0));
    struct stat st;
    if (probe < 0 || fstat(probe, &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) {
        if (probe >= 0)
            ::close(probe);
        else if (isResourceError(errno))
            return fail(errno);
        return openReplacement();
    }
    // A name the command picked is a regular file or nothing: a FIFO there
    // would hold the run until someone reads it.
    if (picked_) {
        ::close(probe);
        return refusePicked(" is not a regular file, not written");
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
            fd_ = ::open(name.constData(), O_WRONLY | O_NOCTTY | O_CLOEXEC | (picked_ ? O_NOFOLLOW : 0));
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
        // Named more than once as outputs (--out-bin /dev/stdout --out-nv
        // /dev/stdout), it is no input for that.
        if (inputUse(st, std::max(1, timesNamedOnCommandLine(path_))) != InputUse::None) {
            refuse(" is one of the inputs");
            return false;
        }
        if (set_ && !set_->claimDirect(*this, st))
            return false;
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
    if (set_ && mode_ != Mode::Direct) {
        if (!claimed_)
            set_->noteClaim(*this);
        claimed_ = true;
        set_->opened(this);
    }
    return true;
}

bool OutputFile::openReplacement()
{
    const QByteArray path = QFile::encodeName(path_);
    const int slash = path.lastIndexOf('/');
    name_ = path.mid(slash + 1);
    if (name_.isEmpty() || name_ == "." || name_ == "..")
        return fail(EISDIR);
    const QByteArray folder = slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : path.left(slash);
    int err = 0;
    folder_ = set_ ? set_->folderFor(folder, &err) : holdFolder(folder, &err);
    if (!folder_)
        return fail(err);
    struct stat st;
    bool exists = fstatat(folderFd(), name_.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT)
        return fail(errno);
    if (exists && S_ISLNK(st.st_mode)) {
        // An entry never follows what is in the folder, nor does a name
        // the command picked; a named output follows a link chain to the
        // file it replaces.
        if (entryLog_) {
            entryLog_->error("%s is not a regular file", path_.toUtf8().constData());
            return false;
        }
        if (picked_)
            return refusePicked(" is a symbolic link, not written");
        if (!followLink(st))
            return false;
    }
    if (exists) {
        if (S_ISDIR(st.st_mode))
            return fail(EISDIR);
        if (!S_ISREG(st.st_mode)) {
            if (entryLog_)
                entryLog_->error("%s is not a regular file", path_.toUtf8().constData());
            else if (picked_)
                return refusePicked(" is not a regular file, not written");
            return false;
        }
        if (mustNotExist_)
            return fail(EEXIST);
        // A file the user may not write is kept: a read-only output says
        // "don't replace me" whether it is named or an entry.
        if (faccessat(folderFd(), name_.constData(), W_OK, 0) != 0)
            return fail(errno);
        replaces_ = true;
        old_ = st;
        // A name the command picked is refused over an input at once; one
        // the user named waits for the rename, when the inputs are read.
        if (picked_ && replacesInput()) {
            if (set_)
                set_->failed_ = true;
            return false;
        }
        // Its ACL, read through a descriptor of the very file looked at.
        const int file = openat(folderFd(), name_.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat now;
        const bool same = file >= 0 && fstat(file, &now) == 0 && identityOf(now) == identityOf(st);
        const bool read = same && readAccessAcl(file, oldAcl_);
        err = errno;
        if (file >= 0)
            ::close(file);
        if (!same)
            return fail(file < 0 ? err : ENOENT);
        if (!read)
            return fail(err);
    }
    if (set_ && !set_->claim(*this, exists ? &st : nullptr))
        return false;
    // Private from the first byte: no one who could not read the final
    // file ever opens the temporary one. O_EXCL with O_CREAT follows no
    // link, and the rename at the end replaces the name itself, whatever
    // appeared there meanwhile. The temporary file is registered before a
    // signal can end the command.
    int openError = 0;
    {
        temporaries::SignalHold hold;
        for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
            tempName_ = temporaryName(name_);
            fd_ = openat(folderFd(), tempName_.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         S_IRUSR | S_IWUSR);
            openError = errno;
            if (fd_ < 0 && openError != EEXIST && !(isOutOfDescriptors(openError) && set_ && set_->parkOldest()))
                break;
        }
        // Inside a folder the set made, the folder goes with all in it
        // (and may let its descriptor go meanwhile).
        if (fd_ >= 0 && !folder_->staged())
            tempSlot_ = temporaries::add(tempName_, folderFd());
    }
    if (fd_ < 0) {
        error_ = openError;
        tempName_.clear();
        return false;
    }
    struct stat made;
    if (fstat(fd_, &made) != 0) {
        error_ = errno;
        discard();
        return false;
    }
    tempDevice_ = quint64(made.st_dev);
    tempInode_ = quint64(made.st_ino);
    return attachDescriptor();
}

bool OutputFile::followLink(struct stat& st)
{
    const int target = openat(folderFd(), name_.constData(), O_PATH | O_CLOEXEC);
    if (target < 0) {
        if (errno != ENOENT)
            return fail(errno);
        // As cp: a link that leads nowhere makes no file where it points.
        (set_ ? set_->log_ : outputLogger())
            .error("not writing through dangling symlink %s", path_.toUtf8().constData());
        return fail(ENOENT);
    }
    // Where the kernel found it: its folder, held, and its name there, kept
    // only when that name still holds the file reached.
    char real[PATH_MAX];
    const ssize_t n = readlink(("/proc/self/fd/" + QByteArray::number(target)).constData(), real, sizeof real);
    int err = errno;
    const bool found = fstat(target, &st) == 0;
    if (found)
        err = errno;
    ::close(target);
    if (!found)
        return fail(err);
    if (S_ISDIR(st.st_mode))
        return fail(EISDIR);
    if (n <= 0 || n >= ssize_t(sizeof real) || real[0] != '/')
        return fail(n < 0 ? err : ENAMETOOLONG);
    const QByteArray reached(real, int(n));
    const int slash = reached.lastIndexOf('/');
    int heldError = 0;
    HeldFolderPtr folder = holdFolder(slash == 0 ? QByteArray("/") : reached.left(slash), &heldError);
    if (!folder)
        return fail(heldError);
    struct stat there;
    const QByteArray name = reached.mid(slash + 1);
    if (fstatat(folder->fd(), name.constData(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
        identityOf(there) != identityOf(st))
        return fail(ENOENT);
    folder_ = set_ ? set_->sameFolder(folder) : folder;
    name_ = name;
    return true;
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
    if (mode_ == Mode::Direct || !folder_ ||
        fstatat(folderFd(), name_.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return false;
    // The user's own name for the output does not make it an input.
    const InputUse use = inputUse(st, !picked_ && isNamedOnCommandLine(path_) ? 1 : 0);
    if (use == InputUse::None || (!picked_ && use == InputUse::Opened))
        return false;
    refuse(" is one of the inputs");
    return true;
}

int OutputFile::folderFd() const
{
    if (set_)
        set_->mayHold(folder_);
    int fd = folder_->fd();
    while (fd < 0 && isOutOfDescriptors(errno) && set_ && set_->parkOldest())
        fd = folder_->fd();
    return fd;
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
        fd_ = openat(folderFd(), tempName_.constData(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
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
    ownerOnly_ = true;
    return fd_ >= 0 || parked_;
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
        unlinkat(folderFd(), tempName_.constData(), 0);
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
    // Its mode, owner and ACL only now that its bytes are all there.
    if (!failed_ && mode_ != Mode::Direct && !giveFinalMode())
        fail(errno);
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
    int err = placeTemporary();
    // A mount point (a file bound over the output's name) can't be
    // replaced: it is written in place.
    if (err == EBUSY)
        err = writeInPlace();
    if (err != 0) {
        fail(err);
        discard();
        return false;
    }
    temporaries::release(tempSlot_);
    tempSlot_ = -1;
    tempName_.clear();
    if (set_) {
        set_->note(folder_);
        return true;
    }
    if (!folder_->sync())
        return fail(errno);
    return true;
}

int OutputFile::placeTemporary()
{
    const int dir = folderFd();
    if (!mustNotExist_)
        return renameat(dir, tempName_.constData(), dir, name_.constData()) == 0 ? 0 : errno;
    if (renameat2(dir, tempName_.constData(), dir, name_.constData(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // A file system that can't promise it: a second name fails where one
    // is there, and then the temporary one goes.
    if (linkat(dir, tempName_.constData(), dir, name_.constData(), 0) != 0)
        return errno;
    unlinkat(dir, tempName_.constData(), 0);
    return 0;
}

int OutputFile::writeInPlace()
{
    const int dir = folderFd();
    const int from = openat(dir, tempName_.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (from < 0)
        return errno;
    const int to = openat(dir, name_.constData(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    struct stat st;
    int err = to < 0 ? errno : fstat(to, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EBUSY;
    off_t size = 0;
    std::vector<char> buffer(static_cast<size_t>(kWriteBuffer));
    while (err == 0) {
        const ssize_t n = ::read(from, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            err = n < 0 ? errno : 0;
            break;
        }
        for (ssize_t done = 0; done < n && err == 0;) {
            const ssize_t written = ::write(to, buffer.data() + done, size_t(n - done));
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                err = written < 0 ? errno : EIO;
            else
                done += written;
        }
        size += n;
    }
    if (err == 0 && (ftruncate(to, size) != 0 || fdatasync(to) != 0))
        err = errno;
    if (to >= 0 && ::close(to) != 0 && err == 0)
        err = errno;
    ::close(from);
    if (err == 0)
        unlinkat(dir, tempName_.constData(), 0);
    return err;
}

bool OutputFile::giveFinalMode()
{
    // No ACL of the folder's default on a key, nor of the file replaced.
    if (ownerOnly_)
        return (fremovexattr(fd_, "system.posix_acl_access") == 0 || errno == ENODATA || errno == ENOTSUP) &&
               fchmod(fd_, S_IRUSR | S_IWUSR) == 0;
    if (!replaces_)
        return giveCreationMode(fd_, *folder_, 0666);
    // The replaced file's, and only its: no ACL of the folder's default that
    // the temporary was made with.
    if (oldAcl_.isEmpty() && fremovexattr(fd_, "system.posix_acl_access") != 0 && errno != ENODATA &&
        errno != ENOTSUP)
        return false;
    mode_t mode = old_.st_mode & 07777;
    if (!keepOwner(old_, mode) || fchmod(fd_, mode) != 0)
        return false;
    return oldAcl_.isEmpty() ||
           fsetxattr(fd_, "system.posix_acl_access", oldAcl_.constData(), size_t(oldAcl_.size()), 0) == 0;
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

