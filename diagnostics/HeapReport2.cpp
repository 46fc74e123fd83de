/*
 * Walks the heaps listed in the gOsiHeaps table, where each nonzero entry points to a 264-byte
 * control block. Each heap's pool is walked block by block from its start and then along its 25
 * free lists, and each block is listed with the errors its header and tail show. report reads the
 * table and the memory context type, and reportHeap prints one heap. collectBlocks gathers the
 * heap's blocks into an address-ordered map through walkBlocks, and readBlockHeader decodes and
 * checks one block. memCtxType and blockLimitHit are shared by these calls: report sets the first,
 * and collectBlocks resets the second for each heap.
 */
#include "HeapReport2.h"

#include "ByteReader.h"
#include "ElfUtils.h"

#include <QSet>
#include <QTextStream>
#include <QtEndian>

namespace {

const QString kRule64 = QString(64, QLatin1Char('=')) + "\n";

}  // namespace

// Bytes 2 and 3 are not read. Each free-list head is the first word of an 8-byte entry starting at
// offset 64; the last is at 256, so at most 260 of the 264 bytes are used.
HeapControlBlock HeapControlBlock::parse(quint32 self, const uchar* bytes)
{
    HeapControlBlock h;
    h.self = self;
    h.kind = bytes[0];
    h.index = bytes[1];
    h.address = ByteReader::u32At(bytes + 4);
    h.size = ByteReader::u32At(bytes + 8);
    h.poolStart = ByteReader::u32At(bytes + 12);
    h.poolEnd = ByteReader::u32At(bytes + 16);
    h.avail = ByteReader::u32At(bytes + 20);
    for (int i = 0; i < 25; ++i)
        h.freeLists[i] = ByteReader::u32At(bytes + 64 + 8 * i);
    return h;
}

bool HeapReport2::report(QTextStream& out)
{
    // The type is 2 unless the target's gMemCtxType holds 1 or 2; any other value is logged and 2
    // is kept. Used blocks of type 1 have no tail byte to check or print.
    memCtxType = 2;
    uint ctxAddress = 0;
    if (findSymbol("gMemCtxType", ctxAddress)) {
        quint32 value = 0;
        if (connection->read32(ctxAddress, &value) != 0) {
            logger.error("failed to read word at 0x%x", ctxAddress);
            return false;
        }
        if (value == 1 || value == 2)
            memCtxType = int(value);
        else
            logger.error("symbol %s value invalid %d", "gMemCtxType", int(value));
    }

    uint tableAddress = 0;
    uint tableSize = 0;
    if (!findSymbol("gOsiHeaps", tableAddress, tableSize)) {
        logger.error("cannot find symbol %s", "gOsiHeaps");
        return false;
    }
    // The table is read a piece at a time as it is walked: memory stays
    // bounded whatever size the symbol claims.
    const uint count = tableSize / 4;
    QByteArray table;
    uint tableFirst = 0;
    // Loads up to kTableChunk/4 entries starting at index first. For example, 40000 entries load
    // as 16384 at 0, 16384 at 16384 and 7232 at 32768.
    const auto loadTable = [&](uint first) {
        const uint n = qMin(count - first, kTableChunk / 4);
        const quint32 at = tableAddress + 4 * first;
        table.resize(int(4 * n));
        if (connection->readBlock(at, table.data(), table.size(), nullptr) != 0) {
            logger.error("failed to read 0x%x, size 0x%x", at, 4 * n);
            return false;
        }
        tableFirst = first;
        return true;
    };
    if (count > 0 && !loadTable(0))
        return false;

    out << "H E A P   R E P O R T\n" << kRule64 << "* block size includes block header (8 bytes)\n";

    for (uint i = 0; i < count; ++i) {
        // Reloads once i runs past the piece held: with tableFirst 0 and 16384 entries loaded, i =
        // 16384 gives 16384 >= 16384.
        if (i - tableFirst >= uint(table.size()) / 4 && !loadTable(i))
            return false;
        const quint32 entry = ByteReader::u32At(reinterpret_cast<const uchar*>(table.constData()) + 4 * (i - tableFirst));
        if (entry == 0)
            continue;
        logger.debug("parse heap at 0x%x", entry);
        uchar raw[HeapControlBlock::kSize];
        if (connection->readBlock(entry, raw, HeapControlBlock::kSize, nullptr) != 0) {
            logger.error("failed to read 0x%x, size 0x%x", entry, uint(HeapControlBlock::kSize));
            return false;
        }
        const HeapControlBlock heap = HeapControlBlock::parse(entry, raw);
        // A control block of another kind is logged and skipped, and the remaining heaps are still
        // listed.
        if (heap.kind != 0) {
            logger.error("invalid heap type %d", int(heap.kind));
            continue;
        }
        if (!reportHeap(heap, out))
            return false;
    }
    return true;
}

bool HeapReport2::reportHeap(const HeapControlBlock& heap, QTextStream& out)
{
    out << "\nHeap\n" << kRule64;
    out << formatString("    address: 0x%x\n", heap.address);
    out << formatString("    size: 0x%x\n", heap.size);
    out << formatString("    avail: 0x%x\n", heap.avail);
    out << formatString("    pool_start: 0x%x\n", heap.poolStart);
    out << formatString("    pool_end: 0x%x\n", heap.poolEnd);

    const quint32 heapEnd = heap.address + heap.size;
    // The pool must lie inside the heap. For address 0x1000 and size 0x800, heapEnd is 0x1800, so
    // pool_start must be above 0x1000 and at most 0x1800, and pool_end must be above pool_start
    // and at most 0x1800.
    const bool poolOk = heap.poolStart < heap.poolEnd && heap.poolStart > heap.address &&
                        heap.poolStart <= heapEnd && heap.poolEnd > heap.address && heap.poolEnd <= heapEnd;
    if (!poolOk) {
        out << "    X pool start/end error\n" << "\n";
        // A bad pool still returns true, so the report goes on to the next heap.
        return true;
    }

    out << "\n";
    if (memCtxType == 1)
        out << formatString("%15s %10s %8s %3s\n", "address", "caller", "size", "ref");
    else
        out << formatString("%15s %10s %8s %3s %4s\n", "address", "caller", "size", "ref", "tail");

    HeapBlockMap blocks;
    if (!collectBlocks(heap, blocks))
        return false;

    for (const HeapBlockInfo& b : qAsConst(blocks)) {
        // X marks a block with any error bit set, and '-' marks a free block (reference count 0).
        // The map yields blocks in address order.
        const char mark = b.errors ? 'X' : ' ';
        const char freeMark = b.refCount == 0 ? '-' : ' ';
        const QByteArray name = elfFiles->symbolize(b.caller).toUtf8();
        if (memCtxType == 1)
            out << formatString("[%c%c] 0x%08x 0x%08x %8d  %2d %s\n", mark, freeMark, b.address, b.caller,
                                int(b.size), b.refCount, name.constData());
        else
            out << formatString("[%c%c] 0x%08x 0x%08x %8d  %2d   %02x %s\n", mark, freeMark, b.address, b.caller,
                                int(b.size), b.refCount, b.tailByte, name.constData());
        if (b.errors & HeapBlockInfo::SizeError)
            out << "   X block size error\n";
        if (b.errors & HeapBlockInfo::IndexError)
            out << "   X block index error\n";
        if (b.errors & HeapBlockInfo::TailPointerError)
            out << "   X block tail pointer error\n";
        if (b.errors & HeapBlockInfo::TailPatternError)
            out << "   X block tail pattern error\n";
    }
    // Every block found is held until the heap is listed, so a walk has a
    // limit; a reader of the report must see that it is not whole.
    if (blockLimitHit)
        out << formatString("    X walk stopped after %d blocks, the heap holds more\n", maxBlocks);
    return true;
}

bool HeapReport2::collectBlocks(const HeapControlBlock& heap, HeapBlockMap& blocks)
{
    // The address walk ends at a block that is corrupt or cannot be read. The free-list pass below
    // then reaches blocks past that point by walking on from each listed block not yet collected.
    blocks.clear();
    blockLimitHit = false;
    walkBlocks(heap, heap.poolStart, blocks);

    logger.debug("parse free list");
    for (int list = 0; list < 25; ++list) {
        // A list that comes back to a block it has already passed would
        // never end: it ends there.
        QSet<quint32> followed;
        quint32 a = heap.freeLists[list];
        while (a != 0 && !blockLimitHit) {
            if (followed.contains(a))
                break;
            followed.insert(a);
            if (!blocks.contains(a))
                walkBlocks(heap, a, blocks);
            auto it = blocks.constFind(a);
            if (it == blocks.constEnd())
                break;
            // The address of the next free block is the third word of the header.
            a = ByteReader::u32At(it->header + 8);
        }
    }
    return true;
}

int HeapReport2::walkBlocks(const HeapControlBlock& heap, quint32 address, HeapBlockMap& blocks)
{
    int count = 0;
    quint64 a = address;
    while (a < heap.poolEnd) {
        // A known address ends the walk, so a walk started from a free list stops where it meets
        // blocks already collected. A zero-size block is inserted, and on the next pass its own
        // address ends the walk.
        if (blocks.contains(quint32(a)) || a < heap.poolStart)
            break;
        // The limit is checked before each insert, so the map never holds more than maxBlocks
        // entries, and the error is logged once per heap.
        if (blocks.size() >= maxBlocks) {
            if (!blockLimitHit)
                logger.error("too many blocks in heap at 0x%x", heap.self);
            blockLimitHit = true;
            break;
        }
        HeapBlockInfo info;
        // A header that cannot be read ends the walk without adding the block.
        if (!readBlockHeader(heap, quint32(a), info))
            break;
        blocks.insert(quint32(a), info);
        ++count;
        // Without wrapping: a block that runs past the end of the address
        // space ends the walk rather than restarting it at address 0.
        a += info.size;
    }
    return count;
}

bool HeapReport2::readBlockHeader(const HeapControlBlock& heap, quint32 address, HeapBlockInfo& info)
{
    logger.debug("parse block at 0x%x", address);
    if (connection->readBlock(address, info.header, 16, nullptr) != 0) {
        logger.error("failed to read 0x%x, size 0x%x", address, 0x10u);
        return false;
    }
    // Word 0 holds the caller halved. Word 1 packs the size in 8-byte units (bits 0-21), the
    // reference count (bits 22-27) and the heap index (bits 28-31); for example, w1 = 0x10400004
    // gives size 32, count 1 and index 1.
    const quint32 w0 = ByteReader::u32At(info.header);
    const quint32 w1 = ByteReader::u32At(info.header + 4);
    info.address = address;
    info.caller = w0 << 1;
    info.size = (w1 & 0x3FFFFF) * 8;
    info.refCount = int((w1 >> 22) & 0x3F);
    info.index = int(w1 >> 28);
    info.tailPointer = 0;
    info.tailByte = 0;
    info.errors = 0;

    if (quint64(address) + info.size > heap.poolEnd || info.size == 0)
        info.errors |= HeapBlockInfo::SizeError;
    if (info.index != heap.index)
        info.errors |= HeapBlockInfo::IndexError;
    // With a bad size the tail address cannot be relied on, so no tail is read, and the block is
    // kept with its error bits.
    if (info.errors & HeapBlockInfo::SizeError)
        return true;

    // A free block must end with a word that points back to its own start. Under context type 2, a
    // used block must end with the byte 0xFD.
    if (info.refCount == 0) {
        const quint32 at = address + info.size - 4;
        if (connection->read32(at, &info.tailPointer) != 0) {
            logger.error("failed to read word at 0x%x", at);
            return false;
        }
        if (info.tailPointer != address)
            info.errors |= HeapBlockInfo::TailPointerError;
    } else if (memCtxType == 2) {
        const quint32 at = address + info.size - 1;
        if (connection->read8(at, &info.tailByte) != 0) {
            logger.error("failed to read byte at 0x%x", at);
            return false;
        }
        if (info.tailByte != 0xFD)
            info.errors |= HeapBlockInfo::TailPatternError;
    }
    return true;
}
