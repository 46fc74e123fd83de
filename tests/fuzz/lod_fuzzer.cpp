// lod text images: the model's load, merge, boot patch and save, the load
// that joins packets as it reads them against load and merge, lod2bin,
// and lodmerge of the input with itself cut in two at a "\n--8<--\n" line.
// In a libFuzzer build the mutator below works on lines as well: it writes
// the checksum line (mostly the sum of the words, as the writer makes it and
// the reader checks it; its digits cut short; the line last in the file,
// with or without its line end), cuts the last line short, and puts in
// address, parameter and word lines and line ends of either kind.
#include "FuzzSupport.h"

#include "LodConvert.h"
#include "LodFile.h"

#include <cstring>
#include <map>
#include <random>

namespace {

bool hasOverlap(const LodFile& lod)
{
    quint64 end = 0;
    for (auto it = lod.packets.constBegin(); it != lod.packets.constEnd(); ++it) {
        if (it.key() < end)
            return true;
        end = quint64(it.key()) + quint64(it.value().size());
    }
    return false;
}

// The memory the packets describe, written in address order as a flasher
// writes them: where two overlap, the later one holds. Kept as disjoint
// runs (start, bytes): a byte map made each input cost a padded window's
// 64 KiB of hash inserts.
using Memory = std::map<quint64, QByteArray>;

Memory memoryOf(const LodFile& lod)
{
    Memory memory;
    for (auto it = lod.packets.constBegin(); it != lod.packets.constEnd(); ++it) {
        const quint64 start = it.key();
        const quint64 end = start + quint64(it.value().size());
        if (start == end)
            continue;
        // Cut the runs it covers, keeping their parts before and after it.
        auto at = memory.lower_bound(start);
        if (at != memory.begin())
            --at;
        while (at != memory.end() && at->first < end) {
            const quint64 runStart = at->first;
            const quint64 runEnd = runStart + quint64(at->second.size());
            if (runEnd <= start) {
                ++at;
                continue;
            }
            const QByteArray run = at->second;
            at = memory.erase(at);
            if (runStart < start)
                memory.emplace(runStart, run.left(int(start - runStart)));
            if (runEnd > end)
                at = memory.emplace(end, run.mid(int(end - runStart))).first;
        }
        memory.emplace(start, it.value());
    }
    return memory;
}

// Whether `back` holds every byte of `lod` at its address, and beyond them
// only erased flash (the writer pads flash windows to 4 KiB).
bool sameMemory(const LodFile& lod, const LodFile& back)
{
    const Memory want = memoryOf(lod);
    const Memory got = memoryOf(back);
    quint64 wanted = 0;
    for (const auto& run : want)
        wanted += quint64(run.second.size());
    quint64 covered = 0;
    for (const auto& run : got) {
        quint64 pos = run.first;
        const quint64 end = pos + quint64(run.second.size());
        const uchar* bytes = reinterpret_cast<const uchar*>(run.second.constData());
        auto w = want.upper_bound(pos);
        if (w != want.begin())
            --w;
        while (pos < end) {
            while (w != want.end() && w->first + quint64(w->second.size()) <= pos)
                ++w;
            // Bytes up to the next wanted run (or this run's end) are padding.
            const quint64 gapEnd = w == want.end() ? end : qMin(end, qMax(pos, w->first));
            for (; pos < gapEnd; ++pos) {
                if (bytes[pos - run.first] != 0xFF)
                    return false;
            }
            if (pos == end)
                break;
            const quint64 sharedEnd = qMin(end, w->first + quint64(w->second.size()));
            if (memcmp(bytes + (pos - run.first), w->second.constData() + (pos - w->first), size_t(sharedEnd - pos)) != 0)
                return false;
            covered += sharedEnd - pos;
            pos = sharedEnd;
        }
    }
    return covered == wanted;
}

// The model's merge and boot patch, then the save and load back.
void checkSaveLoad(LodFile& lod, size_t size)
{
    lod.mergePackets();
    lod.patchBootSector();
    // What save() writes loads back into the same memory, written in
    // address order: the same bytes at the same addresses, however the
    // writer cuts them into lines (a flash window goes out in chunks, the
    // last padded to 4 KiB, so a packet can come back longer and then be
    // written as one 64 KiB chunk, and padding may lie under a later packet).
    // Parameter values are compared apart: a value the file cut at a zero
    // byte may end in a blank, which the reader trims. Only where no two
    // packets overlap: chunks of a flash window would land between
    // overlapping runs and change which one is written last.
    quint32 checksum = 0;
    const QByteArray text = lod.text(size % 2 == 0, &checksum);
    LodFile again(fuzz::logger());
    if (!again.load(fuzz::writeScratch("again.lod", text)))
        __builtin_trap();
    again.mergePackets();
    if (again.params.keys() != lod.params.keys())
        __builtin_trap();
    if (!hasOverlap(lod) && !sameMemory(lod, again))
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::startQt();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString path = fuzz::writeScratch("in.lod", reinterpret_cast<const char*>(data), qint64(size));
    // An input of two parts is no lod as a whole (its cut line is no word),
    // so only the merge below reads it.
    LodFile lod(fuzz::logger());
    const bool loaded = lod.load(path);
    // Joining packets as they are read must give what the merge gives.
    LodFile joined(fuzz::logger());
    if (joined.loadMerged(path) != loaded)
        __builtin_trap();
    if (loaded) {
        LodFile merged = lod;
        merged.mergePackets();
        if (joined.packets != merged.packets || joined.params != merged.params)
            __builtin_trap();
        checkSaveLoad(lod, size);
    }
    lodToBin(fuzz::logger(), path, fuzz::scratchPath("out.bin"));

    const QList<QByteArray> parts = fuzz::splitParts(QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(size)));
    LodMergeOptions merge;
    merge.output = fuzz::scratchPath("merged.lod");
    merge.inputs.append(fuzz::writeScratch("a.lod", parts.first()));
    merge.inputs.append(fuzz::writeScratch("b.lod", parts.last()));
    merge.align = size % 3 == 0 ? 0 : 0x100;
    merge.upperCase = size % 5 == 0;
    if (mergeLodFiles(fuzz::logger(), merge)) {
        // What lodmerge writes, the reader loads.
        LodFile merged(fuzz::logger());
        if (!merged.load(merge.output))
            __builtin_trap();
    }
    return 0;
}

#ifdef KORVEX_LIBFUZZER
extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace {

// The sum of the word lines, the checksum the writer puts after them: of
// the last part only, the file the line ends.
quint32 sumOfWords(const QByteArray& text)
{
    quint32 sum = 0;
    for (const QByteArray& line : fuzz::splitParts(text).last().split('\n')) {
        const QByteArray word = line.trimmed();
        bool ok = false;
        const quint32 value = word.size() <= 8 ? word.toUInt(&ok, 16) : 0;
        if (ok && !word.startsWith('@') && !word.startsWith('#'))
            sum += value;
    }
    return sum;
}

// Offsets of the line starts of text.
std::vector<int> lineStarts(const QByteArray& text)
{
    std::vector<int> starts{0};
    for (int at = text.indexOf('\n'); at >= 0 && at + 1 < text.size(); at = text.indexOf('\n', at + 1))
        starts.push_back(at + 1);
    return starts;
}

} // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed)
{
    std::minstd_rand rng(seed);
    if (rng() % 2)
        return LLVMFuzzerMutate(data, size, maxSize);
    QByteArray text(reinterpret_cast<const char*>(data), int(size));
    const std::vector<int> starts = lineStarts(text);
    switch (rng() % 4) {
    case 0: { // the checksum line, last
        const int at = text.lastIndexOf("#checksum=");
        if (at >= 0)
            text.truncate(at);
        else if (!text.isEmpty() && !text.endsWith('\n'))
            text.append('\n');
        // Mostly the sum of the words, now and then another.
        const quint32 sum = rng() % 8 ? sumOfWords(text) : quint32(rng());
        const QByteArray digits = QByteArray::number(sum, 16).rightJustified(8, '0');
        text += "#checksum=" + digits.left(int(rng() % 10));
        if (rng() % 2)
            text += rng() % 2 ? "\n" : "\r\n";
        break;
    }
    case 1: // the last line cut short, maybe its line end too
        if (!text.isEmpty())
            text.truncate(starts.back() + int(rng() % (text.size() - starts.back() + 1)));
        break;
    default: { // a line put in
        static const char* const kinds[] = {"@%08x\n", "%08x\n", "%x\r\n", "#$BOOT_SECTOR=0x%08x\n", "#$p%x=v\n",
                                            "#checksum=%08x\n", "\n"};
        quint32 value = quint32(rng());
        if (rng() % 2)
            value = 0x08000000u | (value & 0xFFFFC);
        const QByteArray line = QString::asprintf(kinds[rng() % 7], value).toUtf8();
        text.insert(starts[rng() % starts.size()], line);
        break;
    }
    }
    const size_t out = std::min(size_t(text.size()), maxSize);
    memcpy(data, text.constData(), out);
    return out;
}
#endif
