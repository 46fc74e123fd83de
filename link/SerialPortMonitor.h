#pragma once

#include "Logger.h"

#include <QObject>
#include <QSerialPort>
#include <QString>
#include <QThread>
#include <QTimer>

class SerialDumpWorker;

// Watches one serial port on a thread of its own: counts and drops what
// arrives, reports the total and the last second's bytes once per second,
// and reopens the port by itself when it goes away and comes back.
class SerialDump : public QObject
{
    Q_OBJECT
public:
    explicit SerialDump(const Logger& logger);
    ~SerialDump() override;

signals:
    // Both block until the worker has handled them.
    void callOpen(bool* res, QString name, int baud);
    void callClose();

private:
    Logger logger;
    QThread thread;
    SerialDumpWorker* worker;
};

class SerialDumpWorker : public QObject
{
    Q_OBJECT
public:
    explicit SerialDumpWorker(const Logger& logger);
    ~SerialDumpWorker() override;

    static constexpr int kReportInterval = 1000;
    static constexpr int kDetectInterval = 500;

public slots:
    void open(bool* res, QString name, int baud);
    void close();
    void onReadyRead();
    void onReportTimeout();
    void onDetectTimeout();

private:
    // Whether the device we hold is still the one the name stands for.
    bool portBusy() const;
    void onError(QSerialPort::SerialPortError error);
    bool openPort();
    void disconnectPort();

    Logger logger;
    QString portName;
    QSerialPort port;
    quint64 total = 0;
    quint32 lastSecond = 0;
    QTimer reportTimer;
    QTimer detectTimer;
    bool hangupQueued = false;
    // Identity of the device opened: a name (a udev symbolic link, say)
    // may come to stand for another device while ours is gone.
    quint64 openedDevice = 0;
    quint64 openedNode = 0;
    quint64 openedFileSystem = 0;
};
