/*
 * Reports the 6120CP heaps: the byte pools osiCoreByteMemoryPool and osiDynByteMemoryPool, and the
 * block pools described by the a_osi_blockMeminfo array. Byte pools are walked along each block's
 * next pointer, and block pools are walked a fixed stride at a time. In both kinds of pool a used
 * block carries a 16-byte profile header and a tail byte after its user data that must read 0xFA.
 * Each block is printed with a two-character mark from the legend that report writes first.
 * ProfileHeader decodes the header for both walks, and the ELF set turns its lr into a caller
 * name.
 */
#include "HeapReport6120CP.h"

#include "ByteReader.h"
#include "ElfUtils.h"

#include <QTextStream>
#include <cstring>
#include <functional>

namespace {

// This value in the owner word marks a free byte-pool block.
constexpr quint32 kFreeOwner = 0xFFFFEEEE;
// The furthest byte read is at offset 8 + 255 + 16 - 1 = 278, so 280 bytes cover any pad.
constexpr int kBytePoolRead = 280;   // block head, up to 255 pad bytes, profile header

// The 16-byte header an allocation carries before its user data.
struct ProfileHeader
{
    quint32 thread = 0;
    quint8 memtype = 0;
    quint8 status = 0;
    quint8 link = 0;
    quint8 rc = 0;
    quint32 size = 0;
    quint32 lr = 0;

    static ProfileHeader parse(const uchar* p)
    {
        ProfileHeader h;
        h.thread = ByteReader::u32At(p);
        h.memtype = p[4];
        h.status = p[5];
        h.link = p[6];
        h.rc = p[7];
        h.size = ByteReader::u32At(p + 8);
        h.lr = ByteReader::u32At(p + 12);
        return h;
    }
};

}  // namespace

bool HeapReport6120CP::report(QTextStream& out)
{
    out << "HEAP REPORT\n\n"
        << "Output format of byte pool:\n"
        << "    address/next/pool/thread/memtype/status/link/rc/size/lr/pattern/caller\n\n"
        << "Output format of byte pool free block:\n"
        << "    address/next/size\n\n"
        << "Output format of block pool:\n"
        << "    address/pool/thread/memtype/status/link/rc/size/lr/pattern/caller\n\n"
        << "[  ]: normal block\n"
        << "[ -]: free block\n"
        << "[X?]: invalid block\n"
        << "    P invalid pool\n"
        << "    R invalid rc\n"
        << "    S invalid size\n"
        << "    F invalid tail pattern\n"
        << "    I invalid profile header\n"
        << QString(81, QLatin1Char('=')) << "\n";

    // A missing pool symbol skips that pool, and each pool is listed whatever the one before it
    // returned.
    for (const char* name : {"osiCoreByteMemoryPool", "osiDynByteMemoryPool"}) {
        uint address = 0;
        if (!findSymbol(QString::fromLatin1(name), address))
            continue;
        logger.info("%s address: 0x%x", name, address);
        out << "\n" << name << "\n";
        reportBytePool(out, address);
    }

    uint infoAddress = 0;
    uint infoSize = 0;
    // Without the block-pool table the report ends after the byte pools, and the result is still
    // true.
    if (!findSymbol("a_osi_blockMeminfo", infoAddress, infoSize))
        return true;
    logger.info("%s address: 0x%x size : %d", "a_osi_blockMeminfo", infoAddress, int(infoSize));
    // Each descriptor is 12 bytes (block memory address, size and count), so for example a 36-byte
    // symbol holds 3 descriptors.
    const uint count = infoSize / 12;
    for (uint i = 0; i < count; ++i) {
        out << formatString("\na_osi_blockMeminfo[%d]\n", int(i));
        reportBlockPool(out, infoAddress + 12 * i);
    }
    return true;
}

bool HeapReport6120CP::reportBytePool(QTextStream& out, quint32 control)
{
    // The pool control block is 18 words. Word 1 points to the pool's name, and words 6 and 7 give
    // the block area's start and size.
    uchar raw[72];
    if (connection->readBlock(control, raw, sizeof(raw), nullptr) != 0) {
        logger.error("failed to read block at 0x%x", control);
        return false;
    }
    quint32 w[18];
    for (int i = 0; i < 18; ++i)
        w[i] = ByteReader::u32At(raw + 4 * i);
    QByteArray name;
    if (connection->readString(w[1], &name, 255) != 0) {
        logger.error("failed to read string at 0x%x", w[1]);
        return false;
    }
    const quint32 start = w[6];
    const quint32 size = w[7];
    out << formatString("    id: 0x%x\n", w[0]);
    out << formatString("    name: %s\n", name.constData());
    out << formatString("    available: %d\n", int(w[2]));
    out << formatString("    fragments: %d\n", int(w[3]));
    out << formatString("    list: 0x%x\n", w[4]);
    out << formatString("    search: 0x%x\n", w[5]);
    out << formatString("    start: 0x%x\n", start);
    out << formatString("    size: %d\n", int(size));
    out << formatString("    owner: 0x%x\n", w[8]);
    out << formatString("    suspension_list: 0x%x\n", w[9]);
    out << formatString("    suspended_count: %d\n", int(w[10]));
    out << formatString("    created_next: 0x%x\n", w[11]);
    out << formatString("    created_previous: 0x%x\n", w[12]);
    out << formatString("    huge_memory_start: 0x%x\n", w[13]);
    out << formatString("    min_available: %d\n", int(w[14]));
    out << formatString("    available_list: 0x%x\n", w[15]);
    out << formatString("    mutex_ptr: 0x%x\n", w[16]);
    out << formatString("    huge_memory_watermark: 0x%x\n", w[17]);

    // Each block is listed as it is read, and the chain only moves
    // forward: the walk needs no limit of its own.
    const quint32 end = start + size;
    quint32 cur = start;
    // Each block needs room for its 8-byte head (next, owner) and a 16-byte profile header before
    // the area end.
    while (quint64(cur) + 24 <= end) {
        uchar block[kBytePoolRead];
        if (connection->readBlock(cur, block, kBytePoolRead, nullptr) < 0)
            return false;
        const quint32 next = ByteReader::u32At(block);
        const quint32 owner = ByteReader::u32At(block + 4);
        if (owner == kFreeOwner) {
            out << formatString("[%s] %08x %08x %08x %08x\n", " -", cur, next, owner, next - cur);
        } else if (owner != control) {
            out << formatString("[%s] %08x %08x %08x\n", "XP", cur, next, owner);
        } else {
            // The profile header follows 0 to 255 pad bytes. The pad is the first p for which
            // memtype reads 0xBE, status reads 0xAB and rc equals p, so rc records the pad; if no
            // p matches, the block is marked XR.
            int pad = -1;
            for (int p = 0; p <= 255; ++p) {
                if (block[12 + p] == 0xBE && block[13 + p] == 0xAB && block[15 + p] == p) {
                    pad = p;
                    break;
                }
            }
            if (pad < 0) {
                out << formatString("[%s] %08x %08x %08x\n", "XR", cur, next, owner);
            } else {
                const ProfileHeader h = ProfileHeader::parse(block + 8 + pad);
                const QByteArray callerName = elfFiles->symbolize(h.lr).toUtf8();
                // Without wrapping: a size that runs past the address space
                // is past the pool end too.
                const quint64 tail = quint64(cur) + 24 + quint64(pad) + h.size;
                // The tail is the byte after the user data, which follows the 8-byte head, the pad
                // and the 16-byte header. For example, cur 0x2000, pad 4 and size 0x40 give
                // 0x205C. A tail at or past the area end is printed XS with no pattern.
                if (tail >= end) {
                    out << formatString("[%s] %08x %08x %08x %08x %02x %02x %02x %02x %08x %08x -- %s\n", "XS", cur,
                                        next, owner, h.thread, h.memtype, h.status, h.link, h.rc, h.size, h.lr,
                                        callerName.constData());
                } else {
                    quint8 pattern = 0;
                    if (connection->read8(quint32(tail), &pattern) < 0)
                        return false;
                    // A tail byte other than 0xFA marks the block XF.
                    out << formatString("[%s] %08x %08x %08x %08x %02x %02x %02x %02x %08x %08x %02x %s\n",
                                        pattern == 0xFA ? "  " : "XF", cur, next, owner, h.thread, h.memtype,
                                        h.status, h.link, h.rc, h.size, h.lr, pattern, callerName.constData());
                }
            }
        }
        // The chain must move forward, else it would never end.
        if (next <= cur) {
            // The listing up to this block has already been written when the walk gives up.
            logger.error("byte pool chain does not move forward at 0x%x", cur);
            return false;
        }
        cur = next;
    }
    return true;
}

bool HeapReport6120CP::reportBlockPool(QTextStream& out, quint32 descriptor)
{
    // The 12-byte descriptor points to the pool control block, which is read next as 15 words.
    uchar raw[12];
    if (connection->readBlock(descriptor, raw, sizeof(raw), nullptr) != 0) {
        logger.error("failed to read block at 0x%x", descriptor);
        return false;
    }
    const quint32 blockMem = ByteReader::u32At(raw);
    const qint32 descSize = qint32(ByteReader::u32At(raw + 4));
    const qint32 num = qint32(ByteReader::u32At(raw + 8));
    out << formatString("    blockMem: 0x%x\n", blockMem);
    out << formatString("    size: %d\n", descSize);
    out << formatString("    num: %d\n", num);

    uchar ctl[60];
    if (connection->readBlock(blockMem, ctl, sizeof(ctl), nullptr) != 0) {
        logger.error("failed to read block at 0x%x", blockMem);
        return false;
    }
    quint32 w[15];
    for (int i = 0; i < 15; ++i)
        w[i] = ByteReader::u32At(ctl + 4 * i);
    QByteArray name;
    if (connection->readString(w[1], &name, 255) != 0) {
        logger.error("failed to read string at 0x%x", w[1]);
        return false;
    }
    // Total, start, area size and block size drive the walk, and the other words are printed as
    // read.
    const quint32 total = w[3];
    const quint32 start = w[5];
    const quint32 size = w[6];
    const quint32 blockSize = w[7];
    out << formatString("    id: 0x%x\n", w[0]);
    out << formatString("    name: 0x%x\n", w[1]);
    out << formatString("    available: %d\n", int(w[2]));
    out << formatString("    total: %d\n", int(total));
    out << formatString("    available_list: 0x%x\n", w[4]);
    out << formatString("    start: 0x%x\n", start);
    out << formatString("    size: %d\n", int(size));
    out << formatString("    block_size: %d\n", int(blockSize));
    out << formatString("    suspension_list: 0x%x\n", w[8]);
    out << formatString("    suspended_count: %d\n", int(w[9]));
    out << formatString("    created_next: 0x%x\n", w[10]);
    out << formatString("    created_previous: 0x%x\n", w[11]);
    out << formatString("    used_size: %d\n", int(w[12]));
    out << formatString("    malloc_size: %d\n", int(w[13]));
    out << formatString("    min_available: %d\n", int(w[14]));

    // stride <= size < 2^32 keeps the product inside 64 bits.
    const quint64 stride = quint64(blockSize) + 4;
    // Each block is an owner word plus block_size bytes, so the area must hold exactly total
    // blocks, and total must equal the descriptor's num. For example, block_size 60 gives stride
    // 64, so total 10 needs size 640; total 0 needs size 0.
    const bool sizeMatches = total == 0 ? size == 0 : (stride <= size && stride * total == size);
    if (!sizeMatches || total != quint32(num)) {
        logger.error("invalid block info");
        return false;
    }

    const quint64 areaEnd = quint64(start) + size;
    // One block: `head` holds what the area has of its 20 bytes from the
    // block's start (owner and profile header; a block smaller than a
    // profile header shows what follows it, the area's end reads as zero).
    const auto listBlock = [&](quint32 address, const uchar* head, int headBytes,
                               const std::function<int(quint32, quint8*)>& byteAt) {
        // qBound keeps a negative or oversized byte count from copying outside the 20-byte buffer.
        uchar bytes[20] = {};
        memcpy(bytes, head, size_t(qBound(0, headBytes, 20)));
        const quint32 owner = ByteReader::u32At(bytes);
        // An owner equal to the control block's address marks a used block.
        if (owner == blockMem) {
            const ProfileHeader h = ProfileHeader::parse(bytes + 4);
            const QByteArray callerName = elfFiles->symbolize(h.lr).toUtf8();
            // A header that fits but does not read memtype 0xBC, status 0xAB and rc 0 is marked
            // XI.
            const char* mark = nullptr;
            // The 4-byte owner, the 16-byte header, the size bytes and 1 pattern byte must fit in
            // the stride, so with stride 64 the largest valid size is 43. This also keeps the
            // pattern byte inside the block, and so inside the window.
            if (quint64(h.size) + 21 > stride)
                mark = "XS";
            else if (h.rc != 0 || h.memtype != 0xBC || h.status != 0xAB)
                mark = "XI";
            if (mark) {
                out << formatString("[%s] %08x %08x %08x %02x %02x %02x %02x %08x %08x -- %s\n", mark, address, owner,
                                    h.thread, h.memtype, h.status, h.link, h.rc, h.size, h.lr,
                                    callerName.constData());
                return true;
            }
            quint8 pattern = 0;
            // The pattern byte sits right after the user data, at offset 20 + size, and only a
            // failed read of it returns false.
            if (byteAt(20 + h.size, &pattern) != 0)
                return false;
            out << formatString("[%s] %08x %08x %08x %02x %02x %02x %02x %08x %08x %02x %s\n",
                                pattern == 0xFA ? "  " : "XF", address, owner, h.thread, 0xbc, 0xab, h.link, 0, h.size,
                                h.lr, pattern, callerName.constData());
        } else if (owner != 0 && (owner < start || owner >= areaEnd)) {
            // Reached only when the owner is neither 0 nor inside the area. An owner of 0, or any
            // address inside the area, is not listed at all.
            out << formatString("[%s] %08x %08x\n", "XP", address, owner);
        }
        return true;
    };

    // The area is read a window of whole blocks at a time (with the few
    // bytes after the last one that a tiny block's header reaches into).
    const quint64 perWindow = stride <= kAreaChunk ? kAreaChunk / stride : 1;
    QByteArray window;
    for (quint64 k = 0; k < total;) {
        const quint64 n = qMin<quint64>(perWindow, total - k);
        const quint64 offset = k * stride;
        const quint32 at = start + quint32(offset);
        if (stride <= kAreaChunk) {
            // The 20 extra bytes give the last block in a window a full header even when its
            // stride is under 20, and the read is capped at the area's end.
            window.resize(int(qMin<quint64>(n * stride + 20, size - offset)));
            if (connection->readBlock(at, window.data(), window.size(), nullptr) != 0) {
                logger.error("failed to read block at 0x%x", at);
                return false;
            }
            for (quint64 j = 0; j < n; ++j) {
                const int from = int(j * stride);
                const uchar* block = reinterpret_cast<const uchar*>(window.constData()) + from;
                // Reads from the window already fetched, so it never fails.
                listBlock(at + quint32(from), block, window.size() - from, [&](quint32 i, quint8* b) {
                    *b = block[i];
                    return 0;
                });
            }
        } else {
            // A block larger than a window: its head, and its tail byte alone.
            uchar head[20];
            if (connection->readBlock(at, head, sizeof(head), nullptr) != 0) {
                logger.error("failed to read block at 0x%x", at);
                return false;
            }
            // listBlock returns false only when the read of the pattern byte fails.
            const bool listed = listBlock(at, head, sizeof(head), [&](quint32 i, quint8* b) {
                return connection->read8(at + i, b);
            });
            if (!listed) {
                logger.error("failed to read block at 0x%x", at);
                return false;
            }
        }
        k += n;
    }
    return true;
}
