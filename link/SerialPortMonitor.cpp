#include "SerialPortMonitor.h"

#include <QDateTime>
#include <QFileInfo>
#include <QSerialPortInfo>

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
    lost = false;
    bool ok = port.open(QIODevice::ReadWrite);
    detectTimer.start();
    if (ok)
        reportTimer.start();
    *res = ok;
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

void SerialDumpWorker::onDetectTimeout()
{
    const QByteArray name = portName.toUtf8();
    if (port.isOpen()) {
        if (!portBusy()) {
            logger.info("[%s] %s disconnected", timeStamp().constData(), name.constData());
            port.close();
            reportTimer.stop();
        }
        return;
    }
    lost = false;
    if (!port.open(QIODevice::ReadWrite))
        return;
    logger.info("[%s] %s connected", timeStamp().constData(), name.constData());
    lastSecond = 0;
    reportTimer.start();
}

void SerialDumpWorker::onError(QSerialPort::SerialPortError error)
{
    // A device that is unplugged while open reports a resource error.
    if (error == QSerialPort::ResourceError)
        lost = true;
}

bool SerialDumpWorker::portBusy() const
{
    if (lost)
        return false;
#ifdef Q_OS_WIN
    return QSerialPortInfo(portName).isBusy();
#else
    // The lock-file test of QSerialPortInfo cannot see a vanished device;
    // the device node is gone once its driver (or a pty's master) is.
    QString location = portName.startsWith('/') ? portName : QStringLiteral("/dev/") + portName;
    return QFileInfo::exists(location);
#endif
}
