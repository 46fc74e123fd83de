#pragma once

#include "ChannelConnection.h"
#include "DeviceChannel.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QThread>
#include <QtEndian>

#include <atomic>

// A file the fixture step built.
inline QString fixture(const char* name)
{
    return QString(GDB_FIXTURE_DIR "/") + name;
}

// Target memory for the GDB server tests: RAM at 0x20000000 and nothing
// else; reads and writes outside it, or touching a range marked as failing,
// fail as unmapped. Every read is logged.
class GdbRamChannel : public DeviceChannel
{
public:
    static const quint32 kBase = 0x20000000;
    static const int kSize = 0x10000;

    GdbRamChannel() : ram(kSize, '\0') {}

    DeviceType type() const override { return Uart; }
    int read8(quint32 address, quint8* val) override { return readBlock(address, val, 1, nullptr); }
    int read32(quint32 address, quint32* val) override
    {
        quint8 b[4];
        const int rc = readBlock(address, b, 4, nullptr);
        if (rc == 0)
            *val = qFromLittleEndian<quint32>(b);
        return rc;
    }
    int readBlock(quint32 address, void* val, int size, ChannelReadProgressListener*) override
    {
        ++readCount;
        if (readDelayMs > 0)
            QThread::msleep(ulong(readDelayMs.load()));
        reads.append({address, size});
        if (!mapped(address, size))
            return ChannelError::Unmapped;
        memcpy(val, ram.constData() + (address - kBase), size_t(size));
        return 0;
    }
    int write8(quint32 address, quint8 val) override { return writeBlock(address, &val, 1); }
    int write32(quint32 address, quint32 val) override
    {
        quint8 b[4];
        qToLittleEndian(val, b);
        return writeBlock(address, b, 4);
    }
    int writeBlock(quint32 address, const void* data, int size) override
    {
        if (!mapped(address, size))
            return ChannelError::Unmapped;
        memcpy(ram.data() + (address - kBase), data, size_t(size));
        return 0;
    }
    int sendPacket(const QByteArray&) override { return ChannelError::Unsupported; }
    int sendPacketWithAck(const QByteArray&, QByteArray*, int) override { return ChannelError::Unsupported; }

    bool mapped(quint32 address, int size) const
    {
        const quint64 end = quint64(address) + quint64(size);
        if (address < kBase || end > quint64(kBase) + kSize)
            return false;
        for (const auto& f : failing) {
            if (address < f.first + f.second && end > f.first)
                return false;
        }
        return true;
    }

    void put32(quint32 address, quint32 value) { qToLittleEndian(value, ram.data() + (address - kBase)); }
    quint32 get32(quint32 address) const
    {
        return qFromLittleEndian<quint32>(reinterpret_cast<const uchar*>(ram.constData()) + (address - kBase));
    }
    void putBytes(quint32 address, const QByteArray& bytes) { ram.replace(int(address - kBase), bytes.size(), bytes); }

    QByteArray ram;
    QList<QPair<quint32, quint32>> failing;   // address, size
    QList<QPair<quint32, int>> reads;
    // For tests that watch the server's thread while it serves: reads so
    // far, and how long each takes, as over a slow link.
    std::atomic<int> readCount{0};
    std::atomic<int> readDelayMs{0};
};
