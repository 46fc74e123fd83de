#pragma once

#include "Logger.h"

#include <QByteArray>

#include <vector>

// The lock that keeps two runs of this user writing into one folder apart.
//
// It is a file of the user's own, never the folder itself: any process that
// may read a folder could hold a lock on it (and a `flock DIR korvex ...`
// wrapper would hold the run's own), so the lock lies in a folder private
// to the user, named by the output folder's device and inode:
// $XDG_RUNTIME_DIR/korvex, else for root /run/korvex, else
// $TMPDIR/korvex-<euid> (/tmp when TMPDIR is unset). A place is used only
// when no other user can rename the lock folder aside (and so make the next
// run take a lock of its own): it is the effective user's own, or root's
// and sticky, and every folder above it is the user's or root's and
// writable by no one else unless sticky; else the next place is. The lock
// folder is taken only when it is a folder (no link) of the effective
// user's with mode 0700; it is made so when missing, and one just made is
// taken (and its mode set, through its descriptor) only when it is the
// very folder made. A lock is of the file under its name in the lock folder
// at its place: one taken in a lock folder moved away meanwhile (by the user
// or root) is given back and taken again in the lock folder found at the
// place then.
// Runs of different users take different locks: they are not kept apart by
// it.
//
// A process takes the lock of one folder once, however many sets ask for
// it (a second open of the file would wait for the first); it is given back
// when the last one drops it, and its file is removed then.

// Takes the run lock of the folder `folderFd` holds (`folder`: its name for
// messages): 0 or more as a handle for dropRunLock, -1 when it can't be
// had (no folder, no private folder for the lock: the run goes on without
// it, after a warning). The lock is of the folder held, whatever its name
// leads to meanwhile. When another run holds it, says "waiting for another run
// writing into <folder>" at any message level that shows errors, and waits;
// a signal that ends the command ends the wait.
int takeRunLock(const Logger& log, int folderFd, const QByteArray& folder);
void dropRunLock(int handle);
// Where the lock file of the folder with this device and inode lies, as
// this process would take it: empty when there is no private folder.
QByteArray runLockFile(quint64 device, quint64 inode);

// Run locks a caller holds beyond one set of outputs; given back when it
// goes.
class RunLockHold
{
public:
    RunLockHold() = default;
    ~RunLockHold() { release(); }
    RunLockHold(const RunLockHold&) = delete;
    RunLockHold& operator=(const RunLockHold&) = delete;
    void add(const std::vector<int>& handles) { handles_.insert(handles_.end(), handles.begin(), handles.end()); }
    const std::vector<int>& handles() const { return handles_; }
    void release()
    {
        for (int h : handles_)
            dropRunLock(h);
        handles_.clear();
    }

private:
    std::vector<int> handles_;
};
