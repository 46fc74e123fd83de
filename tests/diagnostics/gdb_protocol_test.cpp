#include "GdbProtocol.h"

#include <QList>

#include <gtest/gtest.h>

TEST(GdbProtocol, HexDigitsAndChecksums)
{
    const struct {
        char high, low;
        int value;
    } bytes[] = {{'0', '0', 0}, {'3', 'f', 0x3f}, {'3', 'F', 0x3f}, {'f', 'f', 255}, {'A', '0', 0xa0},
                 {'g', '0', -1}, {'0', 'x', -1}, {' ', '1', -1}, {'\0', '0', -1}, {'9', ':', -1}};
    for (const auto& b : bytes)
        EXPECT_EQ(hexByte(b.high, b.low), b.value) << b.high << b.low;

    EXPECT_EQ(hexPair(0), "00");
    EXPECT_EQ(hexPair(0xb9), "b9");
    EXPECT_EQ(hexPair(0x0a), "0a");
    EXPECT_EQ(hexText("\x01\xab\xff", 3), "01abff");

    EXPECT_EQ(packetChecksum("?", 1), 0x3f);
    EXPECT_EQ(packetChecksum("T05", 3), 0xb9);
    EXPECT_EQ(packetChecksum("", 0), 0);
    EXPECT_EQ(packetChecksum("\xff\xff\x03", 3), 0x01);   // modulo 256
}

TEST(GdbProtocol, RepliesAreFramedWithEscapes)
{
    const struct {
        QByteArray reply;
        QByteArray wire;
    } cases[] = {
        {"", "$#00"},
        {"T05", "$T05#b9"},
        {"OK", "$OK#9a"},
        {"a#b", "$a}\x03" "b#43"},
        {"$", "$}\x04#81"},
        {"*}", "$}\x0a}]#61"},
        {QByteArray("\x00\xff", 2), QByteArray("$\x00\xff#ff", 6)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(framePacket(c.reply), c.wire) << c.reply.toStdString();
}

namespace {

struct Step {
    QByteArray in;         // appended before taking
    GdbInput::Kind kind;
    QByteArray body;
    QByteArray left;       // buffer afterwards
};

}  // namespace

TEST(GdbProtocol, InputIsCutIntoPackets)
{
    const struct {
        const char* what;
        QList<Step> steps;
    } cases[] = {
        {"one packet", {{"$?#3f", GdbInput::Packet, "?", ""}}},
        {"acknowledgements and an interrupt before it", {{"+-\x03+$?#3f", GdbInput::Packet, "?", ""}}},
        {"bytes outside packets only", {{"+++\x03", GdbInput::NeedMore, "", ""}}},
        {"split before the hash",
         {{"$qAtt", GdbInput::NeedMore, "", "$qAtt"}, {"ached#8f", GdbInput::Packet, "qAttached", ""}}},
        {"split between the checksum digits",
         {{"junk$?#3", GdbInput::NeedMore, "", "$?#3"}, {"f", GdbInput::Packet, "?", ""}}},
        {"two in one segment",
         {{"$?#3f$g#67", GdbInput::Packet, "?", "$g#67"}, {"", GdbInput::Packet, "g", ""}}},
        {"checksum not hexadecimal", {{"$?#zz+", GdbInput::BadDigits, "?", "+"}}},
        {"checksum differs", {{"$?#40$g#67", GdbInput::Mismatch, "?", "$g#67"}}},
        {"upper-case checksum", {{"$T05#B9", GdbInput::Packet, "T05", ""}}},
        {"escapes stay as received", {{"$X}]#32", GdbInput::Packet, "X}]", ""}}},
        {"empty packet", {{"$#00", GdbInput::Packet, "", ""}}},
        {"a later $ before the end starts over",
         {{"$qC$g#67", GdbInput::Restarted, "", "$g#67"}, {"", GdbInput::Packet, "g", ""}}},
        {"a $ in place of a checksum digit starts over",
         {{"$qC#$g#67", GdbInput::Restarted, "", "$g#67"}, {"", GdbInput::Packet, "g", ""}}},
        {"a run of $ is dropped at once",
         {{"$$$$?#3f", GdbInput::Restarted, "", "$?#3f"}, {"", GdbInput::Packet, "?", ""}}},
        {"the later $ arrives after the first part",
         {{"$qC", GdbInput::NeedMore, "", "$qC"}, {"$g", GdbInput::Restarted, "", "$g"},
          {"#67", GdbInput::Packet, "g", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QByteArray buffer;
        for (const Step& s : c.steps) {
            buffer += s.in;
            const GdbInput got = takePacket(buffer);
            EXPECT_EQ(got.kind, s.kind);
            if (s.kind == GdbInput::Packet || s.kind == GdbInput::BadDigits || s.kind == GdbInput::Mismatch) {
                EXPECT_EQ(got.body, s.body);
                EXPECT_TRUE(got.raw.startsWith("$" + s.body + "#") && got.raw.size() == s.body.size() + 4)
                    << got.raw.toStdString();
            }
            EXPECT_EQ(buffer, s.left);
        }
    }
    QByteArray mismatch = "$?#40";
    const GdbInput m = takePacket(mismatch);
    EXPECT_EQ(m.computed, 0x3f);
    EXPECT_EQ(m.received, 0x40);
}

TEST(GdbProtocol, AnEndlessPacketNeverOutgrowsTheBuffer)
{
    // A peer sends "$", a megabyte without "#", then a good packet; the
    // buffer takes what fits and gives up what can't become a packet.
    const QByteArray stream = "$" + QByteArray(1 << 20, 'x') + "#00$?#3f";
    GdbInputBuffer buffer;
    QList<GdbInput::Kind> kinds;
    QList<QByteArray> bodies;
    int at = 0;
    int kept = 0;      // what is left after taking: a packet that may still fit
    while (at < stream.size()) {
        ASSERT_GT(buffer.room(), 0);
        const QByteArray chunk = stream.mid(at, qMin(buffer.room(), 1000));
        at += chunk.size();
        buffer.bytes += chunk;
        for (GdbInput in = takePacket(buffer); in.kind != GdbInput::NeedMore; in = takePacket(buffer)) {
            kinds.append(in.kind);
            bodies.append(in.body);
        }
        kept = qMax(kept, buffer.bytes.size());
    }
    EXPECT_EQ(kinds, (QList<GdbInput::Kind>{GdbInput::Overflow, GdbInput::Packet}));
    EXPECT_EQ(bodies.last(), "?");
    EXPECT_LE(kept, kGdbMaxPacket - 3);
    EXPECT_TRUE(buffer.bytes.isEmpty());

    // Whole chunks as large as the room allows: never more than the capacity.
    GdbInputBuffer big;
    big.bytes = "$";
    big.bytes += QByteArray(big.room(), 'x');
    EXPECT_EQ(big.bytes.size(), kGdbInputCapacity);
    EXPECT_EQ(takePacket(big).kind, GdbInput::Overflow);
    EXPECT_EQ(big.room(), kGdbInputCapacity);
}

// A buffer full of small packets is taken in one pass: every byte is
// searched about once and moved at most once, where cutting each packet off
// the front moves the rest of the buffer for every packet.
TEST(GdbProtocol, PacketsAreTakenInProportionToTheirBytes)
{
    QByteArray stream;
    int sent = 0;
    while (stream.size() + 8 < 4 * kGdbInputCapacity) {
        stream += "+" + framePacket("m" + QByteArray::number(sent, 16));
        ++sent;
    }
    for (int read : {kGdbInputCapacity, 1000, 7}) {
        GdbInputBuffer buffer;
        int taken = 0;
        for (int at = 0; at < stream.size();) {
            const QByteArray chunk = stream.mid(at, qMin(buffer.room(), read));
            at += chunk.size();
            buffer.bytes += chunk;
            for (GdbInput in = takePacket(buffer); in.kind != GdbInput::NeedMore; in = takePacket(buffer)) {
                EXPECT_EQ(in.kind, GdbInput::Packet);
                EXPECT_EQ(in.body, "m" + QByteArray::number(taken, 16)) << read;
                ++taken;
            }
        }
        EXPECT_EQ(taken, sent) << read;
        EXPECT_TRUE(buffer.bytes.isEmpty()) << read;
        EXPECT_LE(buffer.worked, quint64(3 * stream.size())) << read;
    }
}

// An `m` reply carries what fits in the packet size announced, framed; a
// part ends on a word boundary so that the debugger's next request starts
// aligned.
TEST(GdbProtocol, MemoryRepliesFitThePacketSize)
{
    const quint32 most = 8188;   // (0x3ffc - 4) / 2, a whole number of words
    const struct {
        quint32 address, length, count;
    } cases[] = {
        {0x20000000, 0, 0},
        {0x20000000, 4, 4},
        {0x20000001, 3, 3},
        {0x20000000, most, most},
        {0x20000003, most, most},                   // fits: not cut, whatever the alignment
        {0x20000000, most + 1, most},
        {0x20000000, 0x100000, most},
        {0x20000001, 0x100000, most - 1},           // ends at 0x20002000
        {0x20000002, 0x100000, most - 2},
        {0x20000003, 0xFFFFFFFF, most - 3},
        {0xFFFFFFFC, 0x100000, most},               // the link judges a range past the top
    };
    for (const auto& c : cases) {
        const quint32 n = gdbReadLength(c.address, c.length);
        EXPECT_EQ(n, c.count) << std::hex << c.address << "," << c.length;
        if (c.length > most) {
            EXPECT_EQ((c.address + n) % 4, 0u) << std::hex << c.address;
        }
        // The whole reply on the wire, hexadecimal digits of any bytes framed.
        const QByteArray bytes(int(n), '\xff');
        EXPECT_LE(framePacket(hexText(bytes.constData(), bytes.size())).size(), kGdbPacketSize) << c.length;
    }
}
