#pragma once

#include "DeviceChannel.h"
#include "Logger.h"
#include "MemoryImage.h"

#include <QObject>

// The offline link: memory operations served from a MemoryImage on the
// caller's thread. Unloaded memory reads as 0xEE and every write is kept
// for the life of the channel; there are no packets.
class SimulateChannel : public QObject, public DeviceChannel
{
    Q_OBJECT
    Q_INTERFACES(DeviceChannel)
public:
    SimulateChannel(const Logger& logger, bool mips, QObject* parent = nullptr);

    MemoryImage& memoryImage() { return image; }

    DeviceType type() const override { return Simulate; }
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
    int sendPacket(const QByteArray& packet) override;
    int sendPacketWithAck(const QByteArray& packet, QByteArray* response, int timeout) override;

private:
    Logger logger;
    MemoryImage image;
};
