/*
 * Runs the simulated target as a python3 child process and talks to it line by line over its
 * standard streams. The constructor reads the first line to learn the pty path or TCP port.
 * command() writes one line and reads one answer, and stats(), peek() and awaitRequests() are thin
 * wrappers over it. The destructor ends the process with SIGTERM.
 */
#include "FakeTarget.h"

#include <QJsonDocument>
#include <signal.h>

QString fakeTargetScript()
{
    return QStringLiteral(KORVEX_FAKES_DIR "/fake_target.py");
}

FakeTarget::FakeTarget(const QStringList& args)
{
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QStringLiteral("/usr/bin/python3"), QStringList{fakeTargetScript()} + args);
    // On any timeout before the first line, both ptyPath and tcpPort stay unset, so started()
    // reports false.
    if (!process.waitForStarted(30000))
        return;
    while (!process.canReadLine()) {
        if (!process.waitForReadyRead(30000))
            return;
    }
    const QString line = QString::fromUtf8(process.readLine()).trimmed();
    if (line.startsWith("pty "))
        ptyPath = line.mid(4);
    else if (line.startsWith("listen 127.0.0.1 "))
        tcpPort = quint16(line.section(' ', 2).toUInt());
}

FakeTarget::~FakeTarget()
{
    const qint64 pid = process.processId();
    if (pid > 0) {
        ::kill(pid_t(pid), SIGTERM);
        process.waitForFinished(30000);
    }
}

QString FakeTarget::command(const QString& line)
{
    process.write((line + "\n").toUtf8());
    process.waitForBytesWritten(30000);
    while (!process.canReadLine()) {
        if (!process.waitForReadyRead(60000))
            return QStringLiteral("err no answer");
    }
    const QString answer = QString::fromUtf8(process.readLine()).trimmed();
    if (answer == "ok")
        return QString();
    if (answer.startsWith("ok "))
        return answer.mid(3);
    return answer;
}

QJsonObject FakeTarget::stats()
{
    return QJsonDocument::fromJson(command("stats").toUtf8()).object();
}

QByteArray FakeTarget::peek(quint32 address, int size)
{
    return QByteArray::fromHex(command(QString("peek %1 %2").arg(address).arg(size)).toLatin1());
}

void FakeTarget::awaitRequests(int count)
{
    command(QString("await-requests %1").arg(count));
}
