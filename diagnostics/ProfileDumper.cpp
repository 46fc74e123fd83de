/*
 * Turns the target's profiling rings into a prf file. dump loads the firmware ELF, reads the
 * gProfileCtx ring (or g_halMapAccess when that fails) and merges in whichever of the
 * g_spalProfileControl and gRfdigProfileCtxPtr rings can be read; bin2prf decodes a saved raw
 * buffer instead. Each ring passes through readControl, readRing and decodeWords; mergeEvents
 * aligns lists and writePrf writes them.
 */
#include "ProfileDumper.h"

#include "ByteReader.h"
#include "ByteWriter.h"
#include "ElfUtils.h"
#include "FileIo.h"
#include "Format.h"

#include <algorithm>

namespace {

// Largest raw profile buffer bin2prf reads. Each word may be one event,
// held as 16 bytes and written to the prf as 8: 64 Mi words keep both the
// list and the prf within what one array holds.
constexpr qint64 kMaxRawProfileSize = 256 << 20;

// Word i of the ring; 0 past its end.
quint32 ringWord(const QByteArray& ring, quint32 index)
{
    // Checked in 64 bits so a large index cannot wrap; a trailing partial word, such as index 2 of
    // a 10-byte ring, reads as 0.
    if (quint64(index) * 4 + 4 > quint64(ring.size()))
        return 0;
    return ByteReader::u32At(ring, index * 4);
}

}  // namespace

// Truncates the gap toward zero to a multiple of 65,536, then rounds up when the rest exceeds
// half: a gap of 100000 gives 65536, rest 34464 > 32768, so 131072.
qint64 unwrapTick(qint64 a, qint64 b)
{
    const qint64 d = a - b;
    const qint64 c = d - (d % 65536);
    return d - c > 32768 ? c + 65536 : c;
}

ProfileDumper::ProfileDumper(const Logger& logger, const QSharedPointer<BaseConnection>& connection,
                             bool ignoreJump, bool dumpRaw)
    : logger(logger), ignoreJump(ignoreJump), dumpRaw(dumpRaw), connection(connection)
{
}

ProfileDumper::~ProfileDumper()
{
    delete elf;
}

void ProfileDumper::decodeWords(const QByteArray& ring, quint32 ringWords, quint32 start, quint32 count,
                                ProfileEventList& list) const
{
    // Guards the modulo below against a zero divisor.
    if (ringWords == 0)
        return;
    // base holds the periods passed so far; previous is the last event's 16-bit tick, which jump
    // records leave unchanged.
    qint64 base = 0;
    quint32 previous = 0;
    list.events.reserve(list.events.size() + int(count));
    for (quint32 i = 0; i < count; ++i) {
        const quint32 w = ringWord(ring, quint32((quint64(start) + i) % ringWords));
        const quint16 id = quint16(w & 0xFFFF);
        const quint32 high = w >> 16;
        if (id == 0) {
            // A jump record: whole 65,536-tick periods the 16-bit tick missed.
            if (!ignoreJump)
                base += qint64(high) * 65536;
            continue;
        }
        // A tick below the last one means the counter wrapped: 0xFFF0 then 0x0010 decode as 65520
        // and 65552, so ticks never decrease within a list.
        if (high < previous)
            base += 65536;
        list.events.append(ProfileEvent{base + high, id});
        previous = high;
    }
}

bool ProfileDumper::readControl(const char* symbol, quint32 offset, quint32 controlSize, QByteArray& control,
                                quint32& address)
{
    uint symbolAddress = 0;
    // Fails without a loaded ELF or the symbol; the control block lies offset bytes past the
    // symbol, and its address goes back for messages.
    if (!elf || !elf->findSymbol(symbol, symbolAddress)) {
        logger.error("cannot find symbol %s", symbol);
        return false;
    }
    logger.info("find symbol %s at 0x%x", symbol, symbolAddress);
    address = quint32(symbolAddress) + offset;
    control.resize(int(controlSize));
    if (connection->readBlock(address, control.data(), int(controlSize), nullptr) != 0) {
        logger.error("failed to read 0x%x, size 0x%x", address, controlSize);
        return false;
    }
    return true;
}

bool ProfileDumper::readRing(const Control& c, quint32 controlAddress, bool logSizeInBytes, ProfileEventList& list)
{
    // Word-counted sizes come from 16-bit fields in the callers, at most 65,535 words, so only
    // byte-counted ones need the bound.
    if (c.buffer == 0 || (c.bytes && c.size > kMaxByteBuffer)) {
        logger.error("invalid profile control at 0x%x", controlAddress);
        return false;
    }
    const quint32 byteCount = c.bytes ? c.size : c.size * 4;
    QByteArray ring;
    if (byteCount > 0) {
        ring.resize(int(byteCount));
        if (connection->readBlock(c.buffer, ring.data(), int(byteCount), nullptr) != 0) {
            logger.error("failed to read 0x%x, size 0x%x", c.buffer, byteCount);
            return false;
        }
    }
    const quint32 ringWords = c.bytes ? c.size / 4 : c.size;
    const quint32 positionWord = c.bytes ? c.position / 4 : c.position;
    quint32 start = 0;
    quint32 count = 0;
    if (c.size != 0) {
        // A zero word at the write position is taken to mean no wrap yet, so words 0 to position -
        // 1 are read; otherwise the oldest word is at the position and the whole ring is read.
        // With 100 words and position 30: start 0, count 30, or start 30, count 100.
        if (c.position < c.size && ringWord(ring, positionWord) == 0) {
            count = positionWord;   // not wrapped yet
        } else {
            start = c.bytes ? (c.position % c.size) / 4 : c.position % c.size;
            count = ringWords;
        }
    }
    logger.info("Profile buffer: 0x%08x", c.buffer);
    logger.info("Profile size:   %d", int(logSizeInBytes ? c.size : ringWords));
    logger.info("Profile start:  %d", int(start));
    logger.info("Profile count:  %d", int(count));
    decodeWords(ring, ringWords, start, qMin(count, ringWords), list);
    return true;
}

bool ProfileDumper::readProfileCtxBuffer(ProfileEventList& list)
{
    // Emptied and reset first, so a failed read leaves no stale events or frequency.
    list.events.clear();
    list.freq = kDefaultFreq;
    QByteArray control;
    quint32 address = 0;
    if (!readControl("gProfileCtx", 0, 16, control, address))
        return false;
    // Layout: buffer at byte 4, position and size as 16-bit word counts at 8 and 10, frequency at
    // 12, taken only when a buffer is named.
    Control c;
    c.buffer = ByteReader::u32At(control, 4);
    c.position = ByteReader::u16At(control, 8);
    c.size = ByteReader::u16At(control, 10);
    if (c.buffer != 0)
        list.freq = ByteReader::u32At(control, 12);
    return readRing(c, address, false, list);
}

bool ProfileDumper::readHalMapAccessBuffer(ProfileEventList& list)
{
    list.events.clear();
    list.freq = kDefaultFreq;
    QByteArray control;
    quint32 address = 0;
    // The control starts 24 bytes into the symbol; size and position are 32-bit byte counts at 8
    // and 12, the reverse order of gProfileCtx, and the size is logged in bytes.
    if (!readControl("g_halMapAccess", 24, 36, control, address))
        return false;
    Control c;
    c.buffer = ByteReader::u32At(control, 4);
    c.size = ByteReader::u32At(control, 8);
    c.position = ByteReader::u32At(control, 12);
    c.bytes = true;
    return readRing(c, address, true, list);
}

bool ProfileDumper::readSpalProfileBuffer(ProfileEventList& list)
{
    list.events.clear();
    list.freq = kDefaultFreq;
    QByteArray control;
    quint32 address = 0;
    // The gProfileCtx layout without the frequency, so the default stays.
    if (!readControl("g_spalProfileControl", 0, 12, control, address))
        return false;
    Control c;
    c.buffer = ByteReader::u32At(control, 4);
    c.position = ByteReader::u16At(control, 8);
    c.size = ByteReader::u16At(control, 10);
    return readRing(c, address, false, list);
}

bool ProfileDumper::readRfdigProfileBuffer(ProfileEventList& list)
{
    list.events.clear();
    list.freq = kDefaultFreq;
    QByteArray control;
    quint32 address = 0;
    if (!readControl("gRfdigProfileCtxPtr", 0, 16, control, address))
        return false;
    // Buffer, byte size and byte position at offsets 0, 4 and 8.
    Control c;
    c.buffer = ByteReader::u32At(control, 0);
    c.size = ByteReader::u32At(control, 4);
    c.position = ByteReader::u32At(control, 8);
    c.bytes = true;
    return readRing(c, address, false, list);
}

bool ProfileDumper::readRawBin(const QString& fname, ProfileEventList& list)
{
    QByteArray data;
    if (!readInputFile(logger, fname, data, kMaxRawProfileSize))
        return false;
    // Bytes past the last whole word are dropped; the file is decoded from word 0 without
    // wrapping, and the caller's frequency is kept.
    const quint32 words = quint32(data.size()) / 4;
    list.events.clear();
    decodeWords(data, words, 0, words, list);
    // A prf of no event is not written: the command's line says only that
    // the conversion failed, this one which file gave nothing and why.
    const QByteArray name = fname.toUtf8();
    if (data.isEmpty())
        logger.error("%s is empty: raw profile words of 4 bytes expected", name.constData());
    else if (words == 0)
        logger.error("%s: %d bytes, a raw profile holds words of 4", name.constData(), data.size());
    else if (list.events.isEmpty())
        logger.error("%s holds no profile event: every word is a jump record (event id 0)", name.constData());
    return true;
}

qint64 ProfileDumper::findOriginEvent(const ProfileEventList& list)
{
    // The first event with either id is the point the lists are aligned on; failing that, the last
    // event's tick, or 0 for an empty list.
    for (const ProfileEvent& e : list.events) {
        if (e.id == 0x2F02 || e.id == 0x6F02)
            return e.tick;
    }
    return list.events.isEmpty() ? 0 : list.events.last().tick;
}

void ProfileDumper::shiftTicks(ProfileEventList& list, qint64 offset)
{
    for (ProfileEvent& e : list.events)
        e.tick += offset;
}

bool ProfileDumper::mergeEvents(ProfileEventList& target, const ProfileEventList& source)
{
    // An empty target takes the source whole, frequency included.
    if (target.events.isEmpty()) {
        target = source;
        return true;
    }
    if (source.events.isEmpty())
        return true;
    if (target.freq != source.freq) {
        logger.error("failed to merge profile with different freq %d %d", int(target.freq), int(source.freq));
        return false;
    }
    ProfileEventList b = source;
    const qint64 oa = findOriginEvent(target);
    const qint64 ob = findOriginEvent(b);
    // The list with the earlier origin moves up by the whole periods nearest the gap, keeping each
    // tick's 16-bit phase: origins 200000 and 70000 give a gap of 130000, rounded to 131072.
    if (oa > ob)
        shiftTicks(b, unwrapTick(oa, ob));
    else
        shiftTicks(target, unwrapTick(ob, oa));

    // std::merge needs both lists in tick order, as decodeWords leaves them and whole-list shifts
    // keep them.
    QVector<ProfileEvent> merged;
    merged.reserve(target.events.size() + b.events.size());
    // Stable: on equal ticks the target's event comes first.
    std::merge(target.events.cbegin(), target.events.cend(), b.events.cbegin(), b.events.cend(),
               std::back_inserter(merged),
               [](const ProfileEvent& x, const ProfileEvent& y) { return x.tick < y.tick; });
    target.events = merged;
    return true;
}

bool ProfileDumper::writePrf(ProfileEventList list, const QString& fname)
{
    logger.debug("dump profile to %s", fname.toUtf8().constData());
    // first() below needs an event; an empty list fails with no file written.
    if (list.events.isEmpty())
        return false;
    // The listing and the prf go in place together.
    OutputFileSet files(logger);
    if (dumpRaw) {
        if (!files.beside(fname, fname + ".txt"))
            return false;
        QByteArray text;
        for (const ProfileEvent& e : list.events) {
            // Exit events print their id without bit 15, then [out].
            if (e.id & 0x8000)
                text += formatByteArray("%04x %lld [out]\n", e.id & 0x7FFF, (long long)e.tick);
            else
                text += formatByteArray("%04x %lld\n", e.id, (long long)e.tick);
        }
        if (!files.add(fname + ".txt", text, OutputFileSet::Kind::Picked))
            return false;
    }
    const qint64 first = list.events.first().tick;
    // Header: DBGP, 0x02 and three zero bytes, then the frequency, least significant byte first.
    QByteArray out("DBGP\x02\0\0\0", 8);
    for (int i = 0; i < 4; ++i)
        out += char((list.freq >> (8 * i)) & 0xFF);
    out.reserve(out.size() + 8 * list.events.size() + 8);
    for (const ProfileEvent& e : list.events)
        ByteWriter::appendU64(out, (quint64(e.tick - first) << 16) | e.id);
    // An all-ones record ends the list.
    ByteWriter::appendU64(out, ~quint64(0));
    return files.add(fname, out, OutputFileSet::Kind::Named) && files.commit();
}

bool ProfileDumper::dump(const QString& elfFname, const QString& fname)
{
    // The ELF is loaded afresh on each call and the previous one freed.
    delete elf;
    elf = nullptr;
    if (!ElfUtils::initLibrary(logger))
        return false;
    elf = new ElfUtils(logger);
    if (!elf->load(elfFname))
        return false;

    ProfileEventList events;
    // g_halMapAccess is tried only when gProfileCtx fails; with both failing nothing is written.
    if (!readProfileCtxBuffer(events) && !readHalMapAccessBuffer(events))
        return false;
    ProfileEventList other;
    // A ring that cannot be read is skipped; mergeEvents' result goes unchecked, so a frequency
    // mismatch logs an error and leaves the list as it was.
    if (readSpalProfileBuffer(other))
        mergeEvents(events, other);
    if (readRfdigProfileBuffer(other))
        mergeEvents(events, other);
    return writePrf(events, fname);
}

bool ProfileDumper::bin2prf(const QString& binFname, const QString& prfFname, uint freq)
{
    ProfileEventList events;
    events.freq = freq;
    if (!readRawBin(binFname, events))
        return false;
    return writePrf(events, prfFname);
}

bool runBin2prf(const Logger& logger, const QString& binFname, const QString& prfFname, uint freq)
{
    // No connection is given: the bin2prf path reads only the file.
    ProfileDumper dumper(logger, QSharedPointer<BaseConnection>(), false, false);
    return dumper.bin2prf(binFname, prfFname, freq);
}
