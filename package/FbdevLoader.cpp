/*
 * Rebuilds the logical image from a raw flash image in one of two layouts. FBD1 takes its geometry
 * from the header in PB 0 of the first EB, and each marked EB has a table that maps its PBs to
 * LBs. FBD2 takes its geometry from the caller, and each PB carries its own tag, LB number and
 * check word. Each load first clears the previous result. It then fixes geometry_ and calls
 * acceptGeometry, which sets numbers_ and an all-0xFF image. Last, it walks the EBs in order, so a
 * later copy of an LB overwrites an earlier one. A failure logs a cause through reason, which
 * needs a source, and then a short line of its own.
 */
#include "FbdevLoader.h"

#include "ByteReader.h"
#include "FbdevGen.h"
#include "FileIo.h"
#include "Format.h"

#include <cstring>

namespace {

// Each nonzero field of `wanted` must equal the FBD1 header's value.
bool headerMatches(const QByteArray& raw, const FlashGeometry& wanted)
{
    // Offsets 12, 16 and 20 hold the start, size and EB size as 32-bit values, and offset 24 holds
    // the PB size as 16 bits; a zero geometry from the caller matches any header.
    const char* h = raw.constData();
    return (wanted.phys_start == 0 || wanted.phys_start == ByteReader::u32At(h + 12)) &&
           (wanted.phys_size == 0 || wanted.phys_size == ByteReader::u32At(h + 16)) &&
           (wanted.eb_size == 0 || wanted.eb_size == ByteReader::u32At(h + 20)) &&
           (wanted.pb_size == 0 || wanted.pb_size == ByteReader::u16At(h + 24));
}

} // namespace

bool FbdevLoader::loadFile(const QString& path, const FlashGeometry& geometry)
{
    QByteArray raw;
    if (!readInputFile(log_, path, raw))
        return false;
    // The source is set before load, so that load's reasons name the file.
    setSource(path);
    return load(raw, geometry);
}

void FbdevLoader::reason(const QByteArray& what) const
{
    // Without a source, as in a load straight from memory, the cause is dropped and only the
    // format's short line is logged.
    if (!source_.isEmpty())
        log_.error("%s%s%s", source_.constData(), what.startsWith("is ") ? " " : ": ", what.constData());
}

void FbdevLoader::tooShort(qint64 size, quint64 least, const char* what) const
{
    // An empty input reads as "<source> is empty: ...", because reason puts a space rather than a
    // colon before "is ".
    reason(size == 0 ? formatByteArray("is empty: %s of 0x%llx bytes expected", what, least)
                     : formatByteArray("%lld bytes, %s holds 0x%llx", size, what, least));
}

bool FbdevLoader::acceptGeometry(const QByteArray& raw, int version)
{
    const FlashGeometry& g = geometry_;
    // Each refusal says why: the caller's own line names no cause.
    const auto refuse = [&](const char* why) {
        log_.error("invalid flash geometry 0x%x,0x%x,0x%x,0x%x: %s", g.phys_start, g.phys_size, g.eb_size,
                   g.pb_size, why);
        return false;
    };
    if (!fbd::divisible(g))
        return refuse("the size must be whole erase blocks, an erase block whole physical blocks");
    // Example: eb_size 0x10000 and pb_size 0x800 give 32 PBs per EB, and phys_size 0x20000 gives 2
    // EBs, the least allowed.
    if (g.eb_size / g.pb_size <= 1 || g.phys_size / g.eb_size < 2)
        return refuse("at least 2 erase blocks of at least 2 physical blocks expected");
    // The per-PB fields and the header table must fit their PB.
    if (version == 2 && g.pb_size <= fbd::kV2Overhead)
        return refuse("a physical block leaves no room past its 12 bytes of fields");
    // PB 0 must hold the header plus 3 table bytes for each PB of the EB: with 32 PBs per EB, that
    // is kV1HeaderSize + 96 bytes.
    if (version == 1 && quint64(fbd::kV1HeaderSize) + 3ull * (g.eb_size / g.pb_size) > g.pb_size)
        return refuse("the table of an erase block does not fit its header block");
    if (fbd::lbCount(g, version) <= 0)
        return refuse("no logical block");
    // The file size is tested last, so a short file with an unsound geometry gets the geometry's
    // reason instead.
    if (quint64(raw.size()) < g.phys_size) {
        tooShort(raw.size(), g.phys_size,
                 version == 1 ? "a version-1 flash image of this geometry" : "a flash image of this geometry");
        log_.error("file is too small");
        return false;
    }
    numbers_ = fbd::numbers(g, version);
    // Every LB starts erased as 0xFF; only LBs that a valid PB carries are overwritten.
    image_ = QByteArray(int(quint64(numbers_.lbCount) * numbers_.lbSize), char(0xFF));
    return true;
}

bool FbdevLoaderV1::probe(const QByteArray& raw, const FlashGeometry& geometry)
{
    return raw.size() >= int(fbd::kV1HeaderSize) && ByteReader::u32At(raw.constData() + 8) == fbd::kV1Version &&
           headerMatches(raw, geometry);
}

bool FbdevLoaderV1::load(const QByteArray& raw, const FlashGeometry& geometry)
{
    // Cleared first, so a failed load leaves neither the image nor the numbers of an earlier one.
    image_.clear();
    numbers_ = FbdevNumbers();
    if (raw.size() < int(fbd::kV1HeaderSize)) {
        tooShort(raw.size(), fbd::kV1HeaderSize, "a version-1 flash image's header");
        log_.error("file is too small");
        return false;
    }
    const char* h = raw.constData();
    if (ByteReader::u32At(h + 8) != fbd::kV1Version) {
        reason(formatByteArray("offset 8: version 0x%08x, 0x%08x (a version-1 flash image) expected",
                               ByteReader::u32At(h + 8), fbd::kV1Version));
        log_.error("version mismatch");
        return false;
    }
    if (!headerMatches(raw, geometry)) {
        reason(formatByteArray("offset 12: geometry 0x%x,0x%x,0x%x,0x%x, 0x%x,0x%x,0x%x,0x%x given",
                               ByteReader::u32At(h + 12), ByteReader::u32At(h + 16), ByteReader::u32At(h + 20),
                               ByteReader::u16At(h + 24), geometry.phys_start, geometry.phys_size, geometry.eb_size,
                               geometry.pb_size));
        log_.error("geometry mismatch");
        return false;
    }
    // From here on, the image's own header is the geometry, so any zero field the caller gave is
    // filled in from it.
    geometry_.phys_start = ByteReader::u32At(h + 12);
    geometry_.phys_size = ByteReader::u32At(h + 16);
    geometry_.eb_size = ByteReader::u32At(h + 20);
    geometry_.pb_size = ByteReader::u16At(h + 24);
    log_.debug("phys_start = 0x%x", geometry_.phys_start);
    log_.debug("phys_size = 0x%x", geometry_.phys_size);
    log_.debug("eb_size = 0x%x", geometry_.eb_size);
    log_.debug("pb_size = 0x%x", geometry_.pb_size);
    if (!acceptGeometry(raw, 1))
        return false;
    for (quint32 eb = 0; eb < numbers_.ebCount; ++eb)
        loadEraseBlock(raw, eb);
    return true;
}

void FbdevLoaderV1::loadEraseBlock(const QByteArray& raw, quint32 eb)
{
    const char* base = raw.constData() + quint64(eb) * geometry_.eb_size;
    const quint8 marker = quint8(base[0]);
    log_.debug("EB marker = 0x%x", marker);
    // An EB without the marker in its first byte is passed over whole.
    if (marker != fbd::kV1Marker)
        return;
    const quint32 pbSize = geometry_.pb_size;
    // PB 0 is the header, so the table is read from entry 1. Entry i, 3 bytes at kV1HeaderSize +
    // 3i, is a 16-bit LB number followed by a marker byte. LB n lands at n times the PB size, and
    // an entry with another marker or an LB past the device is dropped.
    for (quint32 i = 1; i < numbers_.pbPerEb; ++i) {
        const char* entry = base + fbd::kV1HeaderSize + 3 * i;
        const quint16 lb = ByteReader::u16At(entry);
        const quint8 pbMarker = quint8(entry[2]);
        log_.debug("  PB #%u marker = 0x%x, block = %d", i, pbMarker, lb);
        if (pbMarker == fbd::kV1Marker && lb < numbers_.lbCount)
            memcpy(image_.data() + quint64(lb) * pbSize, base + quint64(i) * pbSize, pbSize);
    }
}

bool FbdevLoaderV1::isImage(const QByteArray& raw)
{
    const char* b = raw.constData();
    // Needs no geometry: the marker, then three 0xFF bytes, and the version word at offset 8.
    return raw.size() >= int(fbd::kV1HeaderSize) && quint8(b[0]) == fbd::kV1Marker && quint8(b[1]) == 0xFF &&
           quint8(b[2]) == 0xFF && quint8(b[3]) == 0xFF && ByteReader::u32At(b + 8) == fbd::kV1Version;
}

bool FbdevLoaderV2::probe(const QByteArray& raw, const FlashGeometry& geometry)
{
    // Only the first byte is compared, so random input matches about once in 256 tries;
    // validEraseBlocks tells after a load whether the input truly is this layout.
    return !raw.isEmpty() && quint8(raw.at(0)) == geometryTag(geometry);
}

bool FbdevLoaderV2::load(const QByteArray& raw, const FlashGeometry& geometry)
{
    image_.clear();
    numbers_ = FbdevNumbers();
    // Tested against the caller's geometry before that geometry is checked; with an eb_size of 0,
    // any input passes here, and acceptGeometry refuses it.
    if (quint64(raw.size()) < 2ull * geometry.eb_size) {
        tooShort(raw.size(), 2ull * geometry.eb_size, "a flash image of at least 2 erase blocks");
        log_.error("file is too small");
        return false;
    }
    geometry_ = geometry;
    tag_ = geometryTag(geometry);
    log_.debug("phys_start = 0x%x", geometry_.phys_start);
    log_.debug("phys_size = 0x%x", geometry_.phys_size);
    log_.debug("eb_size = 0x%x", geometry_.eb_size);
    log_.debug("pb_size = 0x%x", geometry_.pb_size);
    log_.debug("geom = 0x%02x", tag_);
    if (!acceptGeometry(raw, 2))
        return false;

    // A PB whose last 8 bytes are zero is free. These 8 bytes include the check word, which
    // fbdevPbCheck keeps away from zero, so no written PB looks free.
    static const char kFree[8] = {};
    const quint32 pbSize = geometry_.pb_size;
    const quint32 lbSize = numbers_.lbSize;
    int used = 0;
    validEbs_ = 0;
    for (quint32 e = 0; e < numbers_.ebCount; ++e) {
        const char* ebBase = raw.constData() + quint64(e) * geometry_.eb_size;
        // A zero first word marks a quick-initialised EB; it counts as valid without any of its
        // PBs being read.
        if (ByteReader::u32At(ebBase) == 0) {
            log_.debug("quickinit EB %u", e);
            ++validEbs_;
            continue;
        }
        // The first byte may set no bit that the tag lacks. With tag 0x12, the byte 0x10 passes,
        // but 0x13 gives 0x13 & 0xED = 0x01 and marks the whole EB invalid.
        if (quint8(ebBase[0]) & quint8(~tag_)) {
            log_.debug("invalid EB %u", e);
            continue;
        }
        bool valid = false;
        for (quint32 p = 0; p < numbers_.pbPerEb; ++p) {
            const char* pb = ebBase + quint64(p) * pbSize;
            if (quint8(pb[0]) != tag_) {
                log_.debug("invalid PB tag 0x%02x", quint8(pb[0]));
            } else if (memcmp(pb + pbSize - 8, kFree, 8) == 0) {
                valid = true;
                continue;
            }
            // A wrong tag reaches this call too, and verifyBlock then logs it again and refuses
            // the PB. In a sound PB the data start at byte 4 and the LB number sits 6 bytes from
            // the end.
            if (!verifyBlock(pb)) {
                log_.debug("invalid PB %u/%u", e, p);
                continue;
            }
            valid = true;
            const quint16 lb = ByteReader::u16At(pb + pbSize - 6);
            // An LB past the device still makes the EB valid, but it is not copied.
            if (lb >= numbers_.lbCount)
                continue;
            memcpy(image_.data() + quint64(lb) * lbSize, pb + 4, lbSize);
            ++used;
        }
        if (valid)
            ++validEbs_;
    }
    log_.debug("used LB count: %d", used);
    return true;
}

bool FbdevLoaderV2::verifyBlock(const char* pb)
{
    if (quint8(pb[0]) != tag_) {
        log_.debug("invalid PB tag 0x%02x", quint8(pb[0]));
        return false;
    }
    const quint32 pbSize = geometry_.pb_size;
    // The check word is the last 4 bytes, compared with the CRC that fbdevPbCheck computes over
    // the rest.
    return ByteReader::u32At(pb + pbSize - 4) == fbdevPbCheck(pb, pbSize);
}
