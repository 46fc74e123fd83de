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

QString endText(int status)
{
    if (WIFEXITED(status) && WEXITSTATUS(status) == scriptwire::kOutOfMemoryExit)
        return QStringLiteral("script engine ran out of memory");
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU)
        return QStringLiteral("script engine ran out of CPU time");
    if (WIFSIGNALED(status))
        return QStringLiteral("script engine ended by signal %1 (%2)")
            .arg(WTERMSIG(status))
            .arg(QString::fromLocal8Bit(strsignal(WTERMSIG(status))));
    return QStringLiteral("script engine ended with exit code %1").arg(WEXITSTATUS(status));
}

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void execHelper(int socket, pid_t parent, const char* path, char* const argv[])
{
    // The socket becomes standard input and output; a socket that already
    // sits at 0 or 1 is moved out of the way first.
    if (socket < 2)
        socket = fcntl(socket, F_DUPFD, 2);
    if (socket < 0 || dup2(socket, STDIN_FILENO) < 0 || dup2(socket, STDOUT_FILENO) < 0)
        _exit(127);
#ifdef __linux__
    // The helper ends with its parent, also one that was killed.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(127);
#else
    (void)parent;
#endif
#ifdef SYS_close_range
    syscall(SYS_close_range, 3u, ~0u, 0u);
#endif
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(path, argv);
    _exit(127);
}

} // namespace

ScriptProcess::~ScriptProcess()
{
    if (pid <= 0)
        return;
    if (kExitWaitMs == 0) {
        kill();
        return;
    }
    close(fd);
    fd = -1;
    const auto until = Clock::now() + std::chrono::milliseconds(kExitWaitMs);
    while (Clock::now() < until) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return;
        usleep(1000);
    }
    kill();
}

ScriptLink::Outcome ScriptProcess::start(const QString& program, int cpuSeconds, Clock::time_point deadline)
{
    QByteArray path = QFile::encodeName(program);
    if (program.isEmpty() || access(path.constData(), X_OK) != 0) {
        failureText = QStringLiteral("script engine %1 not found").arg(program);
        return Outcome::Gone;
    }
    int sockets[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
        failureText = QStringLiteral("failed to start script engine %1: %2").arg(program, qt_error_string(errno));
        return Outcome::Gone;
    }
    QByteArray cpuOption("--cpu-seconds");
    QByteArray cpuText = QByteArray::number(cpuSeconds);
    char* const argv[] = {path.data(), cpuOption.data(), cpuText.data(), nullptr};
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0)
        execHelper(sockets[1], parent, path.constData(), argv);
    const int forkError = errno;
    close(sockets[1]);
    if (child < 0) {
        close(sockets[0]);
        failureText = QStringLiteral("failed to start script engine %1: %2").arg(program, qt_error_string(forkError));
        return Outcome::Gone;
    }
    pid = child;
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
    if (pid > 0)
        kill();
}

ScriptLink::Outcome ScriptProcess::wait(short events, Clock::time_point deadline)
{
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            kill();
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
    failureText = endText(kill());
    return Outcome::Gone;
}

ScriptLink::Outcome ScriptProcess::broken(const QString& why)
{
    kill();
    failureText = why;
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
