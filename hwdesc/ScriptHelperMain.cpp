// korvex-script: the script engine of korvex's hardware-description
// evaluator, in a process of its own, so that an expression that exhausts
// memory, stack or time takes only this process with it, and korvex itself
// need not load the script engine on every start. korvex starts it on
// first need with a socket on standard input and output (ScriptWire.h),
// stops it when a run is late, and takes its end as the failure of the
// expression it was running.
//
//   korvex-script [--cpu-seconds N]

#include "ScriptHost.h"
#include "ScriptWire.h"

#include <QCoreApplication>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Room for the engine (about 70 MB of address space at start) and for any
// expression a description needs, far below what a machine has.
constexpr rlim_t kAddressSpace = rlim_t(1) << 30;
constexpr rlim_t kStack = rlim_t(8) << 20;
constexpr rlim_t kDefaultCpuSeconds = 60;

// Lowers a limit, never raises it.
void lower(int resource, rlim_t value)
{
    rlimit now {};
    if (getrlimit(resource, &now) != 0 || now.rlim_cur <= value)
        return;
    now.rlim_cur = std::min(value, now.rlim_max);
    setrlimit(resource, &now);
}

void limitSelf(rlim_t cpuSeconds)
{
    lower(RLIMIT_CORE, 0);
    // Deep recursion in the engine's own code ends here, at a size the
    // engine measures its script stack against.
    lower(RLIMIT_STACK, kStack);
#ifndef KORVEX_SCRIPT_ASAN
    lower(RLIMIT_AS, kAddressSpace);
#endif
    // A backstop for a helper whose parent can no longer stop it: the soft
    // limit sends SIGXCPU, the hard one SIGKILL.
    rlimit cpu {};
    if (getrlimit(RLIMIT_CPU, &cpu) == 0) {
        const rlim_t soft = std::min(cpu.rlim_max, cpuSeconds);
        const rlim_t hard = std::min(cpu.rlim_max, cpuSeconds + 1);
        rlimit next {soft, hard};
        setrlimit(RLIMIT_CPU, &next);
    }
}

// An allocation that fails throws std::bad_alloc through the engine, which
// can't catch it: say so in a frame made without allocating, and end with
// the code that names it.
[[noreturn]] void onTerminate()
{
    if (std::exception_ptr e = std::current_exception()) {
        try {
            std::rethrow_exception(e);
        } catch (const std::bad_alloc&) {
            static const char frame[] = {1, 0, 0, 0, char(scriptwire::OutOfMemory)};
            ssize_t put;
            do {
                put = write(STDOUT_FILENO, frame, sizeof frame);
            } while (put < 0 && errno == EINTR);
            _exit(scriptwire::kOutOfMemoryExit);
        } catch (...) {
        }
    }
    std::abort();
}

// Standard input through a buffer: a request usually arrives in one read.
class Input
{
public:
    bool read(char* at, size_t n)
    {
        while (n > 0) {
            if (pos == end) {
                const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
                if (got < 0 && errno == EINTR)
                    continue;
                if (got <= 0)
                    return false;
                pos = 0;
                end = size_t(got);
            }
            const size_t take = std::min(n, end - pos);
            std::memcpy(at, buffer + pos, take);
            pos += take;
            at += take;
            n -= take;
        }
        return true;
    }

private:
    char buffer[65536];
    size_t pos = 0;
    size_t end = 0;
};

bool writeAll(int fd, const QByteArray& bytes)
{
    const char* at = bytes.constData();
    size_t n = size_t(bytes.size());
    while (n > 0) {
        const ssize_t put = write(fd, at, n);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        at += put;
        n -= size_t(put);
    }
    return true;
}

// The next request body; false at the end of input or on a frame too large
// to be a request.
bool readRequest(Input& input, QByteArray& body)
{
    char head[4];
    if (!input.read(head, sizeof head))
        return false;
    const quint32 size = quint32(uchar(head[0])) | quint32(uchar(head[1])) << 8 | quint32(uchar(head[2])) << 16
                         | quint32(uchar(head[3])) << 24;
    if (size > scriptwire::kMaxRequest)
        return false;
    body.resize(int(size));
    return input.read(body.data(), size);
}

} // namespace

#ifdef KORVEX_SCRIPT_ASAN
// Address space can't be limited under the sanitizer, which reserves
// terabytes for itself: its own bounds stand in.
extern "C" const char* __asan_default_options()
{
    return "hard_rss_limit_mb=1536:max_allocation_size_mb=512:allocator_may_return_null=1";
}
#endif

int main(int argc, char* argv[])
{
    rlim_t cpuSeconds = kDefaultCpuSeconds;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--cpu-seconds") == 0)
            cpuSeconds = rlim_t(std::max(1L, std::strtol(argv[i + 1], nullptr, 10)));
    }
    limitSelf(cpuSeconds);
    std::set_terminate(onTerminate);
    // A parent that went away shows as a failed write, not as a signal.
    std::signal(SIGPIPE, SIG_IGN);

    QCoreApplication app(argc, argv);
    ScriptHost host;
    if (!writeAll(STDOUT_FILENO, scriptwire::Writer(scriptwire::Hello).u32(scriptwire::kVersion).frame()))
        return 1;
    static Input input;
    QByteArray request;
    while (readRequest(input, request)) {
        if (!host.serve(request, [](const QByteArray& reply) { return writeAll(STDOUT_FILENO, reply); }))
            return 2;
    }
    return 0;
}
