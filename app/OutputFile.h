#pragma once

#include "InputFiles.h"
#include "Logger.h"

#include <QByteArray>
#include <QHash>
#include <QIODevice>
#include <QSet>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

class OutputFileSet;
namespace fileio_detail {
class HeldFolder;
}

// Names an output that is an entry the command writes into a folder (one
// file per section, package entry or file-system entry).
struct FolderEntry
{
    const Logger& log;
};

class DescriptorDevice;

// An output written piece by piece, committed only when every write worked.
//
// A new or regular file is written to a temporary file in its folder, whose
// data is flushed to disk (fdatasync) before the rename puts it in place,
// and the folder is flushed (fsync) after: a failure leaves neither a
// truncated file nor a damaged input of the same name, and success means
// the output is on disk. A folder that can't be opened to be flushed (a
// write-only drop folder) is no failure: the file itself is on disk. A
// symbolic link to a regular file has its target replaced, the link
// followed by the kernel's own lookup (so fs.protected_symlinks applies);
// a link that leads nowhere is refused ("not writing through dangling
// symlink %s"), as cp refuses it. An existing regular file that the user
// may not write is refused, never replaced; one that is replaced gives the
// new file its mode and access ACL, and its owner and group where the
// process may (as root): where it may not, the set-user-ID and
// set-group-ID bits go, as chown(2) takes them, so that no user's file
// turns into a set-ID file of another. A name that can't be replaced (a
// mount point) gets the complete bytes written into the file in place.
//
// The folder may belong to someone else, or be readable by others: the
// temporary file is made 0600 and gets its mode, owner and ACL only once
// written, and every step (create, reopen, rename, remove) runs relative
// to a descriptor of its folder held since the folder was checked, so that
// a folder renamed or replaced meanwhile never redirects a write.
//
// What the name holds is decided on a descriptor opened without access
// (O_PATH), not on the name, so that nothing can swap the name in between:
// an output that is not a regular file (a device, a FIFO, a socket) is
// reopened through that descriptor and written into directly, never
// replaced, and a regular file is never written in place. One of the
// process's own descriptors (/dev/stdout, /proc/self/fd/N) is written into
// at its offset, unless it leads to a regular file: that one is written only
// at its end (a descriptor opened to append, or one at the end of what is
// there, as a redirected standard output after earlier lines), never over
// bytes already there ("%s would write over a file in place"), and never
// when it is one of the command's inputs ("%s is one of the inputs").
//
// A FolderEntry never follows what is already in the folder: an existing
// entry of that name that is not a regular file (a symbolic link, even a
// dangling one, a FIFO, a device) is refused with "%s is not a regular
// file", and the temporary file is made in the folder itself. A name the
// command picks (OutputFileSet::Kind::Picked) never follows a link either:
// "%s is a symbolic link, not written", nor is anything but a regular file
// there opened (a FIFO would hold the run): "%s is not a regular file, not
// written".
//
// Temporary names are ".", at most the first 32 bytes of the name, ".",
// and a random suffix: they fit the file system whenever the name does.
// Each is registered (Temporaries.h) until it is renamed or removed, so
// that a signal that ends the command removes it.
//
// The outputs of one OutputFileSet hold a few descriptors at most, whatever
// their number: the oldest open one is parked (its bytes handed to the
// system, its descriptor closed) when another one opens, or when the
// process has no descriptor left, and reopened when it is written to again.
class OutputFile
{
public:
    explicit OutputFile(const QString& path);
    OutputFile(const QString& path, FolderEntry entry);
    // Removes the temporary file of an output not put in place.
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool open();
    bool write(const QByteArray& data) { return write(data.constData(), data.size()); }
    bool write(const char* data, qint64 size);
    // False when any write, the flush, the close or the rename failed. An
    // output of an OutputFileSet only finishes writing here: the set puts
    // it in place with the others.
    bool commit() { return finishWriting() && (set_ || putInPlace()); }
    // The bytes reach the disk and the descriptor is closed; nothing is
    // put in place yet.
    bool finishWriting();
    // For writers that write through a stream; not for an entry that may
    // be parked meanwhile.
    QIODevice* device();
    // Owner-only permissions for a file made for this output (keys), and
    // the process's own owner whatever file it replaces; an output written
    // into directly keeps its own.
    bool setOwnerOnly();
    // Before open: the output must not exist. It is refused when a file is
    // under its name when it opens ("file exists"), and goes in place only
    // where none is then, whatever appeared meanwhile (renameat2 with
    // RENAME_NOREPLACE).
    void setMustNotExist() { mustNotExist_ = true; }
    const QString& path() const { return path_; }
    // The errno of the first failure of a system call (0 when none, or
    // when the output was refused for what it is).
    int error() const { return error_; }
    // Hands the written bytes to the system and closes the descriptor of a
    // temporary file still being written; the next write reopens it.
    // False when the bytes could not be written.
    bool park();

private:
    friend class OutputFileSet;
    enum class Mode { Save, Direct, Entry };
    OutputFile(const QString& path, const Logger* entryLog, OutputFileSet* set, bool picked);
    // The name goes in place (and its folder is flushed, or noted in the
    // set).
    bool putInPlace();
    bool opened() const { return opened_; }
    // Its temporary file still waits to be renamed into place.
    bool waitsForRename() const { return !tempName_.isEmpty(); }
    bool openDirect(int own);
    bool openReplacement();
    // The file a named output's link leads to, found by the kernel: its
    // folder held and its name there, `st` what it is.
    bool followLink(struct stat& st);
    // The mode, owner and ACL the file gets, on the written temporary.
    bool giveFinalMode();
    bool keepOwner(const struct stat& old, mode_t& mode);
    // The temporary file under the output's name; an errno when it can't
    // be.
    int placeTemporary();
    // The complete temporary's bytes into the file in place, for a name
    // that can't be replaced (a mount point).
    int writeInPlace();
    // The existing file under the target's name is one of the inputs that
    // this output may not replace: told as such.
    bool replacesInput() const;
    bool attachDescriptor();
    // Its folder's descriptor, when that folder let it go opened again
    // (parking others where the process has none left); -1 with errno.
    int folderFd() const;
    bool resume();
    bool fail(int err);
    void refuse(const char* why) const;
    // A picked name refused for what is there; the set fails.
    bool refusePicked(const char* why);
    void closeDescriptor();
    void discard();

    QString path_;
    const Logger* entryLog_ = nullptr;
    OutputFileSet* set_ = nullptr;
    size_t setIndex_ = 0;  // its place among the set's outputs
    Mode mode_ = Mode::Save;
    bool picked_ = false;  // its name picked by the command, not the user
    bool mustNotExist_ = false;
    bool ownerOnly_ = false;
    std::unique_ptr<DescriptorDevice> device_;  // over fd_
    int fd_ = -1;
    // The folder it goes into, held since it was checked, and its name
    // there (a followed link's target's).
    std::shared_ptr<fileio_detail::HeldFolder> folder_;
    QByteArray name_;
    bool replaces_ = false;   // a file was there when it opened
    struct stat old_ = {};    // that file
    QByteArray oldAcl_;       // and its access ACL
    QByteArray tempName_;  // until then, the temporary file's name in folder_
    int tempSlot_ = -1;    // its slot among the registered temporaries
    quint64 tempDevice_ = 0, tempInode_ = 0;  // the temporary file, for a reopen
    bool parked_ = false;  // its descriptor closed while still being written
    bool opened_ = false;  // open succeeded
    bool claimed_ = false; // its place noted in the set
    bool written_ = false; // finishWriting succeeded
    bool failed_ = false;
    int error_ = 0;
};

// True when an OutputFile for `path` would replace an existing regular file
// (a path naming one of the process's own descriptors is written into).
bool outputReplacesFile(const QString& path);

// Writes a whole output through OutputFile. On failure logs "failed to open
// %s for write" or "failed to write %s".
bool writeWholeFile(const Logger& log, const QString& path, const QByteArray& data);
// The same for an entry written into a folder (see FolderEntry); both
// with errorCause appended.
bool writeEntryFile(const Logger& log, const QString& path, const QByteArray& data);

// Path of `name` inside `dir`, or an empty text when the name could leave
// the folder: empty, "." or "..", absolute, holding '/', '\\' or ':'.
bool isSafeEntryName(const QString& name);
QString safeChildPath(const QString& dir, const QString& name);

// The outputs of one command that writes several files (a folder's
// entries, numbered pieces, a project and its modules), put in place as one:
// every output is written to its temporary file first, and commit() puts
// them in place only when all of them are complete, renaming them with the
// signals that end a command held, so that what the names hold is the old
// set or the new one. A signal before that removes every temporary file and
// folder (Temporaries.h); a failure before that, or a set that is never
// committed, removes them too and puts nothing in place.
//
// A folder the set makes (makePath) is made under a temporary name beside
// it (0700 until it is whole), registered as a temporary with everything
// in it, and held by its descriptor: the outputs below it go into that
// very folder, whatever is done to the name beside it meanwhile, and
// commit() renames it into place whole, after its contents were flushed.
// Until then no such folder is there.
//
// An output that is written into rather than replaced (a device, a FIFO, a
// socket, standard output: see OutputFile) can't wait for the others: it
// gets its bytes as they are written, and keeps them whatever becomes of
// the set. The set still goes in place only when that output was written
// whole too.
//
// Two outputs of a set that are one file (one name once the kernel has
// resolved it, or one device and inode) are refused with "<path> is the
// same file as <other>", and the set fails: neither would win. Outputs
// written into (standard output through a pipe, twice) are not compared.
//
// The renames into a folder that is there run under the run lock of that
// folder (RunLock.h: a lock file of the user's own, never the folder), so
// that two runs into the same outputs never mix: the second one waits for
// the first, after "waiting for another run writing into <folder>". A
// folder the set makes takes none: it goes in place only where no name is,
// and a run that finds one there fails.
//
// What cannot hold: a SIGKILL, a power loss or a failing rename between the
// first rename and the last leaves the outputs renamed so far beside the
// old ones.
class OutputFileSet
{
public:
    // An entry never follows what is in its folder (FolderEntry); a named
    // output is one the command line names, as OutputFile(path); a picked
    // one follows links as a named one does, but its name is the command's
    // (a numbered piece, a listing beside a named output, a fixed name), so
    // that it never replaces one of the inputs (see noteNamedFiles).
    enum class Kind { Entry, Named, Picked };

    explicit OutputFileSet(const Logger& log);
    // Removes the temporary files and folders of a set not committed.
    ~OutputFileSet();
    OutputFileSet(const OutputFileSet&) = delete;
    OutputFileSet& operator=(const OutputFileSet&) = delete;

    // Makes `dir` with its missing parents, as `mkdir -p` does (the name
    // resolved by the kernel, see resolvedPath), each with the mode, ACL
    // and set-group-ID bit mkdir gives it, never set afterwards: the
    // outermost missing folder is made inside a private folder (0700) of a
    // temporary name beside it (see above), and leaves it at the commit.
    // A folder is held only when its first open shows it is the one made
    // (see holdMadeFolder); anything else under its name is refused, "<dir>
    // changed while it was made, nothing written", and the set fails.
    // False when it could not be made or is no folder; pathError() then
    // tells why (0 when it was told).
    bool makePath(const QString& dir);
    // The errno of the last makePath or scratchFolder that failed (EEXIST
    // for a name that is no folder, ENOTDIR below one), or 0 (after the
    // "changed while it was made" line): its errorCause goes into the
    // caller's message.
    int pathError() const { return pathError_; }
    // Folders visited to let their descriptors go, all told: work in
    // proportion to the folders used, whatever their number (for tests).
    quint64 folderReleases() const { return folderReleases_; }
    // A new output of the set for the caller to open and write; the set
    // keeps it until it is destroyed. An output that did not open or write
    // fails the set unless it is left out.
    OutputFile& output(const QString& path, Kind kind = Kind::Entry);
    // Declares `path` a file the command makes beside the named output
    // `named` (its numbered pieces, a listing beside it, a project's
    // modules), before either is opened. False, after "<path> would be made
    // beside <named>, which is not a regular file", when `named` is written
    // into rather than replaced (a device, a FIFO, a socket, one of the
    // process's own descriptors such as /dev/stdout): the set fails.
    bool beside(const QString& named, const QString& path);
    // Leaves out the output added before under the very name `path`, if
    // any, so that the next one of that name takes its place: for a command
    // that writes one name twice on purpose (bscinfo's ap.cmm of the later
    // register section, bsdump's regions of one base). Two outputs that are
    // one file are refused otherwise.
    void writeAgain(const QString& path);
    // Takes the lock of `folder` now and holds it until the set is
    // committed or given up, for a command whose checks look at what the
    // folder holds (a later piece of an earlier run).
    // A folder the set makes is locked as made (its lock goes with it).
    void lock(const QString& folder);
    // True when `folder` is the folder of that device and inode, held from
    // now on for the set's outputs there: a command that writes into one
    // folder over several sets (bsdump) checks each against the first, so
    // that a name swapped meanwhile never takes an output elsewhere.
    bool holdsFolder(const QString& folder, quint64 device, quint64 inode);
    // The device and inode of the folder the set holds for `folder` (held
    // from now on), never of what the name leads to later.
    bool folderIdentity(const QString& folder, quint64* device, quint64* inode);
    // True when that folder is one the set makes (not in place yet).
    bool makesFolder(const QString& folder);
    // A new descriptor (for reading, the caller's to close) of that folder,
    // or -1 with errno: a command that lists or renames files of its own in
    // it goes through the folder held.
    int openFolder(const QString& folder);
    // The locks the set holds become the caller's (RunLockHold), for a run
    // that holds a folder across several sets.
    std::vector<int> handOverLocks();
    // Leaves an output out of the set (a refused entry the command goes on
    // without, a debugging aid that can't be written): its temporary file
    // goes, and the set goes in place without it.
    void leaveOut(OutputFile& out);
    // An output written whole and finished at once. False after "failed to
    // open %s for write" or "failed to write %s" (each with errorCause);
    // nothing more can be added then.
    bool add(const QString& path, const QByteArray& data, Kind kind = Kind::Entry);
    // A folder of the set's own in the system's temporary folder, for a
    // tool that makes outputs of the set by itself (a compiler): registered
    // as a temporary, and removed with everything in it when the set is
    // committed or given up; made 0700 and held only when it is the very
    // folder made (as makePath). Empty when it could not be made
    // (pathError() tells why).
    QString scratchFolder();
    // `name` in the last scratch folder, read through the folder held, not
    // its name (a link there is not followed): -1 with errno when it can't
    // be opened.
    int openInScratch(const QByteArray& name) const;
    // The last scratch folder's descriptor, held by the set (not to be
    // closed), or -1: a tool started there takes its working folder from it.
    int scratchDescriptor() const;
    // False when the last scratch folder's name no longer leads to the
    // folder made (someone moved it, or put another in its place).
    bool scratchInPlace() const;
    // Finishes every output, then puts the set in place and flushes each
    // folder once. False after "failed to write %s" (with errorCause) for
    // the first that failed, after "<path> is one of the inputs" for an
    // output that would replace one, or when an output was not opened (its
    // caller told why) or an add failed: then nothing of the set is put in
    // place.
    bool commit();

private:
    friend class OutputFile;
    using Held = std::shared_ptr<fileio_detail::HeldFolder>;
    // A folder made (of the name it goes in place as) inside a private
    // folder of the set's, made beside it, which it leaves at the commit.
    struct MadeFolder {
        Held parent;        // the folder it goes into
        QByteArray name;    // its name there, and in the private folder
        QByteArray staged;  // the private folder's temporary name there
        Held staging;       // the private folder, 0700
        Held held;          // the folder itself
        QString shown;      // the folder named to makePath, for messages
        int slot;           // among the registered temporaries
    };
    struct ScratchFolder {
        Held parent;      // the system's temporary folder
        QByteArray name;  // its name there
        Held held;        // the folder itself, held from its creation
        int slot;
    };
    // The folder outputs named in `folder` go into, held once for the set
    // (below a folder the set made, that one); null with *err.
    Held folderFor(const QByteArray& folder, int* err);
    // The set's own holder of the folder `held` holds.
    Held sameFolder(const Held& held);
    void note(const Held& folder);
    // False, after telling it, when `out` lands where another output of
    // the set does (`st`: what is there now, if anything).
    bool claim(const OutputFile& out, const struct stat* st);
    // Notes where an output that opened lands, for claim.
    void noteClaim(const OutputFile& out);
    // The same for an output written into a regular file (standard output
    // redirected to it, named twice).
    bool claimDirect(const OutputFile& out, const struct stat& st);
    // The locks of the folders the renames go into, in one order for every
    // run, so that two runs never wait for each other in turn.
    void lockFolders(std::vector<Held> folders);
    void unlockFolders();
    // fsync of the noted folders, innermost first: those inside the
    // folders made only (before those are renamed), or all. False after
    // "failed to write %s" with the first that failed.
    bool flush(bool stagedOnly);
    bool fail(const QString& path, int err);
    // After a folder made under `shown` was found not to be the one made.
    void refuseChanged(const QByteArray& shown);
    // Leaves the private folder that `folder` (made by the set) lies in
    // where it is, with all in it: what took the place of a folder made
    // inside it is not the set's to remove.
    void keepMadeAround(const Held& folder);
    void discard();
    void removeFolders();
    // The outputs whose descriptors are open, oldest first: at most 16 of
    // them, and at most a quarter of what the process may open.
    void opened(OutputFile* out);
    void closed(OutputFile* out);
    // Parks the oldest open output; false when none is open. The folders
    // made inside a folder the set made let their descriptors go too.
    bool parkOldest();
    // True when one let its descriptor go.
    bool releaseFolders();
    // Notes that `folder` and the made folders above it may hold a
    // descriptor now (they take one again when used): releaseFolders
    // visits only those.
    void mayHold(const Held& folder);
    std::function<std::shared_ptr<fileio_detail::HeldFolder>(const fileio_detail::HeldFolder&, const QByteArray&)>
    madeLookup();

    const Logger log_;
    std::vector<MadeFolder> made_;
    std::vector<ScratchFolder> scratch_;
    // By hash, so that each output costs the same whatever their number:
    // the folders held (by the name outputs give, and by identity), the
    // folders made (by the folder they are in and their name), where the
    // outputs land (folder and name, the file there), the outputs by path.
    QHash<QByteArray, Held> folders_;
    QHash<QByteArray, Held> heldById_;
    QHash<QByteArray, Held> madeAt_;
    QHash<QByteArray, const OutputFile*> places_;
    QHash<QByteArray, const OutputFile*> files_;
    QHash<QString, std::vector<OutputFile*>> byPath_;
    // The folders that may let their descriptor go, each with the one it
    // is in; those of them that may hold one now, each once.
    std::unordered_map<const fileio_detail::HeldFolder*, Held> parentOf_;
    std::vector<Held> holding_;
    std::unordered_set<const fileio_detail::HeldFolder*> marked_;
    quint64 folderReleases_ = 0;
    std::vector<Held> noted_;  // in the order first noted
    QSet<QByteArray> notedIds_;
    std::vector<OutputFile*> open_;
    std::vector<int> locks_;  // the run locks it holds (RunLock.h)
    size_t openAllowed_;
    bool failed_ = false;  // an add failed, or an output was refused
    int pathError_ = 0;    // why the last makePath failed
    bool done_ = false;    // committed or given up
    // Last: they go first. A slot of an output left out is empty.
    std::vector<std::unique_ptr<OutputFile>> outputs_;
};
