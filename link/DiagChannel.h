#pragma once

#include "BinaryDataDump.h"
#include "DeviceChannel.h"
#include "DiagPacket.h"
#include "Logger.h"

#include <QIODevice>
#include <QList>
#include <QMap>
#include <QSerialPort>
#include <QThread>
#include <QTimer>
#include <atomic>

// Waits of the diag and channel-server workers, in milliseconds. Tests
// shorten them.
struct DiagTimeouts
{
    int memoryReply = 2000;   // each type-11 request
    int registerReply = 2000; // each flow registration with a channel server
    int connect = 2000;       // TCP connection to a channel server
    int abortDelay = 10;      // a type-0xFF packet reaches the listeners after this
    int breakDuration = 50;   // serial break
    int flushOnClose = 3000;  // for buffered output before the port or socket closes
    int drain = 1000;         // quiet input that ends the throwing away after a failure
    int drainLimit = 10000;   // longest throwing away, for a peer that never goes quiet
};

class DiagChannelWorker;

// The machinery that the diag and channel-server channels share: each
// operation is carried to the worker on the channel's own thread by a
// blocking queued signal; never call it from a listener (that runs on the
// worker thread).
class DiagLinkChannel : public QObject, public DeviceChannel
{
    Q_OBJECT
    Q_INTERFACES(DeviceChannel)
public:
    ~DiagLinkChannel() override;

    void setTimeouts(const DiagTimeouts& timeouts);

    int readi8(quint32 address, quint8* val) override;
    int read8(quint32 address, quint8* val) override;
    int read16(quint32 address, quint16* val) override;
    int read32(quint32 address, quint32* val) override;
    int readBlock(quint32 address, void* val, int size, ChannelReadProgressListener* listener) override;
    int readSpecial32(quint32 address, quint32* val) override;
    int readSpecialBlock(quint32 address, void* val, int size, ChannelReadProgressListener* listener) override;
    int writei8(quint32 address, quint8 val) override;
    int write8(quint32 address, quint8 val) override;
    int write16(quint32 address, quint16 val) override;
    int write32(quint32 address, quint32 val) override;
    int writeBlock(quint32 address, const void* data, int size) override;
    int writeSpecial32(quint32 address, quint32 val) override;
    int writeSpecialBlock(quint32 address, const void* data, int size) override;
    void addPacketListener(ChannelPacketListener* listener, quint8 cmd) override;
    void removePacketListener(ChannelPacketListener* listener, quint8 cmd) override;
    int sendPacket(const QByteArray& packet) override;
    int sendPacketWithAck(const QByteArray& packet, QByteArray* response, int timeout) override;

signals:
    void callClose();
    void callSetLogEnabled(bool enabled);
    void callSetDumpEnabled(bool enabled);
    void callSetLogPattern(QString pattern);
    void callSetDumpPattern(QString pattern);
    void callAddPacketListener(ChannelPacketListener* listener, uchar cmd);
    void callRemovePacketListener(ChannelPacketListener* listener, uchar cmd);
    void callReadi8(int* error, uint address, quint8* val);
    void callRead8(int* error, uint address, quint8* val);
    void callRead16(int* error, uint address, quint16* val);
    void callRead32(int* error, uint address, quint32* val);
    void callReadSpecial32(int* error, uint address, quint32* val);
    void callReadBlock(int* error, uint address, void* val, int size, ChannelReadProgressListener* listener);
    void callReadSpecialBlock(int* error, uint address, void* val, int size,
                              ChannelReadProgressListener* listener);
    void callWritei8(int* error, uint address, uchar val);
    void callWrite8(int* error, uint address, uchar val);
    void callWrite16(int* error, uint address, ushort val);
    void callWrite32(int* error, uint address, uint val);
    void callwriteSpecial32(int* error, uint address, uint val);
    void callwriteBlock(int* error, uint address, const void* data, int size);
    void callwriteSpecialBlock(int* error, uint address, const void* data, int size);
    void callSendPacket(int* error, QByteArray packet);
    void callSendPacketWithAck(int* error, QByteArray packet, QByteArray* response, int timeout);

protected:
    // Takes the worker, moves it to the thread and connects the shared
    // signals; the derived channel connects its own and starts the thread.
    DiagLinkChannel(const Logger& logger, DiagChannelWorker* worker, QObject* parent);

    Logger logger;
    QThread thread;
    DiagChannelWorker* worker = nullptr;
};

// DeviceChannel of the diag port (kind 5).
class DiagChannel : public DiagLinkChannel
{
    Q_OBJECT
public:
    explicit DiagChannel(const Logger& logger, QObject* parent = nullptr);

    DeviceType type() const override { return Diag; }
    void comBreak() override;
    // Why the last open failed (the system's words), empty after a success.
    QString openError() const;

signals:
    void callOpen(bool* res, DeviceChannel::DeviceType type, QString name, int baud,
                  QSerialPort::FlowControl flowctrl);
    void callComBreak();
};

// Owns the diag port and does every read and write of it, on the channel's
// thread: frames outgoing sn/len/type packets, cuts incoming ones, matches
// replies by sn, carries memory accesses as type-11 requests and queues
// unsolicited packets for the listeners. The channel server's worker
// replaces the port with a TCP socket through the virtual operations.
class DiagChannelWorker : public QObject
{
    Q_OBJECT
public:
    DiagChannelWorker(const Logger& logger, DeviceChannel::DeviceType kind, QObject* parent = nullptr);
    ~DiagChannelWorker() override;

    // Set by the destroying thread; ends every wait.
    std::atomic<bool> quit{false};
    DiagTimeouts timeouts;
    // Written by openSerial only; read by the channel once callOpen has returned.
    QString openError;

public slots:
    void openSerial(bool* res, DeviceChannel::DeviceType type, QString name, int baud,
                    QSerialPort::FlowControl flowctrl);
    void comBreak();
    virtual void close();
    virtual void setLogEnabled(bool enabled);
    virtual void setDumpEnabled(bool enabled);
    virtual void setLogPattern(QString pattern);
    virtual void setDumpPattern(QString pattern);
    virtual void addPacketListener(ChannelPacketListener* listener, uchar cmd);
    virtual void removePacketListener(ChannelPacketListener* listener, uchar cmd);
    virtual void sendPacket(int* error, QByteArray packet);
    virtual void sendPacketWithAck(int* error, QByteArray packet, QByteArray* response, int timeout);
    virtual void readi8(int* error, uint address, quint8* val);
    virtual void read8(int* error, uint address, quint8* val);
    virtual void read16(int* error, uint address, quint16* val);
    virtual void read32(int* error, uint address, quint32* val);
    virtual void readBlock(int* error, uint address, void* val, int size, ChannelReadProgressListener* listener);
    virtual void readSpecial32(int* error, uint address, quint32* val);
    virtual void readSpecialBlock(int* error, uint address, void* val, int size,
                                  ChannelReadProgressListener* listener);
    virtual void writei8(int* error, uint address, uchar val);
    virtual void write8(int* error, uint address, uchar val);
    virtual void write16(int* error, uint address, ushort val);
    virtual void write32(int* error, uint address, uint val);
    virtual void writeBlock(int* error, uint address, const void* val, int size);
    virtual void writeSpecial32(int* error, uint address, uint val);
    virtual void writeSpecialBlock(int* error, uint address, const void* val, int size);
    virtual void onReadyRead();
    virtual void sendToListener();

protected:
    struct QueuedPacket
    {
        qint64 msecs;
        QByteArray packet;
    };

    virtual bool isOpen();
    virtual int writePacket(const QByteArray& packet);
    virtual int transact(const QByteArray& request, QByteArray* reply, int timeout);
    virtual void queueAsync(const QByteArray& packet, int delayMs);
    virtual void readAsync();
    virtual int memoryRead(int access, quint32 address, int count, void* dst);
    virtual int memoryWrite(int access, quint32 address, int count, const void* src);
    virtual QByteArray waitReply(quint32 sn, int timeout);

    // The shared parts of the port and socket variants.
    void writeTo(QIODevice* io, const QByteArray& packet);
    QByteArray receiveFrom(QIODevice* io);
    void readAsyncFrom(QIODevice* io, const char* prefix);
    QByteArray waitReplyOn(QIODevice* io, quint32 sn, int timeout);
    void flushAndClose(QIODevice* io);
    // Queues what the parser still holds once a wait is over.
    void settle();
    // The port or socket the packets travel on; null while closed.
    virtual QIODevice* device();
    // Before a request that follows a failed one: what the failure left
    // half read is thrown away once the input has gone quiet, so that it
    // cannot swallow the next reply (the raw stream has no other way back
    // into step).
    void resync();
    bool stale = false;

    Logger logger;
    int kind;
    DiagPacketParser parser;
    QList<QueuedPacket> queue;
    QTimer listenerTimer;
    BinaryDataDump recorder;
    bool busy = false;
    QSerialPort port;
    ChannelListeners listeners;   // packets by command; no host events here
};
