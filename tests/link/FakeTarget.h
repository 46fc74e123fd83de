#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>

// The simulated target (tests/fakes/fake_target.py) as a child process:
// started with its arguments, steered through its standard input, ended by
// its process id.
class FakeTarget
{
public:
    explicit FakeTarget(const QStringList& args);
    ~FakeTarget();

    bool started() const { return !ptyPath.isEmpty() || tcpPort != 0; }
    // Sends one command line; returns the answer after "ok" ("" for a bare
    // ok), or "err ..." as it came.
    QString command(const QString& line);
    QJsonObject stats();
    QJsonArray requests() { return stats().value("requests").toArray(); }
    QByteArray peek(quint32 address, int size);
    // Returns once the fake has understood `count` requests in all.
    void awaitRequests(int count);
    void sync() { command("sync"); }

    QString ptyPath;
    // Port of the TCP front ends, which listen on 127.0.0.1.
    quint16 tcpPort = 0;

private:
    QProcess process;
};

QString fakeTargetScript();
