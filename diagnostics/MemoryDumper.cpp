#include "MemoryDumper.h"

#include "FileIo.h"
#include "LargeBuffer.h"
#include "Format.h"
#include "LodFile.h"

MemoryDumper::MemoryDumper(const Logger& logger, const QSharedPointer<BaseConnection>& connection)
    : logger(logger), connection(connection)
{
}

QByteArray MemoryDumper::readMemory(uint address, uint size)
{
    const QString pattern = formatString("dump at 0x%08x 0x%%1/0x%x", address, size);
    ChannelReadProgressLogListener listener(logger, pattern);
    if (size > kMaxSize) {
        logger.error("dump failed at 0x%08x/0x%x arrived 0x%x", address, size, 0u);
        return QByteArray();
    }
    QByteArray data = largeBuffer(int(size));
    int rc = connection->readSpecialBlock(address, &data, int(size), &listener);
    if (rc != 0) {
        logger.error("dump failed at 0x%08x/0x%x arrived 0x%x", address, size, uint(listener.total));
        return QByteArray();
    }
    return data;
}

bool MemoryDumper::dumpBin(const QString& fname, uint address, uint size)
{
    const QByteArray data = readMemory(address, size);
    if (data.isEmpty())
        return false;
    return writeWholeFile(logger, fname, data);
}

bool MemoryDumper::dumpLod(const QString& fname, uint address, uint size)
{
    const QByteArray data = readMemory(address, size);
    if (data.isEmpty())
        return false;
    LodFile lod(logger);
    lod.addPacket(address, data);
    return lod.save(fname, false);
}
