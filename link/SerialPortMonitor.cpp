#include "SerialPortMonitor.h"

#include "ConnectionFactory.h"

#include <QDateTime>
#include <QFile>
#include <QSerialPortInfo>

#ifdef Q_OS_UNIX
#include <poll.h>
#include <sys/stat.h>
#endif

namespace {

QByteArray timeStamp()
{
    return QDateTime::currentDateTime().toString("yyyyMMdd-HH:mm:ss").toUtf8();
}

}  // namespace

SerialDump::SerialDump(const Logger& logger) : logger(logger), worker(new SerialDumpWorker(logger))
{
    worker->moveToThread(&thread);
    connect(&thread, &QThread::finished, worker, &QObject::deleteLater);
    connect(this, &SerialDump::callOpen, worker, &SerialDumpWorker::open, Qt::BlockingQueuedConnection);
    connect(this, &SerialDump::callClose, worker, &SerialDumpWorker::close, Qt::BlockingQueuedConnection);
    thread.start(QThread::InheritPriority);
}

SerialDump::~SerialDump()
{
    thread.quit();
    thread.wait();
}

SerialDumpWorker::SerialDumpWorker(const Logger& logger)
    : logger(logger), port(this), reportTimer(this), detectTimer(this)
{
    connect(&port, &QSerialPort::readyRead, this, &SerialDumpWorker::onReadyRead);
    connect(&port, &QSerialPort::errorOccurred, this, &SerialDumpWorker::onError);
    connect(&reportTimer, &QTimer::timeout, this, &SerialDumpWorker::onReportTimeout);
    connect(&detectTimer, &QTimer::timeout, this, &SerialDumpWorker::onDetectTimeout);
    reportTimer.setInterval(kReportInterval);
    detectTimer.setInterval(kDetectInterval);
}

SerialDumpWorker::~SerialDumpWorker()
{
    reportTimer.stop();
    detectTimer.stop();
    port.close();
}

void SerialDumpWorker::open(bool* res, QString name, int baud)
{
    if (port.isOpen())
        port.close();
    total = 0;
    lastSecond = 0;
    portName = name;
    port.setPortName(name);
    port.setBaudRate(baud, QSerialPort::AllDirections);
    bool ok = openPort();
    // A port that is not there is waited for without a word (it is plugged
    // in later); one that is there but refuses says why once, or waiting
    // would look like an unplugged cable.
    if (!ok && port.error() != QSerialPort::DeviceNotFoundError)
        logger.error("failed to open %s for read and write: %s; waiting for it", name.toUtf8().constData(),
                     portOpenFailure(name, port.errorString()).toUtf8().constData());
    detectTimer.start();
    if (ok)
        reportTimer.start();
    *res = ok;
}

bool SerialDumpWorker::openPort()
{
    port.clearError();
    if (!port.open(QIODevice::ReadWrite))
        return false;
#ifdef Q_OS_UNIX
    struct stat st;
    if (fstat(port.handle(), &st) == 0) {
        openedDevice = quint64(st.st_rdev);
        openedNode = quint64(st.st_ino);
        openedFileSystem = quint64(st.st_dev);
    }
#endif
    return true;
}

void SerialDumpWorker::close()
{
    port.close();
    reportTimer.stop();
    detectTimer.stop();
}

void SerialDumpWorker::onReadyRead()
{
    qint64 n = port.bytesAvailable();
    if (n <= 0)
        return;
    port.skip(n);
    detectTimer.start();
    total += quint64(n);
    lastSecond += quint32(n);
}

void SerialDumpWorker::onReportTimeout()
{
    if (port.isOpen())
        logger.info("[%s] received %llu (%u byte/s)", timeStamp().constData(), (unsigned long long)total,
                    lastSecond);
    lastSecond = 0;
}

void SerialDumpWorker::disconnectPort()
{
    logger.info("[%s] %s disconnected", timeStamp().constData(), portName.toUtf8().constData());
    port.close();
    reportTimer.stop();
    // Looks for the device again from now on, data or not.
    detectTimer.start();
}

void SerialDumpWorker::onDetectTimeout()
{
    if (port.isOpen()) {
        if (!portBusy())
            disconnectPort();
        return;
    }
    if (!openPort())
        return;
    logger.info("[%s] %s connected", timeStamp().constData(), portName.toUtf8().constData());
    lastSecond = 0;
    reportTimer.start();
}

void SerialDumpWorker::onError(QSerialPort::SerialPortError error)
{
    // A hung-up port reads end of file or EIO, and stays readable: left
    // open it would wake the thread for ever. The port is closed from the
    // event loop, not inside its own notification.
    if (!port.isOpen() || hangupQueued)
        return;
    if (error != QSerialPort::ResourceError && error != QSerialPort::ReadError)
        return;
    hangupQueued = true;
    QMetaObject::invokeMethod(this, [this] {
        hangupQueued = false;
        if (port.isOpen())
            disconnectPort();
    }, Qt::QueuedConnection);
}

bool SerialDumpWorker::portBusy() const
{
#ifdef Q_OS_WIN
    return QSerialPortInfo(portName).isBusy();
#else
    // The lock-file test of QSerialPortInfo cannot see a vanished device.
    // Ours is gone when its descriptor hangs up; the name no longer stands
    // for it when it leads nowhere or to another device.
    pollfd p{port.handle(), POLLIN, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)))
        return false;
    const QString location = portName.startsWith('/') ? portName : QStringLiteral("/dev/") + portName;
    struct stat st;
    if (stat(QFile::encodeName(location).constData(), &st) != 0)
        return false;
    return quint64(st.st_rdev) == openedDevice && quint64(st.st_ino) == openedNode &&
           quint64(st.st_dev) == openedFileSystem;
#endif
}
