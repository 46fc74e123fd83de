/*
 * Serves the DeviceChannel memory calls from an in-memory MemoryImage instead of a device. Reads
 * fill a small byte buffer and decode it with ByteReader, and writes encode with ByteWriter before
 * storing, so values move through the image as bytes. Every read and write returns 0, while the i8
 * and packet calls return Unsupported.
 */
#include "SimulateChannel.h"

#include "ByteReader.h"
#include "ByteWriter.h"

SimulateChannel::SimulateChannel(const Logger& logger, bool mips, QObject* parent)
    : QObject(parent), logger(logger), image(logger, mips)
{
}

int SimulateChannel::readi8(quint32, quint8*) { return ChannelError::Unsupported; }
int SimulateChannel::writei8(quint32, quint8) { return ChannelError::Unsupported; }

// Unloaded bytes come back as the fill byte, so a read always succeeds.
int SimulateChannel::read8(quint32 address, quint8* val)
{
    image.read(address, val, 1);
    return 0;
}

int SimulateChannel::read16(quint32 address, quint16* val)
{
    uchar b[2];
    image.read(address, b, 2);
    *val = ByteReader::u16At(b);
    return 0;
}

int SimulateChannel::read32(quint32 address, quint32* val)
{
    uchar b[4];
    image.read(address, b, 4);
    *val = ByteReader::u32At(b);
    return 0;
}

// No progress is reported through the listener: the copy out of the image happens in this one
// call.
int SimulateChannel::readBlock(quint32 address, void* val, int size, ChannelReadProgressListener*)
{
    image.read(address, val, size);
    return 0;
}

// Special accesses go to the same image as ordinary ones, so each sees the other's writes.
int SimulateChannel::readSpecial32(quint32 address, quint32* val) { return read32(address, val); }

int SimulateChannel::readSpecialBlock(quint32 address, void* val, int size, ChannelReadProgressListener* listener)
{
    return readBlock(address, val, size, listener);
}

int SimulateChannel::write8(quint32 address, quint8 val)
{
    image.write(address, &val, 1);
    return 0;
}

int SimulateChannel::write16(quint32 address, quint16 val)
{
    uchar b[2];
    ByteWriter::putU16(b, val);
    image.write(address, b, 2);
    return 0;
}

int SimulateChannel::write32(quint32 address, quint32 val)
{
    uchar b[4];
    ByteWriter::putU32(b, val);
    image.write(address, b, 4);
    return 0;
}

int SimulateChannel::writeBlock(quint32 address, const void* data, int size)
{
    // Null data or a size of zero or less stores nothing and still returns 0.
    if (data && size > 0)
        image.write(address, data, size);
    return 0;
}

int SimulateChannel::writeSpecial32(quint32 address, quint32 val) { return write32(address, val); }

int SimulateChannel::writeSpecialBlock(quint32 address, const void* data, int size)
{
    return writeBlock(address, data, size);
}

int SimulateChannel::sendPacket(const QByteArray&) { return ChannelError::Unsupported; }

int SimulateChannel::sendPacketWithAck(const QByteArray&, QByteArray*, int)
{
    return ChannelError::Unsupported;
}
