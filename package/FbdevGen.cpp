/*
 * Builds a raw flash image in one of two layouts from a geometry and a series of partitions.
 * setGeometry must come first: startGeometry checks the geometry, derives the block counts and
 * fills the image with 0xFF, and checkPartition refuses any partition while the image is empty.
 * Physical blocks are filled strictly in order through pbWritten_, so partitions land in the order
 * they are added, whatever their start LB. V1 gives each erase block a header PB holding a table
 * of 3-byte entries, one per PB. V2 gives every PB a 4-byte head and an 8-byte tail that carries
 * the LB number and a check value.
 */
#include "FbdevGen.h"

#include "ByteWriter.h"
#include "Crc32.h"
#include "LargeBuffer.h"

#include <cstring>

namespace {

// GCC takes QByteArray::data() for the shared empty array and warns about
// every store through it; all offsets here are checked against the image.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif

// Raw images live in one QByteArray.
constexpr quint32 kMaxImageSize = quint32(kMaxByteArraySize);

} // namespace

quint32 fbdevPbCheck(const char* pb, quint32 pbSize)
{
    // The check covers every byte of the PB except its last four, which is where the result is
    // stored.
    quint32 crc = crc32(reinterpret_cast<const uchar*>(pb), int(pbSize - 4));
    // The stored value is never all zeros or all ones.
    if (crc == 0)
        crc = 1;
    else if (crc == 0xFFFFFFFF)
        crc = 0x7FFFFFFF;
    return crc;
}

bool FbdevGen::startGeometry(const FlashGeometry& g, int version)
{
    // State is reset before any check, so a failed call leaves an empty image and later partitions
    // are refused.
    geometry_ = g;
    numbers_ = FbdevNumbers();
    image_.clear();
    pbWritten_ = 0;
    if (g.phys_size == 0) {
        log_.error("invalid physical size %u", 0u);
        return false;
    }
    if (g.eb_size == 0 || g.pb_size == 0) {
        log_.error("invalid eb size %u", 0u);
        return false;
    }
    if (g.phys_start % g.eb_size != 0) {
        log_.error("invalid physical address %u (eb size %u)", g.phys_start, g.eb_size);
        return false;
    }
    if (g.phys_size % g.eb_size != 0) {
        log_.error("invalid physical size %u (eb size %u)", g.phys_size, g.eb_size);
        return false;
    }
    if (g.eb_size % g.pb_size != 0) {
        log_.error("invalid eb size %u (pb size %u)", g.eb_size, g.pb_size);
        return false;
    }
    // Geometries the layouts cannot describe: no room for the per-PB fields
    // or the header table, a PB size the header cannot store, LB numbers
    // beyond 16 bits, or no logical block at all.
    const quint32 pbPerEb = g.eb_size / g.pb_size;
    if (version == 2 && g.pb_size <= fbd::kV2Overhead) {
        log_.error("invalid pb size %u", g.pb_size);
        return false;
    }
    // The V1 header PB must fit the fixed header plus 3 bytes per PB of the erase block, and the
    // PB size is stored as 16 bits. For example, an EB of 0x10000 with PBs of 0x800 holds 32 PBs
    // and needs kV1HeaderSize + 96 bytes.
    if (version == 1 && (g.pb_size > 0xFFFF || quint64(fbd::kV1HeaderSize) + 3ull * pbPerEb > g.pb_size)) {
        log_.error("invalid pb size %u", g.pb_size);
        return false;
    }
    if (g.phys_size > kMaxImageSize) {
        log_.error("invalid physical size %u", g.phys_size);
        return false;
    }
    const qint64 lbCount = fbd::lbCount(g, version);
    if (lbCount <= 0) {
        log_.error("flash geometry leaves no logical block");
        return false;
    }
    if (lbCount > fbd::kMaxLbCount) {
        log_.error("too many logical blocks %lld", static_cast<long long>(lbCount));
        return false;
    }
    numbers_ = fbd::numbers(g, version);
    // PBs that no partition fills keep the 0xFF fill.
    image_ = QByteArray(int(g.phys_size), char(0xFF));
    return true;
}

bool FbdevGen::checkPartition(quint32 startLb, quint32 lbCount, const QByteArray& data) const
{
    if (image_.isEmpty()) {
        log_.error("flash geometry is not set");
        return false;
    }
    // The sums are done in 64 bits so that startLb + lbCount cannot wrap.
    if (quint64(startLb) + lbCount > numbers_.lbCount) {
        log_.error("invalid partition start %u, count %u", startLb, lbCount);
        return false;
    }
    if (quint64(data.size()) > quint64(lbCount) * numbers_.lbSize) {
        log_.error("partition size %d is too large", data.size());
        return false;
    }
    // Data must be whole LBs. It may be shorter than the partition, and the partition's remaining
    // LBs are then not written.
    if (data.size() % numbers_.lbSize != 0) {
        log_.error("partition size %d is not aligned", data.size());
        return false;
    }
    return true;
}

static void logGeometry(const Logger& log, const FlashGeometry& g, const FbdevNumbers& n)
{
    log.debug("flash address 0x%x, size 0x%x, EB 0x%x, PB 0x%x, PB count %u LB,count %u", g.phys_start,
              g.phys_size, g.eb_size, g.pb_size, n.pbCount, n.lbCount);
}

bool FbdevGenV1::setGeometry(const FlashGeometry& geometry)
{
    if (!startGeometry(geometry, 1))
        return false;
    logGeometry(log_, geometry_, numbers_);
    return true;
}

bool FbdevGenV1::addPartition(quint32 startLb, quint32 lbCount, const QByteArray& data)
{
    if (!checkPartition(startLb, lbCount, data))
        return false;
    const quint32 lbs = quint32(data.size()) / numbers_.lbSize;
    for (quint32 i = 0; i < lbs; ++i)
        if (!writeBlock(startLb + i, data.constData() + quint64(i) * numbers_.lbSize))
            return false;
    return true;
}

bool FbdevGenV1::writeBlock(quint32 lb, const char* data)
{
    const quint32 pbSize = geometry_.pb_size;
    const quint32 perEb = numbers_.pbPerEb;
    // When pbWritten_ reaches the start of an erase block, that PB becomes the header and the data
    // moves to the next PB.
    if (pbWritten_ % perEb == 0) {
        if (pbWritten_ >= numbers_.pbCount) {
            log_.error("too many blocks");
            return false;
        }
        char* h = image_.data() + quint64(pbWritten_) * pbSize;
        ByteWriter::putU32(h, 0xFFFFFF00u | fbd::kV1Marker);
        ByteWriter::putU32(h + 4, 1);
        ByteWriter::putU32(h + 8, fbd::kV1Version);
        ByteWriter::putU32(h + 12, geometry_.phys_start);
        ByteWriter::putU32(h + 16, geometry_.phys_size);
        ByteWriter::putU32(h + 20, geometry_.eb_size);
        ByteWriter::putU16(h + 24, quint16(pbSize));
        ++pbWritten_;
    }
    const quint32 n = pbWritten_++;
    // The entry for data PB n goes into the header of the erase block that holds n, at slot n %
    // perEb: the low 16 bits of the LB number, little-endian, then the marker.
    char* header = image_.data() + quint64(n / perEb) * geometry_.eb_size;
    char* entry = header + fbd::kV1HeaderSize + 3 * (n % perEb);
    entry[0] = char(lb & 0xFF);
    entry[1] = char((lb >> 8) & 0xFF);
    entry[2] = char(fbd::kV1Marker);
    memcpy(image_.data() + quint64(n) * pbSize, data, pbSize);
    return true;
}

bool FbdevGenV2::setGeometry(const FlashGeometry& geometry)
{
    if (!startGeometry(geometry, 2))
        return false;
    tag_ = geometryTag(geometry_);
    const quint32 pbSize = geometry_.pb_size;
    // Every PB gets the head and a zeroed tail, even PBs no partition fills; only PBs written by
    // addPartition get an LB number and a check value.
    for (quint32 k = 0; k < numbers_.pbCount; ++k) {
        char* pb = image_.data() + quint64(k) * pbSize;
        pb[0] = char(tag_);
        pb[1] = 1;
        pb[2] = 0;
        pb[3] = 0;
        memset(pb + pbSize - 8, 0, 8);
    }
    logGeometry(log_, geometry_, numbers_);
    return true;
}

bool FbdevGenV2::addPartition(quint32 startLb, quint32 lbCount, const QByteArray& data)
{
    if (!checkPartition(startLb, lbCount, data))
        return false;
    const quint32 pbSize = geometry_.pb_size;
    const quint32 lbSize = numbers_.lbSize;
    const quint32 lbs = quint32(data.size()) / lbSize;
    for (quint32 i = 0; i < lbs; ++i) {
        if (pbWritten_ >= numbers_.pbCount) {
            log_.error("too many blocks");
            return false;
        }
        char* pb = image_.data() + quint64(pbWritten_++) * pbSize;
        pb[0] = char(tag_);
        pb[1] = 1;
        pb[2] = 0;
        pb[3] = 0;
        // The payload follows the 4-byte head. The tail at pbSize - 8 holds the value 1, the LB
        // number, and then the check.
        memcpy(pb + 4, data.constData() + quint64(i) * lbSize, lbSize);
        ByteWriter::putU16(pb + pbSize - 8, 1);
        ByteWriter::putU16(pb + pbSize - 6, quint16(startLb + i));
        // The check is computed last, so it covers the head, the payload and the first four tail
        // bytes.
        ByteWriter::putU32(pb + pbSize - 4, fbdevPbCheck(pb, pbSize));
    }
    return true;
}
