#include "Temporaries.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace temporaries {
namespace {

// Every signal whose default action ends the process and that a user, a
// terminal or a timer may send: a terminal's quit (SIGQUIT) is taken as its
// interrupt is, the user signals and the timers' as SIGTERM is.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP,  SIGPIPE,   SIGXFSZ, SIGQUIT,
                            SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF};

// Names live in slots of segments that are never moved nor freed, so that
// the handler walks them without a lock while other threads add and
// release names: a slot changes only by an atomic exchange, and whoever
// takes a name out of its slot owns it. Each name starts with its kind and
// the descriptors it is removed through (the folder's, and a folder's own).
constexpr char kFile = 'f';
constexpr char kFolder = 'd';
constexpr int kSlotsPerSegment = 1024;
struct Segment {
    std::atomic<char*> names[kSlotsPerSegment] = {};
    std::atomic<Segment*> next{nullptr};
};
Segment gFirst;
std::mutex gMutex;  // the free slots and the growth of the segments
std::vector<int> gFreeSlots;
int gSlotCount = 0;

// The holds, the signal waiting for them and whether the process is ending,
// in one word, so that a signal's handler and a hold that begins on another
// thread agree on one order: either the hold began first (the handler
// leaves the end to the last hold), or the end began first (the hold waits
// for it and makes nothing the walk over the names could miss).
constexpr std::uint64_t kHoldMask = 0xFFFFFFFFu;
constexpr int kSignalShift = 32;
constexpr std::uint64_t kEnding = std::uint64_t(1) << 40;
std::atomic<std::uint64_t> gState{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "the handler needs a lock-free state");

int pendingSignal(std::uint64_t state)
{
    return int((state >> kSignalShift) & 0xFF);
}

sigset_t cleanupSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kSignals)
        sigaddset(&set, sig);
    return set;
}

// Under gMutex.
std::atomic<char*>& slotAt(int slot, bool grow)
{
    Segment* segment = &gFirst;
    for (int i = slot / kSlotsPerSegment; i > 0; --i) {
        Segment* next = segment->next.load();
        if (!next && grow) {
            next = new Segment;
            segment->next.store(next);
        }
        segment = next;
    }
    return segment->names[slot % kSlotsPerSegment];
}

constexpr size_t kNameAt = 1 + 2 * sizeof(int);

int addName(char kind, const QByteArray& name, int folderFd, int selfFd)
{
    char* copy = static_cast<char*>(malloc(size_t(name.size()) + kNameAt + 1));
    if (!copy)
        throw std::bad_alloc();
    copy[0] = kind;
    memcpy(copy + 1, &folderFd, sizeof folderFd);
    memcpy(copy + 1 + sizeof folderFd, &selfFd, sizeof selfFd);
    memcpy(copy + kNameAt, name.constData(), size_t(name.size()) + 1);
    std::lock_guard<std::mutex> lock(gMutex);
    int slot = gSlotCount;
    if (!gFreeSlots.empty()) {
        slot = gFreeSlots.back();
        gFreeSlots.pop_back();
    } else {
        ++gSlotCount;
    }
    slotAt(slot, true).store(copy);
    return slot;
}

// Async-signal-safe from here on.

// A record of getdents64: inode (8 bytes), offset (8), its own length (2),
// type (1), then the name and its terminating zero.
constexpr int kRecordLength = 16;
constexpr int kRecordName = 19;

// How deep a removal goes: below that, what is there stays.
constexpr int kMaxDepth = 256;
struct FolderId {
    dev_t device;
    ino_t inode;
};

bool isDotName(const char* name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

void removeAll()
{
    for (Segment* segment = &gFirst; segment; segment = segment->next.load())
        for (std::atomic<char*>& slot : segment->names)
            if (char* name = slot.exchange(nullptr)) {
                int folderFd, selfFd;
                memcpy(&folderFd, name + 1, sizeof folderFd);
                memcpy(&selfFd, name + 1 + sizeof folderFd, sizeof selfFd);
                if (name[0] == kFolder)
                    removeTreeAt(folderFd, name + kNameAt, selfFd);
                else
                    unlinkat(folderFd, name + kNameAt, 0);
            }
}

// The emptied folder's name goes, while it still names the folder held.
void removeEmptyAt(int folderFd, const char* name, int selfFd)
{
    struct stat held, named;
    if (selfFd >= 0 && (fstat(selfFd, &held) != 0 || fstatat(folderFd, name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
                        held.st_dev != named.st_dev || held.st_ino != named.st_ino))
        return;
    unlinkat(folderFd, name, AT_REMOVEDIR);
}

[[noreturn]] void waitForTheEnd()
{
    // The thread ending the process needs nothing from this one.
    for (;;)
        pause();
}

[[noreturn]] void endBySignal(int sig)
{
    removeAll();
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(sig, &fallback, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    _exit(128 + sig);
}

void onSignal(int sig)
{
    // Noted for the last hold to end, or, with none, the end begins here;
    // a hold that begins later sees it and waits.
    std::uint64_t state = gState.load();
    std::uint64_t next;
    do {
        if (state & kEnding)
            return;
        next = pendingSignal(state) ? state : state | (std::uint64_t(sig) << kSignalShift);
        if ((next & kHoldMask) == 0)
            next |= kEnding;
    } while (!gState.compare_exchange_weak(state, next));
    if (next & kEnding)
        endBySignal(pendingSignal(next));
}

} // namespace

void installSignalCleanup()
{
    for (int sig : kSignals) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN)
            continue;
        struct sigaction action {};
        action.sa_handler = onSignal;
        action.sa_mask = cleanupSignals();
        // A held signal lets the interrupted call go on.
        action.sa_flags = SA_RESTART;
        sigaction(sig, &action, nullptr);
    }
}

int add(const QByteArray& name, int folderFd)
{
    return addName(kFile, name, folderFd, -1);
}

int addFolder(const QByteArray& name, int folderFd, int selfFd)
{
    return addName(kFolder, name, folderFd, selfFd);
}

void release(int slot)
{
    if (slot < 0)
        return;
    char* name = nullptr;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        name = slotAt(slot, false).exchange(nullptr);
        gFreeSlots.push_back(slot);
    }
    free(name);
}

void removeTree(const char* path)
{
    removeTreeAt(AT_FDCWD, path);
}

void removeTreeAt(int folderFd, const char* path, int selfFd)
{
    // Without recursion or memory from the heap: down into a folder that
    // is not empty, up again through ".." once it is, until the top is
    // empty. Each ".." must be the folder the walk came down from: one
    // moved elsewhere meanwhile would lead the walk out of its tree.
    int fd = selfFd >= 0 ? fcntl(selfFd, F_DUPFD_CLOEXEC, 0)
                         : openat(folderFd, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Out of descriptors the folder cannot be listed; its files were
        // removed by name, so an empty one still goes.
        removeEmptyAt(folderFd, path, selfFd);
        return;
    }
    FolderId above[kMaxDepth];
    int depth = 0;
    alignas(8) char buffer[4096];
    for (;;) {
        bool removed = false, left = false, descended = false;
        lseek(fd, 0, SEEK_SET);
        for (;;) {
            const long n = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            for (long at = 0; at < n && !descended;) {
                unsigned short length = 0;
                memcpy(&length, buffer + at + kRecordLength, sizeof length);
                const char* name = buffer + at + kRecordName;
                at += length;
                if (isDotName(name))
                    continue;
                if (unlinkat(fd, name, 0) == 0 || errno == ENOENT) {
                    removed = true;
                    continue;
                }
                if (unlinkat(fd, name, AT_REMOVEDIR) == 0 || errno == ENOENT) {
                    removed = true;
                    continue;
                }
                struct stat here;
                if ((errno == ENOTEMPTY || errno == EEXIST) && depth < kMaxDepth && fstat(fd, &here) == 0) {
                    const int inner = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                    if (inner >= 0) {
                        above[depth] = FolderId{here.st_dev, here.st_ino};
                        close(fd);
                        fd = inner;
                        ++depth;
                        descended = true;
                        continue;
                    }
                }
                left = true;
            }
            if (descended)
                break;
        }
        if (descended)
            continue;
        // What could not be removed stays, and so do the folders above it.
        if (left && !removed)
            break;
        // A pass that removed something may have missed names moved
        // meanwhile: the folder is read again until nothing is left.
        if (removed)
            continue;
        if (depth == 0) {
            close(fd);
            removeEmptyAt(folderFd, path, selfFd);
            return;
        }
        const int outer = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        if (outer < 0)
            return;
        fd = outer;
        --depth;
        struct stat st;
        if (fstat(fd, &st) != 0 || st.st_dev != above[depth].device || st.st_ino != above[depth].inode)
            break;
    }
    close(fd);
}

SignalHold::SignalHold()
{
    const sigset_t set = cleanupSignals();
    pthread_sigmask(SIG_BLOCK, &set, &saved_);
    std::uint64_t state = gState.load();
    do {
        if (state & kEnding)
            waitForTheEnd();
    } while (!gState.compare_exchange_weak(state, state + 1));
}

SignalHold::~SignalHold()
{
    // A signal that came to another thread meanwhile waited for the last
    // hold: that one ends the process.
    std::uint64_t state = gState.load();
    std::uint64_t next;
    do {
        next = state - 1;
        if ((next & kHoldMask) == 0 && pendingSignal(next))
            next |= kEnding;
    } while (!gState.compare_exchange_weak(state, next));
    if (next & kEnding)
        endBySignal(pendingSignal(next));
    // One that came to this thread is delivered now.
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

} // namespace temporaries
