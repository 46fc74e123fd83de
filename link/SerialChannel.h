#pragma once

#include "BinaryDataDump.h"
#include "DeviceChannel.h"
#include "HostPacket.h"
#include "Logger.h"

#include <QList>
#include <QMap>
#include <QSerialPort>
#include <QThread>
#include <QTimer>
#include <atomic>

// Waits of the serial worker, in milliseconds. Tests shorten them.
struct SerialTimeouts
{
    int singleRead = 2000;    // reply of a single read
    int blockReply = 2000;    // each reply of a DebugUart/Uart block read
    int wordReply = 1000;     // each word reply of a DebugHost batch
    int drain = 1000;         // quiet line that ends the throwing away of late replies
    int drainLimit = 10000;   // longest throwing away, for a target that never goes quiet
    int chunkTail = 50;       // how long a lone block read listens for a surplus reply of its last chunk
    int breakDuration = 50;   // serial break
    int flushOnClose = 3000;  // for buffered output before the port closes
};

class SerialChannelWorker;

// DeviceChannel of the kinds DebugHost, DebugUart and Uart. Each operation
// is carried to the worker on the channel's own thread by a blocking queued
// signal; never call it from a listener (that runs on the worker thread).
class SerialChannel : public QObject, public DeviceChannel
{
    Q_OBJECT
    Q_INTERFACES(DeviceChannel)
public:
    explicit SerialChannel(const Logger& logger, QObject* parent = nullptr);
    ~SerialChannel() override;

    DeviceType type() const override { return kind; }
    void setType(DeviceType type) { kind = type; }
    // Sets the kind and emits callOpen; true when the port opened.
    bool open(DeviceType type, const QString& name, int baud,
              QSerialPort::FlowControl flowctrl = QSerialPort::NoFlowControl);
    // Why the last open failed (the system's words), empty after a success.
    QString openError() const;

    void setTimeouts(const SerialTimeouts& timeouts);
    SerialTimeouts timeouts() const;
    // Failure of a DebugUart/Uart block read that ends it (default 102).
    void setBlockReadFailureLimit(int limit);

    void comBreak() override;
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
    void addHostEventListener(ChannelEventListener* listener) override;
    void removeHostEventListener(ChannelEventListener* listener) override;
    void addPacketListener(ChannelPacketListener* listener, quint8 flowid) override;
    void removePacketListener(ChannelPacketListener* listener, quint8 flowid) override;
    int sendPacket(const QByteArray& packet) override;
    int sendPacketWithAck(const QByteArray& packet, QByteArray* response, int timeout) override;

signals:
    void callOpen(bool* res, DeviceChannel::DeviceType type, QString name, int baud,
                  QSerialPort::FlowControl flowctrl);
    void callClose();
    void callComBreak();
    void callSetLogEnabled(bool enabled);
    void callSetDumpEnabled(bool enabled);
    void callSetLogPattern(QString pattern);
    void callSetDumpPattern(QString pattern);
    void callAddHostEventListener(ChannelEventListener* listener);
    void callRemoveHostEventListener(ChannelEventListener* listener);
    void callAddPacketListener(ChannelPacketListener* listener, uchar flowid);
    void callRemovePacketListener(ChannelPacketListener* listener, uchar flowid);
    void callSendPacket(int* error, QByteArray packet);
    void callSendPacketWithAck(int* error, QByteArray packet, QByteArray* response, int timeout);
    void callReadi8(int* error, uint address, quint8* val);
    void callRead8(int* error, uint address, quint8* val);
    void callRead16(int* error, uint address, quint16* val);
    void callRead32(int* error, uint address, quint32* val);
    void callReadBlock(int* error, uint address, void* val, int size, ChannelReadProgressListener* listener);
    void callReadSpecial32(int* error, uint address, quint32* val);
    void callReadSpecialBlock(int* error, uint address, void* val, int size,
                              ChannelReadProgressListener* listener);
    void callWritei8(int* error, uint address, uchar val);
    void callWrite8(int* error, uint address, uchar val);
    void callWrite16(int* error, uint address, ushort val);
    void callWrite32(int* error, uint address, uint val);
    void callwriteBlock(int* error, uint address, const void* data, int size);
    void callwriteSpecial32(int* error, uint address, uint val);
    void callwriteSpecialBlock(int* error, uint address, const void* data, int size);

private:
    Logger logger;
    DeviceType kind = Uart;
    QThread thread;
    SerialChannelWorker* worker = nullptr;
};

// Owns the serial port and does every read and write of it, on the
// channel's thread. Frames and escapes outgoing packets, cuts incoming ones,
// waits for replies and queues unsolicited traffic for the listeners.
class SerialChannelWorker : public QObject
{
    Q_OBJECT
public:
    explicit SerialChannelWorker(const Logger& logger, QObject* parent = nullptr);
    ~SerialChannelWorker() override;

    // Set by the destroying thread; ends every wait.
    std::atomic<bool> quit{false};
    SerialTimeouts timeouts;
    int blockReadFailureLimit = 102;
    // Written by open only; read by the channel once callOpen has returned.
    QString openError;

public slots:
    void open(bool* res, DeviceChannel::DeviceType type, QString name, int baud,
              QSerialPort::FlowControl flowctrl);
    void close();
    void comBreak();
    void setLogEnabled(bool enabled);
    void setDumpEnabled(bool enabled);
    void setLogPattern(QString pattern);
    void setDumpPattern(QString pattern);
    void addHostEventListener(ChannelEventListener* listener);
    void removeHostEventListener(ChannelEventListener* listener);
    void addPacketListener(ChannelPacketListener* listener, uchar flowid);
    void removePacketListener(ChannelPacketListener* listener, uchar flowid);
    void sendPacket(int* error, QByteArray packet);
    void sendPacketWithAck(int* error, QByteArray packet, QByteArray* response, int timeout);
    void readi8(int* error, uint address, quint8* val);
    void read8(int* error, uint address, quint8* val);
    void read16(int* error, uint address, quint16* val);
    void read32(int* error, uint address, quint32* val);
    void readBlock(int* error, uint address, void* val, int size, ChannelReadProgressListener* listener);
    void readSpecial32(int* error, uint address, quint32* val);
    void readSpecialBlock(int* error, uint address, void* val, int size, ChannelReadProgressListener* listener);
    void writei8(int* error, uint address, uchar val);
    void write8(int* error, uint address, uchar val);
    void write16(int* error, uint address, ushort val);
    void write32(int* error, uint address, uint val);
    void writeBlock(int* error, uint address, const void* data, int size);
    void writeSpecial32(int* error, uint address, uint val);
    void writeSpecialBlock(int* error, uint address, const void* data, int size);
    void onReadyRead();
    void sendToListener();

private:
    struct QueuedEvent
    {
        qint64 msecs;
        quint32 event;
    };
    struct QueuedPacket
    {
        qint64 msecs;
        QByteArray packet;
    };

    // How much of the input is suspect after a failed exchange.
    enum class Stale { None, Partial, Replies };

    // Where the bytes of one block-read chunk go; `offset` is its place in
    // the current read, -1 for bytes outside it.
    struct ReadSpan
    {
        char* out = nullptr;
        quint32 address = 0;
        int length = 0;
        int offset = -1;
    };
    // The last chunk of a block read that another read of the same series
    // continues (see ChannelReadProgressListener::more), and whether its
    // surplus reply turned up in between.
    struct OpenChunk
    {
        ChannelReadProgressListener* listener = nullptr;
        quint8 code = 0;
        ReadSpan span;
        quint8 rid = 0;
        bool surplus = false;
    };

    int writePacket(const QByteArray& packet);
    void transmit(const QByteArray& packet);
    void markStale(Stale what, quint8 flow);
    void resync();
    bool surplusReply(quint8 rid, int wait);
    int transact(const QByteArray& request, QByteArray* reply, int timeout);
    QByteArray waitReply(quint8 flow, int timeout);
    void readAsync();
    void queueAsync(const QByteArray& packet);
    void settle();
    void receiveBytes();
    void closePort();

    quint8 takeRid();
    quint8 hostFlow() const;
    quint8 i8Flow() const;
    int singleRead(quint8 flow, quint8 code, quint32 address, int size, quint32* value);
    int singleWrite(quint8 flow, quint8 code, quint32 address, quint32 value, int size);
    int blockWrite(quint8 code, quint32 address, const void* data, int size);
    int chunkedBlockRead(quint8 code, quint32 address, void* val, int size,
                         ChannelReadProgressListener* listener);
    int wordBlockRead(quint32 address, void* val, int size, ChannelReadProgressListener* listener);

    friend class WaitScope;

    Logger logger;
    QSerialPort port;
    bool busy = false;
    quint8 rid = 1;
    HostPacketParser parser;
    Stale stale = Stale::None;
    OpenChunk openChunk;
    quint8 staleFlow = 0;
    int kind = DeviceChannel::Uart;
    ChannelListeners listeners;
    QList<QueuedEvent> eventQueue;
    QList<QueuedPacket> packetQueue;
    QTimer listenerTimer;
    BinaryDataDump recorder;
};
