#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QtGlobal>

// Results of the link layer besides 0 (success).
struct ChannelError
{
    enum Code : int {
        Unsupported = -8000,
        Misaligned = -8001,
        BadLength = -8002,
        NotOpen = -8003,
        Timeout = -8004,
        BadChecksum = -8005,
        BadReply = -8006,
        Unmapped = -8007,
        Cancelled = -8008,
        RegisterFailed = -8009,
    };
};

// Receives the 4-byte host events the target sends unasked. Called on the
// channel's worker thread.
class ChannelEventListener
{
public:
    virtual ~ChannelEventListener() = default;
    virtual void onHostEvent(qint64 msecsSinceEpoch, quint32 event) = 0;
};

// Receives unsolicited packets of one flow, header and checksum included.
class ChannelPacketListener
{
public:
    virtual ~ChannelPacketListener() = default;
    virtual void onPacket(qint64 msecsSinceEpoch, const QByteArray& packet) = 0;
};

// The listeners a channel worker serves: host events, and packets by flow
// id. Each is held once; a flow without listeners leaves the map.
struct ChannelListeners {
    QList<ChannelEventListener*> host;
    QMap<quint8, QList<ChannelPacketListener*>> packets;

    void addHost(ChannelEventListener* listener);
    void removeHost(ChannelEventListener* listener);
    void addPacket(ChannelPacketListener* listener, quint8 flowid);
    void removePacket(ChannelPacketListener* listener, quint8 flowid);
};

// Told the size of each piece of a block read; the owner may set `cancel`.
class ChannelReadProgressListener
{
public:
    virtual ~ChannelReadProgressListener() = default;
    virtual void onReadProgress(int size) = 0;
    bool cancel = false;
    // Set by a caller that reads one range in consecutive block reads, each
    // starting where the one before ended, on every read but the last; it
    // leaves each read's buffer alone until the next read has returned. A
    // serial link then checks the end of one read for a reply sent twice
    // during the next, and reads that part again into the earlier buffer,
    // rather than listen for such a reply after every read.
    bool more = false;
};

// The link to one target. Implementations derive from QObject first and
// from this second; every memory and packet operation returns 0 or a
// ChannelError.
class DeviceChannel
{
public:
    enum DeviceType {
        DebugHost = 0,
        DebugUart = 1,
        Uart = 2,
        Brelink = 3,
        Simulate = 4,
        Diag = 5,
        ChannelServer = 6,
    };

    virtual ~DeviceChannel() = default;

    virtual DeviceType type() const = 0;
    virtual void comBreak() {}

    virtual int readi8(quint32 address, quint8* val);
    virtual int read8(quint32 address, quint8* val);
    virtual int read16(quint32 address, quint16* val);
    virtual int read32(quint32 address, quint32* val);
    virtual int readBlock(quint32 address, void* val, int size, ChannelReadProgressListener* listener);
    virtual int readSpecial32(quint32 address, quint32* val);
    virtual int readSpecialBlock(quint32 address, void* val, int size, ChannelReadProgressListener* listener);

    virtual int writei8(quint32 address, quint8 val);
    virtual int write8(quint32 address, quint8 val);
    virtual int write16(quint32 address, quint16 val);
    virtual int write32(quint32 address, quint32 val);
    virtual int writeBlock(quint32 address, const void* data, int size);
    virtual int writeSpecial32(quint32 address, quint32 val);
    virtual int writeSpecialBlock(quint32 address, const void* data, int size);

    virtual void addHostEventListener(ChannelEventListener*) {}
    virtual void removeHostEventListener(ChannelEventListener*) {}
    virtual void addPacketListener(ChannelPacketListener*, quint8 /*flowid*/) {}
    virtual void removePacketListener(ChannelPacketListener*, quint8 /*flowid*/) {}

    virtual int sendPacket(const QByteArray& packet) = 0;
    virtual int sendPacketWithAck(const QByteArray& packet, QByteArray* response, int timeout) = 0;

    virtual int executeCmd(const QString& cmd);
};

#define DeviceChannel_iid "DeviceChannel"
Q_DECLARE_INTERFACE(DeviceChannel, DeviceChannel_iid)

Q_DECLARE_METATYPE(DeviceChannel::DeviceType)
Q_DECLARE_METATYPE(ChannelReadProgressListener*)
Q_DECLARE_METATYPE(ChannelEventListener*)
Q_DECLARE_METATYPE(ChannelPacketListener*)
