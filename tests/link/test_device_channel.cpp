/*
 * Checks the defaults DeviceChannel gives a subclass that overrides only type, read32, readBlock
 * and the two packet calls. It also checks the numeric values of the error codes and device types,
 * and how a SerialChannel behaves before any port is open. ReadOnlyChannel records each read it
 * serves, so a test can tell whether a default forwarded to it or answered on its own.
 */
#include "DeviceChannel.h"
#include "SerialChannel.h"

#include <gtest/gtest.h>

namespace {

// A channel that offers only 32-bit and block reads.
class ReadOnlyChannel : public DeviceChannel
{
public:
    DeviceType type() const override { return Simulate; }
    // Returns the address XOR 0xA5A5A5A5, so each address gives a distinct value: 0x1000 reads
    // 0xA5A5B5A5.
    int read32(quint32 address, quint32* val) override
    {
        reads32 << address;
        *val = address ^ 0xA5A5A5A5;
        return 0;
    }
    // Fills the buffer with 0x5A and, when a listener is given, reports the whole size to it in
    // one call.
    int readBlock(quint32 address, void* val, int size, ChannelReadProgressListener* listener) override
    {
        blocks << qMakePair(address, size);
        memset(val, 0x5A, size_t(size));
        if (listener)
            listener->onReadProgress(size);
        return 0;
    }
    int sendPacket(const QByteArray&) override { return 0; }
    int sendPacketWithAck(const QByteArray&, QByteArray*, int) override { return 0; }

    QList<quint32> reads32;
    QList<QPair<quint32, int>> blocks;
};

struct CountingListener : ChannelReadProgressListener
{
    void onReadProgress(int size) override { sizes << size; }
    QList<int> sizes;
};

}  // namespace

// readSpecial32 and readSpecialBlock forward to read32 and readBlock with the same address, buffer
// and listener; the recorded lists show one forwarded call each.
TEST(DeviceChannelDefaults, SpecialAccessesFallBackToPlainOnes)
{
    ReadOnlyChannel channel;
    quint32 v = 0;
    EXPECT_EQ(channel.readSpecial32(0x1000, &v), 0);
    EXPECT_EQ(v, 0x1000u ^ 0xA5A5A5A5);
    EXPECT_EQ(channel.reads32, QList<quint32>{0x1000});

    QByteArray buf(16, '\0');
    CountingListener listener;
    EXPECT_EQ(channel.readSpecialBlock(0x2000, buf.data(), 16, &listener), 0);
    EXPECT_EQ(buf, QByteArray(16, 0x5A));
    EXPECT_EQ(listener.sizes, QList<int>{16});
    // The null listener is forwarded too and the block still counts as served, which gives two
    // recorded blocks.
    EXPECT_EQ(channel.readSpecialBlock(0x2000, buf.data(), 16, nullptr), 0);
    EXPECT_EQ(channel.blocks.size(), 2);

    // Writes it does not offer stay unsupported through the special forms.
    const quint32 word = 1;
    // Since write32 and writeBlock are not overridden, their special forms end in the same
    // Unsupported code.
    EXPECT_EQ(channel.writeSpecial32(0x1000, 1), ChannelError::Unsupported);
    EXPECT_EQ(channel.writeSpecialBlock(0x1000, &word, 4), ChannelError::Unsupported);
}

// Every operation the subclass leaves out answers Unsupported without touching its output
// arguments. The listener and break calls accept null and do nothing visible.
TEST(DeviceChannelDefaults, UnofferedOperations)
{
    ReadOnlyChannel channel;
    quint8 b = 0x77;
    quint16 h = 0x7777;
    const quint32 word = 0;
    EXPECT_EQ(channel.readi8(0, &b), ChannelError::Unsupported);
    EXPECT_EQ(channel.read8(0, &b), ChannelError::Unsupported);
    EXPECT_EQ(channel.read16(0, &h), ChannelError::Unsupported);
    // The sentinel values show that a failed read writes nothing back.
    EXPECT_EQ(b, 0x77);
    EXPECT_EQ(h, 0x7777);
    EXPECT_EQ(channel.writei8(0, 1), ChannelError::Unsupported);
    EXPECT_EQ(channel.write8(0, 1), ChannelError::Unsupported);
    EXPECT_EQ(channel.write16(0, 1), ChannelError::Unsupported);
    EXPECT_EQ(channel.write32(0, 1), ChannelError::Unsupported);
    EXPECT_EQ(channel.writeBlock(0, &word, 4), ChannelError::Unsupported);
    EXPECT_EQ(channel.executeCmd("anything"), ChannelError::Unsupported);
    channel.comBreak();
    channel.addHostEventListener(nullptr);
    channel.removeHostEventListener(nullptr);
    channel.addPacketListener(nullptr, 0x98);
    channel.removePacketListener(nullptr, 0x98);
    // None of the defaults fall back on read32 or readBlock.
    EXPECT_TRUE(channel.reads32.isEmpty());
    EXPECT_TRUE(channel.blocks.isEmpty());
}

TEST(DeviceChannelDefaults, ErrorCodes)
{
    // The codes are consecutive negatives counting down from -8000 in this order, so Unsupported
    // is -8000 and RegisterFailed is -8009.
    const int codes[] = {ChannelError::Unsupported, ChannelError::Misaligned, ChannelError::BadLength,
                         ChannelError::NotOpen, ChannelError::Timeout, ChannelError::BadChecksum,
                         ChannelError::BadReply, ChannelError::Unmapped, ChannelError::Cancelled,
                         ChannelError::RegisterFailed};
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(codes[i], -8000 - i);
    // The device type enum starts with DebugHost at 0, and ChannelServer is 6.
    EXPECT_EQ(int(DeviceChannel::DebugHost), 0);
    EXPECT_EQ(int(DeviceChannel::ChannelServer), 6);
}

// Before open, every memory and packet operation answers NotOpen, while executeCmd answers
// Unsupported even so.
TEST(SerialChannelClosed, EveryOperationReportsNotOpen)
{
    SerialChannel channel{Logger()};
    // A new SerialChannel reports Uart until an open gives it another type.
    EXPECT_EQ(channel.type(), DeviceChannel::Uart);
    QObject* object = &channel;
    // qobject_cast has to reach the DeviceChannel part of the object at the same address that a
    // static cast gives.
    EXPECT_EQ(qobject_cast<DeviceChannel*>(object), static_cast<DeviceChannel*>(&channel));
    EXPECT_EQ(channel.executeCmd("x"), ChannelError::Unsupported);

    quint8 b = 0;
    quint16 h = 0;
    quint32 w = 0;
    QByteArray buf(64, '\0');
    QByteArray response = "stale";
    EXPECT_EQ(channel.read8(0, &b), ChannelError::NotOpen);
    EXPECT_EQ(channel.readi8(3, &b), ChannelError::NotOpen);
    EXPECT_EQ(channel.read16(0, &h), ChannelError::NotOpen);
    EXPECT_EQ(channel.read32(0, &w), ChannelError::NotOpen);
    EXPECT_EQ(channel.readSpecial32(0, &w), ChannelError::NotOpen);
    EXPECT_EQ(channel.readBlock(0, buf.data(), 64, nullptr), ChannelError::NotOpen);
    EXPECT_EQ(channel.readSpecialBlock(0, buf.data(), 64, nullptr), ChannelError::NotOpen);
    EXPECT_EQ(channel.write8(0, 1), ChannelError::NotOpen);
    EXPECT_EQ(channel.writei8(3, 0x80), ChannelError::NotOpen);
    EXPECT_EQ(channel.write16(0, 1), ChannelError::NotOpen);
    EXPECT_EQ(channel.write32(0, 1), ChannelError::NotOpen);
    EXPECT_EQ(channel.writeBlock(0, buf.constData(), 64), ChannelError::NotOpen);
    EXPECT_EQ(channel.writeSpecialBlock(0, buf.constData(), 64), ChannelError::NotOpen);
    EXPECT_EQ(channel.sendPacket(QByteArray::fromHex("AD0002FDFF02")), ChannelError::NotOpen);
    EXPECT_EQ(channel.sendPacketWithAck(QByteArray::fromHex("AD0002FDFF02"), &response, 10), ChannelError::NotOpen);
    // A break with no port open has to return without failing.
    channel.comBreak();
}

TEST(SerialChannelClosed, OpenOfMissingPortFails)
{
    SerialChannel channel{Logger()};
    // The open fails on a missing port but still keeps the requested type, and the link stays
    // closed.
    EXPECT_FALSE(channel.open(DeviceChannel::DebugUart, "/dev/korvex-no-such-port", 921600));
    EXPECT_EQ(channel.type(), DeviceChannel::DebugUart);
    quint32 w = 0;
    EXPECT_EQ(channel.read32(0, &w), ChannelError::NotOpen);
}

TEST(SerialChannelClosed, TimeoutsAreSettable)
{
    SerialChannel channel{Logger()};
    // Defaults: 2000 for a single read and for a block reply, 1000 for a word reply and for the
    // drain, and 50 for a break.
    const SerialTimeouts defaults = channel.timeouts();
    EXPECT_EQ(defaults.singleRead, 2000);
    EXPECT_EQ(defaults.blockReply, 2000);
    EXPECT_EQ(defaults.wordReply, 1000);
    EXPECT_EQ(defaults.drain, 1000);
    EXPECT_EQ(defaults.breakDuration, 50);
    // Only two fields are changed and checked, although setTimeouts takes the whole struct.
    SerialTimeouts t;
    t.singleRead = 7;
    t.drain = 3;
    channel.setTimeouts(t);
    EXPECT_EQ(channel.timeouts().singleRead, 7);
    EXPECT_EQ(channel.timeouts().drain, 3);
}
