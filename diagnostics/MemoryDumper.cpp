#include "MemoryDumper.h"

#include "BrelinkChannel.h"
#include "DiagConnection.h"
#include "FileIo.h"
#include "Format.h"
#include "HostMemoryProtocol.h"
#include "LargeBuffer.h"
#include "LodFile.h"

// Pieces split into the links' own chunks exactly as one read would.
static_assert(MemoryDumper::kPiece % HostMemory::UartBlockChunk == 0, "uart block chunks");
static_assert(MemoryDumper::kPiece % HostMemory::DebugHostBatch == 0, "debug host batches");
static_assert(MemoryDumper::kPiece % DiagConnection::kChunk == 0, "diag chunks");
static_assert(MemoryDumper::kPiece % BrelinkFrame::ReadChunk == 0, "brelink chunks");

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
    // Block reads move whole words: the link refuses any other range before
    // anything reaches the target. The reason goes first, so that it is not
    // read as a line after the failure.
    if (address % 4 != 0 || size % 4 != 0) {
        if (address % 4 != 0)
            logger.error("address 0x%08x is not a multiple of 4", address);
        else
            logger.error("size 0x%x is not a multiple of 4", size);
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
    // A large word-aligned range goes to the file piece by piece, so the
    // dump is never held whole. The pieces are whole multiples of every
    // link's own chunk, so the link sees the same requests as for one read.
    // Anything else (a range the link will refuse, an output that will not
    // open) takes the one-read path, which tells it as it always did.
    if (size > kPiece && address % 4 == 0 && size % 4 == 0 && size <= kMaxSize) {
        OutputFile out(fname);
        if (out.open())
            return dumpInPieces(out, fname, address, size);
    }
    const QByteArray data = readMemory(address, size);
    if (data.isEmpty())
        return false;
    return writeWholeFile(logger, fname, data);
}

bool MemoryDumper::dumpInPieces(OutputFile& out, const QString& fname, uint address, uint size)
{
    const QString pattern = formatString("dump at 0x%08x 0x%%1/0x%x", address, size);
    ChannelReadProgressLogListener listener(logger, pattern);
    // A short tail joins the last piece: every read stays large, and each
    // piece still starts on a whole number of link chunks.
    QByteArray pieces[2] = {largeBuffer(int(qMin<uint>(size, 2 * kPiece))),
                            largeBuffer(int(qMin<uint>(size, 2 * kPiece)))};
    // A piece goes to the file once the next one has been read: until then
    // a serial link may still find that the piece's end got a reply twice
    // and read it again into the piece's buffer.
    const char* ready = nullptr;
    int readySize = 0;
    for (uint done = 0, next = 0; done < size; next ^= 1) {
        const int n = int(size - done < 2 * kPiece ? size - done : kPiece);
        listener.more = done + uint(n) < size;
        char* piece = pieces[next].data();
        const int rc = connection->readSpecialBlock(address + done, piece, n, &listener);
        if (rc != 0) {
            logger.error("dump failed at 0x%08x/0x%x arrived 0x%x", address, size, uint(listener.total));
            return false;
        }
        if (ready)
            out.write(ready, readySize);
        ready = piece;
        readySize = n;
        done += uint(n);
    }
    out.write(ready, readySize);
    if (!out.commit()) {
        logger.error("failed to write %s", fname.toUtf8().constData());
        return false;
    }
    return true;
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
