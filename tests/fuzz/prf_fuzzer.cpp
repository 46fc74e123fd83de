// Raw profile buffers as bin2prf turns them into prf files, and the ring
// decoding and merging of the profile dump on buffers read from a target.
// The first bytes give the ring's word count and start. The events, the
// merge and the prf file must be what the words give by the event layout,
// decoded here on their own.
#include "FormatChecks.h"

#include "ProfileDumper.h"

#include <QFile>
#include <QtEndian>

namespace {

struct Event
{
    qint64 tick;
    quint16 id;
};

// Word i of the buffer; past its end there is no word, as a zero word (a
// jump of no period) has none.
quint32 wordAt(const QByteArray& bytes, quint64 i)
{
    return i * 4 + 4 <= quint64(bytes.size()) ? qFromLittleEndian<quint32>(bytes.constData() + i * 4) : 0;
}

// `count` words from `start` on, wrapping at `ringWords`: the low half of
// a word is its id, the high half the low 16 bits of its tick; an id of 0
// is a jump record whose high half counts whole periods of 65,536 ticks,
// and a tick below the one before starts a new period.
QVector<Event> decode(const QByteArray& bytes, quint32 ringWords, quint32 start, quint32 count, bool ignoreJump)
{
    QVector<Event> events;
    qint64 base = 0;
    quint32 previous = 0;
    for (quint64 i = 0; ringWords && i < count; ++i) {
        const quint32 w = wordAt(bytes, (start + i) % ringWords);
        const quint32 tick = w >> 16;
        if ((w & 0xFFFF) == 0) {
            base += ignoreJump ? 0 : qint64(tick) * 65536;
            continue;
        }
        if (tick < previous)
            base += 65536;
        previous = tick;
        events.append({base + tick, quint16(w)});
    }
    return events;
}

void expectEvents(const ProfileEventList& list, const QVector<Event>& expected, const char* what)
{
    fuzz::expect(list.events.size() == expected.size(), "prf: %s decoded %d events, the words give %d", what,
                 list.events.size(), expected.size());
    for (int i = 0; i < expected.size(); ++i) {
        fuzz::expect(list.events[i].tick == expected[i].tick && list.events[i].id == expected[i].id,
                     "prf: %s event %d is %04x at %lld, the words give %04x at %lld", what, i, list.events[i].id,
                     static_cast<long long>(list.events[i].tick), expected[i].id,
                     static_cast<long long>(expected[i].tick));
    }
}

// The tick of the first event of id 0x2F02 or 0x6F02, else of the last.
qint64 origin(const QVector<Event>& events)
{
    for (const Event& e : events) {
        if (e.id == 0x2F02 || e.id == 0x6F02)
            return e.tick;
    }
    return events.isEmpty() ? 0 : events.last().tick;
}

// The multiple of 65,536 nearest to d >= 0, a half going down.
qint64 nearestPeriods(qint64 d)
{
    const qint64 whole = d / 65536 * 65536;
    return d - whole > 32768 ? whole + 65536 : whole;
}

// B merged into A: the list whose origin is earlier moves by the whole
// periods between the origins, then the two interleave by tick, A's event
// first on a tie.
QVector<Event> merged(QVector<Event> a, QVector<Event> b)
{
    if (a.isEmpty() || b.isEmpty())
        return a.isEmpty() ? b : a;
    const qint64 oa = origin(a);
    const qint64 ob = origin(b);
    QVector<Event>& moved = oa > ob ? b : a;
    const qint64 by = oa > ob ? nearestPeriods(oa - ob) : nearestPeriods(ob - oa);
    for (Event& e : moved)
        e.tick += by;
    QVector<Event> out;
    int i = 0;
    int j = 0;
    while (i < a.size() || j < b.size()) {
        if (j == b.size() || (i < a.size() && a[i].tick <= b[j].tick))
            out.append(a[i++]);
        else
            out.append(b[j++]);
    }
    return out;
}

// "DBGP", version 2, the frequency, a word per event (ticks counted from
// the first event's) and an end word of 0xFF bytes.
QByteArray prfFile(const QVector<Event>& events, quint32 freq)
{
    QByteArray out("DBGP\x02\0\0\0", 8);
    char word[8];
    qToLittleEndian<quint32>(freq, word);
    out.append(word, 4);
    for (const Event& e : events) {
        qToLittleEndian<quint64>(quint64(e.tick - events.first().tick) << 16 | e.id, word);
        out.append(word, 8);
    }
    return out + QByteArray(8, '\xFF');
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::startQt();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Steering in(data, size);
    const quint32 ringWords = in.u16();
    const quint32 start = in.u16();
    const quint32 freq = in.byte() % 2 ? ProfileDumper::kDefaultFreq : 1000;
    const QByteArray bytes = in.rest();
    const QString bin = fuzz::writeScratch("raw.bin", bytes);
    const QString prf = fuzz::scratchPath("out.prf");
    QFile::remove(prf);
    const QVector<Event> all = decode(bytes, quint32(bytes.size()) / 4, 0, quint32(bytes.size()) / 4, false);
    const bool converted = runBin2prf(fuzz::logger(), bin, prf, freq);
    // Without an event there is no file.
    fuzz::expect(converted == !all.isEmpty(), "prf: bin2prf %s for %d events", converted ? "wrote" : "failed",
                 all.size());
    if (converted) {
        QFile file(prf);
        const QByteArray written = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        const QByteArray expected = prfFile(all, freq);
        if (written != expected)
            fuzz::expect(false, "prf: bin2prf wrote %s, the words give %s", fuzz::shown(written).constData(),
                         fuzz::shown(expected).constData());
    }

    const bool ignoreJump = start % 2 == 1;
    ProfileDumper dumper(fuzz::logger(), QSharedPointer<BaseConnection>(), ignoreJump, false);
    const int half = bytes.size() / 2;
    const QByteArray ring = bytes.left(half);
    ProfileEventList a;
    dumper.decodeWords(ring, ringWords, start, ringWords, a);
    const QVector<Event> expectedA = decode(ring, ringWords, start, ringWords, ignoreJump);
    expectEvents(a, expectedA, "ring");
    const QByteArray linear = bytes.mid(half);
    const quint32 words = quint32(linear.size()) / 4;
    ProfileEventList b;
    b.freq = freq;
    dumper.decodeWords(linear, words, 0, words, b);
    const QVector<Event> expectedB = decode(linear, words, 0, words, ignoreJump);
    expectEvents(b, expectedB, "buffer");
    // Lists of different frequencies are not merged.
    const quint32 freqA = a.freq;
    const bool merges = dumper.mergeEvents(a, b);
    fuzz::expect(merges == (freqA == freq || expectedA.isEmpty() || expectedB.isEmpty()),
                 "prf: lists of %u and %u Hz %s", unsigned(freqA), unsigned(freq), merges ? "merged" : "not merged");
    expectEvents(a, merges ? merged(expectedA, expectedB) : expectedA, "merge");
    return 0;
}
