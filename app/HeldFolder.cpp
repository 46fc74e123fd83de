#include "HeldFolder.h"

#include <QFile>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <vector>

namespace fileio_detail {

namespace {

const char kAccessAcl[] = "system.posix_acl_access";
const char kDefaultAcl[] = "system.posix_acl_default";

QByteArray procName(int fd)
{
    return "/proc/self/fd/" + QByteArray::number(fd);
}

// An extended attribute of the file `fd` is open on; an O_PATH descriptor
// takes none itself, so it is read through the process's own name of it.
bool readAttribute(int fd, const char* name, QByteArray& value)
{
    value.clear();
    for (int attempt = 0; attempt < 4; ++attempt) {
        char buffer[4096];
        ssize_t n = fgetxattr(fd, name, buffer, sizeof buffer);
        if (n < 0 && errno == EBADF)
            n = getxattr(procName(fd).constData(), name, buffer, sizeof buffer);
        if (n >= 0) {
            value = QByteArray(buffer, int(n));
            return true;
        }
        if (errno == ENODATA || errno == ENOTSUP)
            return true;
        if (errno != ERANGE)
            return false;
        // Larger than a page: sized first.
        n = getxattr(procName(fd).constData(), name, nullptr, 0);
        if (n < 0)
            return false;
        value.resize(int(n));
        n = getxattr(procName(fd).constData(), name, value.data(), size_t(value.size()));
        if (n >= 0) {
            value.resize(int(n));
            return true;
        }
        if (errno != ERANGE)
            return false;
    }
    errno = ERANGE;
    return false;
}

// Entries of an ACL in its attribute form: a 4-byte version, then 8 bytes
// each (tag, permissions, id).
constexpr int kAclHeader = 4;
constexpr int kAclEntry = 8;
constexpr quint16 kUserObj = 0x01, kGroupObj = 0x04, kMask = 0x10, kOther = 0x20;

quint16 entryField(const QByteArray& acl, int at)
{
    return quint16(uchar(acl[at]) | uchar(acl[at + 1]) << 8);
}

} // namespace

HeldFolder::HeldFolder(int fd, const QByteArray& shown, bool staged, std::shared_ptr<HeldFolder> parent,
                       const QByteArray& name)
    : fd_(fd), parent_(std::move(parent)), name_(name), shown_(shown), staged_(staged)
{
    struct stat st;
    if (fstat(fd, &st) == 0)
        identity_ = identityOf(st);
}

HeldFolder::~HeldFolder()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool HeldFolder::release()
{
    if (!parent_ || fd_ < 0)
        return false;
    ::close(fd_);
    fd_ = -1;
    return true;
}

bool HeldFolder::reopen() const
{
    if (!parent_) {
        errno = EBADF;
        return false;
    }
    const int parentFd = parent_->fd();
    if (parentFd < 0)
        return false;
    const int fd = openat(parentFd, name_.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || identityOf(st) != identity_)) {
        ::close(fd);
        errno = ENOENT;
        return false;
    }
    fd_ = fd;
    return fd >= 0;
}

QByteArray HeldFolder::path() const
{
    char buffer[PATH_MAX];
    const ssize_t n = readlink(procName(fd_).constData(), buffer, sizeof buffer);
    if (n <= 0 || n >= ssize_t(sizeof buffer) || buffer[0] != '/')
        return shown_;
    return QByteArray(buffer, int(n));
}

bool HeldFolder::sync() const
{
    if (::fsync(fd_) == 0)
        return true;
    // Held without reading: it could not be opened to be flushed.
    return errno == EBADF;
}

const QByteArray& HeldFolder::defaultAcl() const
{
    if (!aclRead_) {
        aclRead_ = true;
        if (!readAttribute(fd_, kDefaultAcl, defaultAcl_))
            defaultAcl_.clear();
    }
    return defaultAcl_;
}

FolderWalk walkFolder(const QByteArray& path, const MadeLookup& made)
{
    FolderWalk walk;
    if (path.isEmpty()) {
        walk.error = ENOENT;
        return walk;
    }
    // A folder that is there, found by the kernel in one lookup (the same
    // steps as below), costs one descriptor; with folders made by the set,
    // whose names are not there yet, the walk goes step by step.
    if (!made) {
        int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 && errno == EACCES)
            fd = ::open(path.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            walk.at = std::make_shared<HeldFolder>(fd, path, false);
            return walk;
        }
        if (errno != ENOENT && errno != ENAMETOOLONG && errno != ENOTDIR && errno != EACCES) {
            walk.error = errno;
            return walk;
        }
    }
    const bool absolute = path.startsWith('/');
    const int start = ::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (start < 0) {
        walk.error = errno;
        return walk;
    }
    HeldFolderPtr at = std::make_shared<HeldFolder>(start, absolute ? "/" : ".", false);
    // The folders walked through: ".." out of a folder the set made goes
    // back to where the walk came from, which is its parent.
    std::vector<HeldFolderPtr> through;
    const QList<QByteArray> steps = path.split('/');
    int last = steps.size() - 1;
    while (last >= 0 && (steps[last].isEmpty() || steps[last] == "."))
        --last;
    QByteArray shown = absolute ? QByteArray("/") : QByteArray();
    for (int i = 0; i <= last; ++i) {
        const QByteArray& step = steps[i];
        if (step.isEmpty() || step == ".")
            continue;
        shown = shown.isEmpty() ? step : joined(shown, step);
        if (!walk.missing.isEmpty()) {
            if (step == "..")
                walk.missing.removeLast();
            else
                walk.missing.append(step);
            continue;
        }
        if (step == ".." && at->staged() && !through.empty() && through.back()) {
            at = through.back();
            through.pop_back();
            continue;
        }
        const int fd = openat(at->fd(), step.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            const bool staged = at->staged() && step != "..";
            if (step == "..") {
                if (!through.empty())
                    through.pop_back();
            } else {
                // Only a folder the set made needs its parent kept.
                through.push_back(staged ? at : nullptr);
            }
            at = std::make_shared<HeldFolder>(fd, shown, staged);
            continue;
        }
        int err = errno;
        struct stat st;
        if (err == ENOENT) {
            // A link that leads nowhere is no folder to make.
            if (fstatat(at->fd(), step.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                walk.error = ENOENT;
                return walk;
            }
            if (made) {
                if (HeldFolderPtr folder = made(*at, step)) {
                    through.push_back(at);
                    at = folder;
                    continue;
                }
            }
            walk.missing.append(step);
            continue;
        }
        walk.error = err;
        return walk;
    }
    // Held for reading where the user may read it, so that it can be
    // flushed; a drop folder is held without.
    {
        const int fd = openat(at->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0)
            at = std::make_shared<HeldFolder>(fd, at->shown(), at->staged());
    }
    walk.at = at;
    return walk;
}

HeldFolderPtr holdFolder(const QByteArray& path, int* err, const MadeLookup& made)
{
    FolderWalk walk = walkFolder(path, made);
    if (walk.error || !walk.missing.isEmpty()) {
        *err = walk.error ? walk.error : ENOENT;
        return nullptr;
    }
    return walk.at;
}

namespace {

// File systems that keep no mode of their own (FAT, exFAT, NTFS, SMB, and
// FUSE, where the usual exFAT and NTFS drivers run): a folder made there
// may show the mount's mode, whatever mkdirat asked, so only its owner and
// emptiness can tell it.
bool keepsModes(int fd)
{
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0)
        return true;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x4d44UL:      // msdos, vfat
    case 0x2011bab0UL:  // exfat
    case 0x5346544eUL:  // ntfs
    case 0x7366746eUL:  // ntfs3
    case 0xff534d42UL:  // cifs
    case 0xfe534d42UL:  // smb2
    case 0x517bUL:      // smb
    case 0x65735546UL:  // fuse
        return false;
    default:
        return true;
    }
}

// True when the folder `fd` holds no name but "." and "..". Its offset is
// put back, as a listing through it starts from the beginning.
bool isEmptyFolder(int fd)
{
    alignas(8) char buffer[1024];
    bool empty = true;
    for (;;) {
        const long n = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
        if (n < 0) {
            empty = false;
            break;
        }
        if (n == 0)
            break;
        for (long at = 0; at < n && empty;) {
            // struct linux_dirent64: inode, offset, record length, type, name.
            unsigned short length;
            memcpy(&length, buffer + at + 16, sizeof length);
            const char* name = buffer + at + 19;
            empty = strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
            at += length;
        }
        if (!empty)
            break;
    }
    lseek(fd, 0, SEEK_SET);
    return empty;
}

} // namespace

mode_t madeFolderMode(const HeldFolder& parent, mode_t mode)
{
    struct stat st;
    const mode_t inherited = fstat(parent.fd(), &st) == 0 ? st.st_mode & S_ISGID : 0;
    const QByteArray& acl = parent.defaultAcl();
    if (acl.size() < kAclHeader || (acl.size() - kAclHeader) % kAclEntry != 0)
        return (mode & 0777 & ~creationMask()) | inherited;
    // The owner, group class (the mask where there is one) and other
    // entries of the default ACL, each masked by the mode.
    bool hasMask = false;
    for (int at = kAclHeader; at < acl.size(); at += kAclEntry)
        hasMask = hasMask || entryField(acl, at) == kMask;
    mode_t bits = 0;
    for (int at = kAclHeader; at < acl.size(); at += kAclEntry) {
        const quint16 tag = entryField(acl, at);
        const mode_t perm = entryField(acl, at + 2) & 7;
        if (tag == kUserObj)
            bits |= perm << 6;
        else if (tag == kOther)
            bits |= perm;
        else if (tag == kMask || (tag == kGroupObj && !hasMask))
            bits |= perm << 3;
    }
    return (bits & mode & 0777) | inherited;
}

HeldFolderPtr holdMadeFolder(const HeldFolderPtr& parent, const QByteArray& name, mode_t mode, bool staged,
                             bool reopenable, bool* changed)
{
    *changed = false;
    const mode_t expected = madeFolderMode(*parent, mode);
    const int fd = openat(parent->fd(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Gone, a link, a file: not what was made. A folder the process
        // made that it may not read is its own mode's doing.
        const int err = errno;
        *changed = err == ENOENT || err == ELOOP || err == ENOTDIR || (err == EACCES && (expected & S_IRUSR));
        errno = err;
        return nullptr;
    }
    struct stat st;
    const bool made = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
                      ((st.st_mode & 07777) == expected || !keepsModes(fd)) && isEmptyFolder(fd);
    if (!made) {
        ::close(fd);
        *changed = true;
        errno = EEXIST;
        return nullptr;
    }
    const QByteArray shown = parent->shown() == "." ? name : joined(parent->shown(), name);
    return std::make_shared<HeldFolder>(fd, shown, staged, reopenable ? parent : nullptr, name);
}

mode_t creationMask()
{
    // Read without changing it: umask(2) can only set it, and another
    // thread may be making a file meanwhile.
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (QByteArray line = status.readLine(); !line.isEmpty(); line = status.readLine()) {
            if (line.startsWith("Umask:")) {
                bool ok = false;
                const uint mask = line.mid(6).trimmed().toUInt(&ok, 8);
                if (ok)
                    return mode_t(mask & 0777);
            }
        }
    }
    const mode_t mask = umask(022);
    umask(mask);
    return mask;
}

bool giveCreationMode(int fd, const HeldFolder& folder, mode_t mode)
{
    QByteArray acl = folder.defaultAcl();
    if (acl.size() < kAclHeader || (acl.size() - kAclHeader) % kAclEntry != 0)
        return fchmod(fd, mode & ~creationMask()) == 0;
    // As the system makes a file in such a folder: its default ACL, the
    // owner, group class and other permissions masked by the mode, and no
    // umask.
    bool hasMask = false;
    for (int at = kAclHeader; at < acl.size(); at += kAclEntry)
        hasMask = hasMask || entryField(acl, at) == kMask;
    for (int at = kAclHeader; at < acl.size(); at += kAclEntry) {
        const quint16 tag = entryField(acl, at);
        int shift = -1;
        if (tag == kUserObj)
            shift = 6;
        else if (tag == kOther)
            shift = 0;
        else if (tag == kMask || (tag == kGroupObj && !hasMask))
            shift = 3;
        if (shift >= 0) {
            const quint16 perm = entryField(acl, at + 2) & quint16((mode >> shift) & 7);
            acl[at + 2] = char(perm & 0xFF);
            acl[at + 3] = char(perm >> 8);
        }
    }
    return fsetxattr(fd, kAccessAcl, acl.constData(), size_t(acl.size()), 0) == 0;
}

bool readAccessAcl(int fd, QByteArray& acl)
{
    return readAttribute(fd, kAccessAcl, acl);
}

} // namespace fileio_detail
