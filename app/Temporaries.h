#pragma once

#include <QByteArray>

#include <fcntl.h>
#include <signal.h>

// The temporary files and folders of the outputs a command is writing, in
// one registry, so that a signal that ends the command (SIGINT, SIGTERM,
// SIGHUP, SIGPIPE, SIGXFSZ, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
// SIGPROF) leaves none of them behind: the handler removes every registered
// name (a folder with everything in it), then ends the process with the
// signal's usual status.
namespace temporaries {

// Installs the handler for those signals; a signal the process was
// started with ignored stays ignored (nohup, a parent that ignores SIGPIPE).
void installSignalCleanup();

// Registers a temporary file's name; gives the slot to release it with.
// A name made relative is taken against the working folder at the time the
// handler runs (commands never change it). A temporary is made and
// registered under one SignalHold: a signal that comes meanwhile then finds
// it registered, whichever thread it comes to.
// A name given with the descriptor of its folder (`folderFd`, held until
// the name is released) is removed relative to that folder, wherever the
// folder was moved meanwhile.
int add(const QByteArray& name, int folderFd = AT_FDCWD);
// The same for a temporary folder, removed with its contents; `selfFd`,
// when the folder itself is held, is emptied first, so that a name
// swapped meanwhile never leads the removal elsewhere.
int addFolder(const QByteArray& name, int folderFd = AT_FDCWD, int selfFd = -1);
// The name is no longer a temporary: renamed into place or removed.
void release(int slot);

// Removes a folder and everything below it, never following a symbolic
// link nor climbing out of the tree (each ".." is checked to be the folder
// it came down from); what cannot be removed stays. Async-signal-safe.
void removeTree(const char* path);
// The same for `name` of the folder `folderFd`; with `selfFd` (that
// folder, held) its contents go through the descriptor, and the name only
// while it still names that folder.
void removeTreeAt(int folderFd, const char* name, int selfFd = -1);

// Holds those signals while it lives, on every thread: one that comes
// meanwhile ends the process only once the last hold ends. The renames
// that put a set of outputs in place run under a hold, so that the set is
// either the old one or the new one. Once a signal is ending the process, a
// hold that begins waits for the end rather than making anything new.
class SignalHold
{
public:
    SignalHold();
    ~SignalHold();
    SignalHold(const SignalHold&) = delete;
    SignalHold& operator=(const SignalHold&) = delete;

private:
    sigset_t saved_;  // the thread's signal mask before the hold
};

} // namespace temporaries
