#pragma once

// The folders outputs are written into, each held by a descriptor from the
// moment it was checked: every later step (create, open, rename, remove)
// runs relative to that descriptor, so that a folder renamed or replaced by
// someone else meanwhile never redirects a write. Not for commands.

#include "FileIoInternal.h"

#include <QByteArray>
#include <QList>

#include <functional>
#include <memory>

#include <sys/types.h>

namespace fileio_detail {

class HeldFolder
{
public:
    // Takes `fd` (a folder opened with O_DIRECTORY, for reading where the
    // user may read it, else O_PATH); `shown` is the name it was reached by.
    // One with a `parent` (a folder made inside one the set made, where no
    // one else can reach) may let its descriptor go and is opened again as
    // `name` of that parent when needed, as long as it is the same folder.
    HeldFolder(int fd, const QByteArray& shown, bool staged, std::shared_ptr<HeldFolder> parent = nullptr,
               const QByteArray& name = QByteArray());
    ~HeldFolder();
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;

    // -1 (errno set) when a folder that let its descriptor go can't be
    // opened again.
    int fd() const
    {
        if (fd_ < 0)
            reopen();
        return fd_;
    }
    // Lets the descriptor go, where it can be had again; true when it did.
    bool release();
    const QByteArray& shown() const { return shown_; }
    FileIdentity identity() const { return identity_; }
    // Inside a folder the set makes, not yet in place.
    bool staged() const { return staged_; }
    // The kernel's absolute name of the folder now (for the run lock and
    // messages), or the name it was reached by when the kernel tells none.
    QByteArray path() const;
    // fsync; a folder that could only be held without reading (a drop
    // folder) can't be flushed from here and is no failure.
    bool sync() const;
    // The folder's default ACL (the system.posix_acl_access form), empty
    // when it has none: what a file made in it would have been given.
    const QByteArray& defaultAcl() const;

private:
    bool reopen() const;

    mutable int fd_;
    std::shared_ptr<HeldFolder> parent_;
    QByteArray name_;
    QByteArray shown_;
    FileIdentity identity_;
    bool staged_;
    mutable bool aclRead_ = false;
    mutable QByteArray defaultAcl_;
};

using HeldFolderPtr = std::shared_ptr<HeldFolder>;

// A folder a set makes and holds, found by the walk below where the kernel
// finds no such name yet: (the folder it is in, the step's name) -> it.
using MadeLookup = std::function<HeldFolderPtr(const HeldFolder&, const QByteArray&)>;

// Where a walk of a folder's name ends: the deepest folder that is there,
// held, and the steps below it that are missing (a ".." after a missing
// step takes it off again, as `mkdir -p` would make it and step back), or
// the kernel's cause for a step it can't go (a dangling link: ENOENT; a
// loop, a name too long, no permission, a file on the way: ENOTDIR).
struct FolderWalk {
    HeldFolderPtr at;
    QList<QByteArray> missing;
    int error = 0;
};

FolderWalk walkFolder(const QByteArray& path, const MadeLookup& made = MadeLookup());

// The folder `path` names, held, or null with `*err` (ENOENT for a
// missing one).
HeldFolderPtr holdFolder(const QByteArray& path, int* err, const MadeLookup& made = MadeLookup());

// Opens `name` of `parent` that the process itself just made with
// mkdirat(`mode`), as a folder held without following a link, and only
// when it is that very folder: the effective user's, empty and of the mode
// mkdirat gave it (madeFolderMode). An owner alone proves nothing: another
// folder of the same owner may have been swapped in under the name. Null
// with errno when it could not be opened (a resource failure), or with
// `*changed` set when what the name holds is not the folder made: never
// written into, given a mode or removed then.
// `reopenable`: it may let its descriptor go (see HeldFolder).
HeldFolderPtr holdMadeFolder(const HeldFolderPtr& parent, const QByteArray& name, mode_t mode, bool staged,
                             bool reopenable, bool* changed);

// What mkdirat(`parent`, name, `mode`) gives the folder it makes, as
// `mkdir -p` gets it: `mode` less the umask, or the permissions the
// parent's default ACL leaves of `mode` (no umask then), and the
// set-group-ID bit where the parent has it (the kernel sets it on every
// folder made there, whoever makes it).
mode_t madeFolderMode(const HeldFolder& parent, mode_t mode);

// The process's file-creation mask.
mode_t creationMask();

// The mode (and for a folder with a default ACL, the access ACL) a file
// made with `mode` in `folder` gets from the system, given to `fd`, which
// was made 0600 meanwhile. (A folder is never given one: each is made
// with its final mode, see OutputFileSet::makePath, as a mode set after
// the making drops the set-group-ID bit for a user outside the group.)
bool giveCreationMode(int fd, const HeldFolder& folder, mode_t mode);

// The access ACL of the file `fd` (an O_PATH descriptor will do), empty
// when it has none; false with errno when it can't be read.
bool readAccessAcl(int fd, QByteArray& acl);

} // namespace fileio_detail
