#pragma once

#include "ScriptWire.h"

#include <sys/types.h>

#include <functional>

// The korvex-script helper as a ScriptLink: a child process on the other end
// of a socket, stopped (SIGKILL) when a deadline passes, its end taken as
// the failure of whatever it was running. The helper limits its own
// memory, stack and CPU time.
class ScriptProcess : public ScriptLink
{
public:
    ScriptProcess() = default;
    // Stops the helper; a sanitizer build's helper is let end by itself
    // first, so that its leak check runs.
    ~ScriptProcess() override;
    ScriptProcess(const ScriptProcess&) = delete;
    ScriptProcess& operator=(const ScriptProcess&) = delete;

    // Starts `program` and waits for its greeting up to `deadline`.
    Outcome start(const QString& program, int cpuSeconds, Clock::time_point deadline);

    Outcome send(const QByteArray& frame, Clock::time_point deadline) override;
    Outcome receive(QByteArray& body, Clock::time_point deadline) override;
    void stop() override;

    pid_t processId() const { return pid; }

    // How a helper ended. The planned endings are its end when korvex is
    // done with it, korvex's kill past a deadline, its CPU limit and its
    // word that it ran out of memory; any other (a crash, a sanitizer's
    // report, an exit or a reply nobody asked for) is a fault of the helper,
    // which the user sees only as the failure of an expression.
    enum class Ending { Done, Late, CpuLimit, OutOfMemory, Fault };
    // Called as each helper of this process ends, with how and the text
    // that says so; the fuzz targets fail on a Fault. Set before any helper
    // starts.
    static void watchEndings(std::function<void(Ending, const QString&)> watch);

private:
    // Waits until the socket is ready for `events`; Late (after stopping the
    // helper) past the deadline.
    Outcome wait(short events, Clock::time_point deadline);
    // The helper closed its end or broke the exchange: stops it and records
    // how it ended.
    Outcome ended();
    Outcome broken(const QString& why);
    // SIGKILL and wait; gives the wait status.
    int kill();
    void endAs(Ending ending, const QString& how) const;

    pid_t pid = -1;
    int fd = -1;
    QByteArray pending;
};
