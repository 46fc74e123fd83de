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
    // A serial block read listens a moment after its last chunk for a
    // reply sent twice: there the pieces are larger, so that wait is paid
    // rarely.
    const DeviceChannel::DeviceType kind = connection->type();
    const uint unit = kind == DeviceChannel::Uart || kind == DeviceChannel::DebugUart ? kSerialPiece : kPiece;
    // A short tail joins the last piece: every read stays large, and each
    // piece still starts on a whole number of link chunks.
    QByteArray piece = largeBuffer(int(qMin<uint>(size, 2 * unit)));
    for (uint done = 0; done < size;) {
        const int n = int(size - done < 2 * unit ? size - done : unit);
        const int rc = connection->readSpecialBlock(address + done, piece.data(), n, &listener);
        if (rc != 0) {
            logger.error("dump failed at 0x%08x/0x%x arrived 0x%x", address, size, uint(listener.total));
            return false;
        }
        out.write(piece.constData(), n);
        done += uint(n);
    }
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
