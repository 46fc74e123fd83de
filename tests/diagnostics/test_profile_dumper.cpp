/*
 * Tests ProfileDumper's handling of profile event streams: decoding ring-buffer words into events
 * with 16-bit tick wrap and jump records, choosing the period offset that unwraps a tick, finding
 * a list's origin event, and merging two lists aligned on their origins. It also checks the .prf
 * file and its text listing, raw binary input, and the error from runBin2prf. The helpers build
 * little-endian words, event lists with a given frequency, and an "id@tick" hex rendering that
 * compares whole sequences at once.
 */
#include "LogCapture.h"
#include "ProfileDumper.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Appends each value low byte first, four bytes per value.
QByteArray words(std::initializer_list<quint32> list)
{
    QByteArray b;
    for (quint32 v : list)
        for (int i = 0; i < 4; ++i)
            b += char(v >> (8 * i));
    return b;
}

// Renders each event as id@tick in hex, joined by spaces, e.g. "10@fff0 11@10005".
QString ticks(const ProfileEventList& list)
{
    QStringList parts;
    for (const ProfileEvent& e : list.events)
        parts << QString("%1@%2").arg(e.id, 0, 16).arg(e.tick, 0, 16);
    return parts.join(' ');
}

// The pairs are written as (id, tick), while ProfileEvent takes tick first, hence the swap; freq
// defaults to 16384.
ProfileEventList events(std::initializer_list<std::pair<quint16, qint64>> list, quint32 freq = 16384)
{
    ProfileEventList l;
    l.freq = freq;
    for (const auto& e : list)
        l.events.append(ProfileEvent{e.second, e.first});
    return l;
}

// Each test gets a fresh log capture at LogInfo and a temporary directory that is deleted when the
// test ends.
class Profile : public ::testing::Test
{
protected:
    std::shared_ptr<QStringList> lines;
    Logger log = capturingLogger(lines, LogInfo);
    QTemporaryDir dir;
};

TEST_F(Profile, DecodingWrapsTicksAndHonoursJumps)
{
    // A word holds the tick in its high 16 bits and the id in its low 16; id 0 is a jump. In "jump
    // keeps previous tick", 1@8 sets the tick, the jump adds 0x10000, and tick 4 is below 8, so it
    // wraps once more and ends at 0x20004.
    const struct { const char* what; QByteArray raw; quint32 ring, start, count; bool ignoreJump; const char* want; } cases[] = {
        {"tick wraps", words({0xFFF00010, 0x00050011}), 2, 0, 2, false, "10@fff0 11@10005"},
        {"jump honoured", words({0x00010010, 0x00020000, 0x00030010}), 3, 0, 3, false, "10@1 10@20003"},
        {"jump ignored", words({0x00010010, 0x00020000, 0x00030010}), 3, 0, 3, true, "10@1 10@3"},
        {"equal tick no wrap", words({0x00050001, 0x00050002}), 2, 0, 2, false, "1@5 2@5"},
        {"ring start wraps", words({0x00030003, 0x00010001, 0x00020002}), 3, 1, 3, false, "1@1 2@2 3@3"},
        {"jump keeps previous tick", words({0x00080001, 0x00010000, 0x00040002}), 3, 0, 3, false, "1@8 2@20004"},
        {"empty ring", QByteArray(), 0, 0, 5, false, ""},
    };
    for (const auto& c : cases) {
        ProfileDumper d(log, QSharedPointer<BaseConnection>(), c.ignoreJump, false);
        ProfileEventList list;
        // ring is the ring length in words and start the first word read, so with ring 3 and start
        // 1 the words are read in the order 1, 2, 0; a ring of 0 yields nothing whatever the
        // count.
        d.decodeWords(c.raw, c.ring, c.start, c.count, list);
        EXPECT_EQ(ticks(list).toStdString(), c.want) << c.what;
    }
}

TEST_F(Profile, UnwrapToNearestPeriod)
{
    // The result is the multiple of 0x10000 that brings b nearest to a: 0x18001 over b = 0 gives
    // 0x20000, while the exact midpoint 0x18000 rounds down to 0x10000.
    const struct { qint64 a, b, want; } cases[] = {
        {0x20100, 0x100, 0x20000}, {0x18000, 0, 0x10000}, {0x18001, 0, 0x20000},
        {0x7FFF, 0, 0}, {0x8001, 0, 0x10000}, {5, 5, 0}, {0x10000, 0, 0x10000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(unwrapTick(c.a, c.b), c.want) << std::hex << c.a << " " << c.b;
}

TEST_F(Profile, OriginEvent)
{
    // An empty list gives 0; a list without a 0x2F02 or 0x6F02 event falls back to 9 here, its
    // final event's tick.
    EXPECT_EQ(ProfileDumper::findOriginEvent(events({})), 0);
    EXPECT_EQ(ProfileDumper::findOriginEvent(events({{1, 5}, {2, 9}})), 9);
    EXPECT_EQ(ProfileDumper::findOriginEvent(events({{1, 5}, {0x6F02, 7}, {0x2F02, 8}})), 7);
    // 0xAF02 is not an origin, so the first event is skipped and the 0x2F02 event at tick 8 wins.
    EXPECT_EQ(ProfileDumper::findOriginEvent(events({{0xAF02, 5}, {0x2F02, 8}, {3, 9}})), 8);
}

TEST_F(Profile, MergeAlignsOriginsAndInterleaves)
{
    ProfileDumper d(log, QSharedPointer<BaseConnection>(), false, false);
    // B's origin 0x20100 lies two periods after A's 0x100: A moves forward.
    ProfileEventList a = events({{1, 0x80}, {0x2F02, 0x100}, {3, 0x300}});
    ProfileEventList b = events({{0x6F02, 0x20100}, {5, 0x20200}, {6, 0x20300}});
    ASSERT_TRUE(d.mergeEvents(a, b));
    // A's origin 0x100 is moved to 0x20100, adding 0x20000 to all of A; on equal ticks A's event
    // comes before B's.
    EXPECT_EQ(ticks(a).toStdString(), "1@20080 2f02@20100 6f02@20100 5@20200 3@20300 6@20300");

    // The other way round B is shifted.
    ProfileEventList c = events({{0x2F02, 0x30100}});
    ProfileEventList e = events({{7, 0x50}, {0x2F02, 0x100}});
    ASSERT_TRUE(d.mergeEvents(c, e));
    // Now the second list's origin 0x100 is the earlier one, so it is shifted by 0x30000 and 0x50
    // becomes 0x30050.
    EXPECT_EQ(ticks(c).toStdString(), "7@30050 2f02@30100 2f02@30100");

    // Into an empty list: a copy with the source's frequency.
    ProfileEventList empty = events({}, 1);
    ASSERT_TRUE(d.mergeEvents(empty, events({{9, 1}}, 32768)));
    EXPECT_EQ(empty.freq, 32768u);
    EXPECT_EQ(ticks(empty).toStdString(), "9@1");
    ASSERT_TRUE(d.mergeEvents(empty, events({}, 5)));
    EXPECT_EQ(ticks(empty).toStdString(), "9@1");

    lines->clear();
    ProfileEventList other = events({{1, 1}}, 1000);
    // Frequencies 32768 and 1000 differ: the merge fails, logs both, and leaves the target
    // unchanged.
    EXPECT_FALSE(d.mergeEvents(empty, other));
    EXPECT_EQ(lines->join('|').toStdString(), "failed to merge profile with different freq 32768 1000");
    EXPECT_EQ(ticks(empty).toStdString(), "9@1");
}

TEST_F(Profile, PrfFileAndListing)
{
    ProfileDumper d(log, QSharedPointer<BaseConnection>(), false, true);
    const QString prf = dir.filePath("a.prf");
    ASSERT_TRUE(d.writePrf(events({{0x2F02, 0x10005}, {0x8011, 0x10007}}, 0x12345), prf));
    QFile f(prf);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // An 8-byte header, the frequency word, then two words per event, the first holding the tick
    // relative to the origin tick 0x10005 in its high half and the id in its low half (0x10007
    // gives 0x00028011), and 8 bytes of 0xff at the end.
    const QByteArray want = QByteArray("DBGP\x02\0\0\0", 8) + words({0x12345, 0x2F02, 0, 0x00028011, 0}) +
                            QByteArray(8, '\xff');
    EXPECT_EQ(f.readAll().toHex().toStdString(), want.toHex().toStdString());
    QFile t(prf + ".txt");
    ASSERT_TRUE(t.open(QIODevice::ReadOnly));
    // The listing shows absolute ticks in decimal (0x10005 is 65541); id 0x8011 is printed as 0011
    // and marked [out].
    EXPECT_EQ(t.readAll().toStdString(), "2f02 65541\n0011 65543 [out]\n");

    // No event: no file and no message.
    lines->clear();
    EXPECT_FALSE(d.writePrf(events({}), dir.filePath("none.prf")));
    EXPECT_FALSE(QFile::exists(dir.filePath("none.prf")));
    EXPECT_FALSE(QFile::exists(dir.filePath("none.prf.txt")));
    EXPECT_TRUE(lines->isEmpty());
}

TEST_F(Profile, RawBinaryInput)
{
    const QString bin = dir.filePath("raw.bin");
    QFile f(bin);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // Two whole words followed by 3 stray bytes, which do not form a word and yield no event.
    f.write(words({0xFFF00010, 0x00050011}) + QByteArray("\x01\x02\x03", 3));
    f.close();
    ProfileDumper d(log, QSharedPointer<BaseConnection>(), false, false);
    ProfileEventList list;
    ASSERT_TRUE(d.readRawBin(bin, list));
    EXPECT_EQ(ticks(list).toStdString(), "10@fff0 11@10005");

    lines->clear();
    EXPECT_FALSE(runBin2prf(log, dir.filePath("missing.bin"), dir.filePath("x.prf"), 1));
    EXPECT_EQ(lines->join('|').toStdString(),
              ("failed to open " + dir.filePath("missing.bin") + " for read: no such file or directory").toStdString());
}

}  // namespace
