#include "ScriptProcess.h"

#include "ByteReader.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace {

// The helper holds nothing to save, so tearing its engine down would be
// work (and waiting) for nothing: it is killed. A sanitizer build's helper
// checks for leaks as it ends at the end of its input: that is waited for.
#ifdef KORVEX_SCRIPT_ASAN
constexpr int kExitWaitMs = 10000;
#else
constexpr int kExitWaitMs = 0;
#endif

std::function<void(ScriptProcess::Ending, const QString&)>& endingWatch()
{
    static std::function<void(ScriptProcess::Ending, const QString&)> watch;
    return watch;
}

QString outOfMemory()
{
    return QStringLiteral("script engine ran out of memory");
}

// How the helper ended; its exit code alone never says memory (see
// OutOfMemory).
QString endText(int status)
{
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU)
        return QStringLiteral("script engine ran out of CPU time");
    if (WIFSIGNALED(status))
        return QStringLiteral("script engine ended by signal %1 (%2)")
            .arg(WTERMSIG(status))
            .arg(QString::fromLocal8Bit(strsignal(WTERMSIG(status))));
    return QStringLiteral("script engine ended with exit code %1").arg(WEXITSTATUS(status));
}

// Whether a frame in `bytes` is the helper's word that it ran out of
// memory; frames are whole, the first starts at 0.
bool saysOutOfMemory(const QByteArray& bytes)
{
    for (int at = 0; bytes.size() - at >= 4;) {
        const quint32 size = ByteReader::u32At(bytes.constData() + at);
        if (size > quint32(bytes.size() - at - 4))
            break;
        if (size == 1 && quint8(bytes.at(at + 4)) == scriptwire::OutOfMemory)
            return true;
        at += 4 + int(size);
    }
    return false;
}

// In the child: errno goes to the parent through `report`.
[[noreturn]] void reportFailure(int report)
{
    const int why = errno;
    ssize_t put;
    do {
        put = write(report, &why, sizeof why);
    } while (put < 0 && errno == EINTR);
    _exit(127);
}

// Runs in the child between fork and exec: async-signal-safe calls only.
// Why the exec failed goes to `report` (closed by a successful exec).
[[noreturn]] void execHelper(int socket, int report, pid_t parent, const char* path, char* const argv[])
{
    // The socket becomes standard input and output; a socket that already
    // sits at 0 or 1 is moved out of the way first, and so is the report
    // pipe, which must outlive both.
    if (report < 3)
        report = fcntl(report, F_DUPFD_CLOEXEC, 3);
    if (socket < 2)
        socket = fcntl(socket, F_DUPFD, 2);
    if (report < 0 || socket < 0 || dup2(socket, STDIN_FILENO) < 0 || dup2(socket, STDOUT_FILENO) < 0)
        reportFailure(report);
#ifdef __linux__
    // The helper ends with its parent, also one that was killed.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(127);
#else
    (void)parent;
#endif
#ifdef SYS_close_range
    syscall(SYS_close_range, 3u, unsigned(report) - 1, 0u);
    syscall(SYS_close_range, unsigned(report) + 1, ~0u, 0u);
#endif
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(path, argv);
    reportFailure(report);
}

} // namespace

ScriptProcess::~ScriptProcess()
{
    if (pid <= 0)
        return;
    if (kExitWaitMs == 0) {
        kill();
        endAs(Ending::Done, QString());
        return;
    }
    close(fd);
    fd = -1;
    const auto until = Clock::now() + std::chrono::milliseconds(kExitWaitMs);
    while (Clock::now() < until) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            // Anything but a clean exit is the sanitizer's report at the end.
            const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
            endAs(clean ? Ending::Done : Ending::Fault, clean ? QString() : endText(status));
            return;
        }
        usleep(1000);
    }
    kill();
    endAs(Ending::Fault, QStringLiteral("script engine did not end after its input"));
}

void ScriptProcess::watchEndings(std::function<void(Ending, const QString&)> watch)
{
    endingWatch() = std::move(watch);
}

void ScriptProcess::endAs(Ending ending, const QString& how) const
{
    if (endingWatch())
        endingWatch()(ending, how);
}

ScriptLink::Outcome ScriptProcess::start(const QString& program, int cpuSeconds, Clock::time_point deadline)
{
    QByteArray path = QFile::encodeName(program);
    const auto notStarted = [&](int why) {
        failureText = QStringLiteral("failed to start script engine %1: %2").arg(program, qt_error_string(why));
        return Outcome::Gone;
    };
    struct stat info {};
    if (program.isEmpty() || stat(path.constData(), &info) != 0) {
        if (!program.isEmpty() && errno != ENOENT && errno != ENOTDIR)
            return notStarted(errno);
        failureText = QStringLiteral("script engine %1 not found").arg(program);
        return Outcome::Gone;
    }
    if (S_ISDIR(info.st_mode))
        return notStarted(EISDIR);
    if (access(path.constData(), X_OK) != 0) {
        failureText = QStringLiteral("script engine %1 is not executable").arg(program);
        return Outcome::Gone;
    }
    int sockets[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0)
        return notStarted(errno);
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        const int why = errno;
        close(sockets[0]);
        close(sockets[1]);
        return notStarted(why);
    }
    QByteArray cpuOption("--cpu-seconds");
    QByteArray cpuText = QByteArray::number(cpuSeconds);
    char* const argv[] = {path.data(), cpuOption.data(), cpuText.data(), nullptr};
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0)
        execHelper(sockets[1], report[1], parent, path.constData(), argv);
    const int forkError = errno;
    close(sockets[1]);
    close(report[1]);
    if (child < 0) {
        close(sockets[0]);
        close(report[0]);
        return notStarted(forkError);
    }
    pid = child;
    fd = sockets[0];
    // Nothing comes through the report pipe once the helper runs: the exec
    // closed it.
    int execError = 0;
    ssize_t got;
    do {
        got = read(report[0], &execError, sizeof execError);
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    if (got == ssize_t(sizeof execError)) {
        kill();
        return notStarted(execError);
    }
    fd = sockets[0];
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

    QByteArray hello;
    const Outcome outcome = receive(hello, deadline);
    if (outcome != Outcome::Done)
        return outcome;
    ByteReader in(hello);
    const quint8 op = in.readU8();
    const quint32 version = in.readU32();
    if (op != scriptwire::Hello || version != scriptwire::kVersion || !in.ok() || !in.atEnd())
        return broken(QStringLiteral("script engine %1 does not belong to this program").arg(program));
    return Outcome::Done;
}

ScriptLink::Outcome ScriptProcess::send(const QByteArray& frame, Clock::time_point deadline)
{
    if (pid <= 0)
        return Outcome::Gone;
    const char* at = frame.constData();
    size_t left = size_t(frame.size());
    while (left > 0) {
        const ssize_t put = ::send(fd, at, left, MSG_NOSIGNAL);
        if (put > 0) {
            at += put;
            left -= size_t(put);
        } else if (put < 0 && errno == EINTR) {
            continue;
        } else if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const Outcome outcome = wait(POLLOUT, deadline);
            if (outcome != Outcome::Done)
                return outcome;
        } else {
            return ended();
        }
    }
    return Outcome::Done;
}

ScriptLink::Outcome ScriptProcess::receive(QByteArray& body, Clock::time_point deadline)
{
    if (pid <= 0)
        return Outcome::Gone;
    for (;;) {
        if (pending.size() >= 4) {
            const quint32 size = ByteReader::u32At(pending.constData());
            if (size > scriptwire::kMaxReply)
                return broken(QStringLiteral("script engine sent a reply over %1 bytes").arg(scriptwire::kMaxReply));
            if (quint64(pending.size()) >= 4 + quint64(size)) {
                body = pending.mid(4, int(size));
                pending.remove(0, int(size) + 4);
                if (body.size() == 1 && quint8(body.at(0)) == scriptwire::OutOfMemory) {
                    kill();
                    failureText = outOfMemory();
                    endAs(Ending::OutOfMemory, failureText);
                    return Outcome::Gone;
                }
                return Outcome::Done;
            }
        }
        // A reply is seldom there the moment it is asked for: wait first.
        const Outcome outcome = wait(POLLIN, deadline);
        if (outcome != Outcome::Done)
            return outcome;
        char chunk[65536];
        const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
        if (got > 0)
            pending.append(chunk, int(got));
        else if (got == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
            return ended();
    }
}

void ScriptProcess::stop()
{
    // Only a reply the evaluator can't use stops a helper that still runs.
    if (pid > 0) {
        kill();
        endAs(Ending::Fault, QStringLiteral("script engine stopped after a reply that could not be used"));
    }
}

ScriptLink::Outcome ScriptProcess::wait(short events, Clock::time_point deadline)
{
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            kill();
            endAs(Ending::Late, QStringLiteral("script engine stopped at its deadline"));
            return Outcome::Late;
        }
        pollfd p {fd, events, 0};
        const int ready = poll(&p, 1, int(std::min<long long>(left + 1, INT_MAX)));
        if (ready > 0)
            return Outcome::Done;
        if (ready < 0 && errno != EINTR)
            return ended();
    }
}

ScriptLink::Outcome ScriptProcess::ended()
{
    // What the helper said before it went: its last frame may name the
    // cause.
    char chunk[65536];
    while (pending.size() < int(scriptwire::kMaxReply)) {
        const ssize_t got = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got > 0)
            pending.append(chunk, int(got));
        else if (got == 0 || errno != EINTR)
            break;
    }
    const bool memory = saysOutOfMemory(pending);
    const int status = kill();
    failureText = memory ? outOfMemory() : endText(status);
    const bool cpu = WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU;
    endAs(memory ? Ending::OutOfMemory : cpu ? Ending::CpuLimit : Ending::Fault, failureText);
    return Outcome::Gone;
}

ScriptLink::Outcome ScriptProcess::broken(const QString& why)
{
    kill();
    failureText = why;
    endAs(Ending::Fault, failureText);
    return Outcome::Gone;
}

int ScriptProcess::kill()
{
    // A helper that has ended already keeps the status it ended with.
    ::kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (fd >= 0)
        close(fd);
    pid = -1;
    fd = -1;
    pending.clear();
    return status;
}
