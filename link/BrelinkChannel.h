#pragma once

#include "DeviceChannel.h"
#include "HostPacket.h"
#include "Logger.h"

#include <QList>
#include <QMap>
#include <QTcpSocket>
#include <QThread>
#include <atomic>

// 0xBB frames of the host debug socket server: BB, big-endian N (bytes
// after the kind byte), kind, payload.
namespace BrelinkFrame {
enum Kind : quint8 {
    HostPacket = 0xB5,    // both ways: one whole 0xAD packet
    Register = 0xB0,      // to the server: 01 00 00 00, flow
    Memory = 0xFF,        // to the server: code, address, write data
    BlockRead = 0xFE,     // to the server: 3, address, byte count
    MemoryData = 0x7F,    // from the server: address, data
    WriteAck = 0x7E,      // from the server
};
enum Limits : int {
    ReadChunk = 2048,
    // Data of one write frame; the 16-bit length also counts the code and
    // the address, so a longer block is sent as several writes.
    WriteChunk = 0xF000,
};
QByteArray frame(quint8 kind, const QByteArray& payload);
}  // namespace BrelinkFrame

// Waits of the Brelink worker, in milliseconds. Tests shorten them.
struct BrelinkTimeouts
{
    int connect = 5000;
    int memoryReply = 2000;
    int flushOnClose = 3000;
    int drain = 1000;         // quiet stream that ends the throwing away after a failure
    int drainLimit = 10000;   // longest throwing away, for a server that never goes quiet
};

class BrelinkChannelWorker;

// DeviceChannel of the Brelink TCP bridge (kind 3). Each operation is
// carried to the worker on the channel's own thread by a blocking queued
// signal.
class BrelinkChannel : public QObject, public DeviceChannel
{
    Q_OBJECT
    Q_INTERFACES(DeviceChannel)
public:
    explicit BrelinkChannel(const Logger& logger, QObject* parent = nullptr);
    ~BrelinkChannel() override;

    DeviceType type() const override { return Brelink; }
    void setTimeouts(const BrelinkTimeouts& timeouts);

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
    void callOpen(bool* res, QString hostName, ushort port);
    void callClose();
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
    QThread thread;
    BrelinkChannelWorker* worker = nullptr;
};

// Owns the TCP socket to the server and does every read and write of it.
// Frames received without a request waiting are discarded: this link hands
// nothing to listeners.
class BrelinkChannelWorker : public QObject
{
    Q_OBJECT
public:
    explicit BrelinkChannelWorker(const Logger& logger, QObject* parent = nullptr);
    ~BrelinkChannelWorker() override;

    std::atomic<bool> quit{false};
    BrelinkTimeouts timeouts;

public slots:
    void open(bool* res, QString hostName, ushort port);
    void close();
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
    void writeBlock(int* error, uint address, const void* val, int size);
    void writeSpecial32(int* error, uint address, uint val);
    void writeSpecialBlock(int* error, uint address, const void* val, int size);
    void onReadyRead();

private:
    // What a wait matches: a bare frame of a kind (memory data, write
    // acknowledgement) or an 0xAD packet of a flow inside a 0xB5 frame.
    enum Match { BareFrame, HostFlow };

    QByteArray waitReply(Match match, quint8 value, int timeout);
    void drainInput();
    // Before each request: what came meanwhile is thrown away; after a
    // failed exchange also the frame it left half read and the frames
    // still on the way, once the stream is quiet.
    void resync();
    void failed() { stale = true; }
    void registerFlow(quint8 flow);
    int send(const QByteArray& packet);
    void writeFrame(const QByteArray& frame);
    int readMemory(quint8 code, quint32 address, int size, void* dst);
    int readMemoryBlock(quint32 address, void* dst, int size, ChannelReadProgressListener* listener);
    int writeMemory(quint32 address, quint8 code, int size, const void* src);
    void dropSocket();

    Logger logger;
    QString hostName;
    ushort hostPort = 0;
    QTcpSocket* socket = nullptr;
    bool busy = false;
    bool stale = false;
    HostPacketParser parser;
    ChannelListeners listeners;
};
