/*
 * Tests ChannelConnection against a RecordingChannel that logs each low-level call it receives and
 * plays back scripted replies. The tests check that memory transfers are split into aligned
 * pieces, that alignment and length are checked, the packet size limit, the handshake rules for
 * each channel kind, the exact bytes of service requests, how replies are parsed, and the failure
 * text a request leaves behind. Helpers build framed replies the way the target would send them,
 * and Fixture connects a raw channel, the shared pointer that owns it and the connection under
 * test. Every test case builds a fresh Fixture, so call logs and queued replies never carry over
 * between cases.
 */
#include "BaseConnection.h"
#include "ChannelConnection.h"
#include "Crc32.h"
#include "LogCapture.h"
#include "RecordingChannel.h"

#include <QtEndian>
#include <functional>
#include <gtest/gtest.h>

namespace {

// Removes spaces before parsing, so grouped literals like "01 02 03" give the same bytes as
// "010203".
QByteArray hex(const char* text) { return QByteArray::fromHex(QByteArray(text).replace(' ', "")); }

// A reply on flow 0xFD from its payload (code byte first).
QByteArray reply(const QByteArray& payload)
{
    // Frame layout: start byte 0xAD, a two-byte big-endian length, flow byte 0xFD, the payload,
    // then a checksum byte.
    QByteArray p;
    // The length counts the flow byte plus the payload. For a 3-byte payload, n is 4 and is
    // written as 00 04.
    const int n = payload.size() + 1;
    p.append(char(0xAD)).append(char(n >> 8)).append(char(n & 0xFF)).append(char(0xFD)).append(payload);
    // The checksum XORs every byte from index 3 on, which is the flow byte and the payload. The
    // start byte and the length are not included.
    quint8 x = 0;
    for (int i = 3; i < p.size(); ++i)
        x ^= quint8(p[i]);
    // The checksum goes last, so a frame is always the payload size plus 5 bytes. A 1-byte payload
    // gives a 6-byte frame, and a 3-byte payload gives the 8-byte frames the tests call status
    // replies.
    p.append(char(x));
    return p;
}

QByteArray le16(quint16 v)
{
    QByteArray b(2, '\0');
    qToLittleEndian(v, b.data());
    return b;
}

QByteArray le32(quint32 v)
{
    QByteArray b(4, '\0');
    qToLittleEndian(v, b.data());
    return b;
}

// Sized reply: count, content.
QByteArray sized(quint8 code, const QByteArray& content)
{
    // Payload is the code byte, a little-endian 16-bit count, then the content. For example,
    // sized(13, "abc") has the payload 0D 03 00 'a' 'b' 'c' and makes a 11-byte frame.
    return reply(QByteArray(1, char(code)) + le16(quint16(content.size())) + content);
}

// The signed status is stored in two's complement, so -1 becomes FF FF. This is also how a count
// of 0xFFFF reads as a status of -1 in later tests.
QByteArray statusReply(quint8 code, qint16 status) { return reply(QByteArray(1, char(code)) + le16(quint16(status))); }

// A 6-byte frame that the tests use as the target's refusal. Depending on the request, it maps to
// -1, Unsupported or -8000.
const QByteArray kNak = hex("AD0002FDFF02");

// Keeps each progress step in the order it arrives, so the grouping of a split read can be
// compared exactly.
struct Recorder : ChannelReadProgressListener
{
    void onReadProgress(int size) override { sizes << size; }
    QList<int> sizes;
};

// Members are built in declaration order, so lines exists before the logger is built from it.
// channel takes ownership of the RecordingChannel, and raw is a non-owning pointer used for
// inspection that stays valid as long as the Fixture lives.
struct Fixture
{
    explicit Fixture(DeviceChannel::DeviceType kind = DeviceChannel::Uart)
        : raw(new RecordingChannel(kind)), channel(raw), connection(capturingLogger(lines), channel)
    {
    }
    std::shared_ptr<QStringList> lines;
    RecordingChannel* raw;
    QSharedPointer<DeviceChannel> channel;
    ChannelConnection connection;
};

}  // namespace

// ---- memory: alignment and splitting ------------------------------------

TEST(ChannelConnectionMemory, BlockReadsAreSplitIntoWholeWords)
{
    // One split-read scenario: start address, length, the channel calls expected in order, and the
    // progress steps expected.
    struct Case {
        quint32 address;
        int size;
        QStringList calls;
        QList<int> progress;
    };
    // Worked case: reading 10 bytes from 0x1001 takes three single reads up to the word boundary
    // at 0x1004, one 4-byte block, then three single trailing reads, with progress 3, 4, 3. An
    // aligned 8-byte read is one block call but reports progress as 4 and 4. Fewer than 4 bytes,
    // even when aligned, are read one byte at a time. Zero bytes cause no traffic and no progress.
    const QList<Case> cases = {
        {0x1001, 10,
         {"read8 1001", "read8 1002", "read8 1003", "readBlock 1004 4", "read8 1008", "read8 1009", "read8 100a"},
         {3, 4, 3}},
        {0x1001, 2, {"read8 1001", "read8 1002"}, {2}},
        {0x2000, 8, {"readBlock 2000 8"}, {4, 4}},
        {0x2002, 2, {"read8 2002", "read8 2003"}, {2}},
        {0x2000, 3, {"read8 2000", "read8 2001", "read8 2002"}, {3}},
        {0x2000, 0, {}, {}},
    };
    for (const Case& c : cases) {
        Fixture f;
        Recorder listener;
        QByteArray data;
        ASSERT_EQ(f.connection.readBlock(c.address, &data, c.size, &listener), 0);
        EXPECT_EQ(f.raw->calls, c.calls) << std::hex << c.address << " " << c.size;
        EXPECT_EQ(listener.sizes, c.progress) << std::hex << c.address << " " << c.size;
        ASSERT_EQ(data.size(), c.size);
        // The expected content is the low byte of each address, which shows the pieces were put
        // back in order.
        for (int i = 0; i < c.size; ++i)
            EXPECT_EQ(quint8(data[i]), quint8(c.address + quint32(i)));
    }
}

// The single read at 0x1009 is made to fail. Nothing is read after it, and the channel's error
// comes back unchanged.
TEST(ChannelConnectionMemory, FailedSingleReadEndsTheSplitRead)
{
    Fixture f;
    f.raw->failAt = 0x1009;
    QByteArray data;
    EXPECT_EQ(f.connection.readBlock(0x1001, &data, 10, nullptr), ChannelError::Timeout);
    EXPECT_EQ(data.size(), 10);   // resized first, also on failure
    EXPECT_EQ(f.raw->calls.last(), "read8 1009");
}

// Writing 7 bytes from 0x3002 takes two single writes to reach 0x3004, one 4-byte block, and one
// single write for the last byte at 0x3008. Each single write carries its own data byte.
TEST(ChannelConnectionMemory, BlockWritesAreSplitIntoWholeWords)
{
    Fixture f;
    const QByteArray data = hex("01 02 03 04 05 06 07");
    ASSERT_EQ(f.connection.writeBlock(0x3002, data), 0);
    EXPECT_EQ(f.raw->calls,
              QStringList({"write8 3002 1", "write8 3003 2", "writeBlock 3004 4", "write8 3008 7"}));
    for (int i = 0; i < data.size(); ++i)
        EXPECT_EQ(f.raw->memory.value(0x3002 + quint32(i)), quint8(data[i]));
}

// 32-bit and special accesses need an address divisible by 4, and 16-bit accesses need an even
// address. Special blocks also need a length that is a multiple of 4. Every rejection happens
// before the channel sees a call.
TEST(ChannelConnectionMemory, AlignmentChecksFailBeforeAnyTraffic)
{
    Fixture f;
    quint16 v16 = 0;
    quint32 v32 = 0;
    QByteArray data;
    EXPECT_EQ(f.connection.readSpecialBlock(0x1002, &data, 8, nullptr), ChannelError::Misaligned);
    // The output buffer is resized to the requested length even when the address is rejected.
    EXPECT_EQ(data.size(), 8);
    EXPECT_EQ(f.connection.readSpecialBlock(0x1000, &data, 6, nullptr), ChannelError::BadLength);
    EXPECT_EQ(f.connection.writeSpecialBlock(0x1001, QByteArray(4, 0)), ChannelError::Misaligned);
    EXPECT_EQ(f.connection.writeSpecialBlock(0x1000, QByteArray(5, 0)), ChannelError::BadLength);
    EXPECT_EQ(f.connection.read32(0x1002, &v32), ChannelError::Misaligned);
    EXPECT_EQ(f.connection.readSpecial32(0x1001, &v32), ChannelError::Misaligned);
    EXPECT_EQ(f.connection.write32(0x1003, 1), ChannelError::Misaligned);
    EXPECT_EQ(f.connection.writeSpecial32(0x1002, 1), ChannelError::Misaligned);
    EXPECT_EQ(f.connection.read16(0x1001, &v16), ChannelError::Misaligned);
    EXPECT_EQ(f.connection.write16(0x1001, 1), ChannelError::Misaligned);
    EXPECT_TRUE(f.raw->calls.isEmpty()) << f.raw->calls.join(", ").toStdString();

    // Once the checks pass, the same connection does send traffic. The value 0x0302 is the bytes
    // at 0x1002 and 0x1003 read little-endian.
    EXPECT_EQ(f.connection.read16(0x1002, &v16), 0);
    EXPECT_EQ(v16, 0x0302);
    EXPECT_EQ(f.connection.readSpecialBlock(0x1000, &data, 8, nullptr), 0);
    EXPECT_EQ(f.raw->calls, QStringList({"read16 1002", "readSpecialBlock 1000 8"}));
}

// The read is capped at 255 bytes with no zero found, yet the result still gets a terminating
// zero, for 256 bytes in total.
TEST(ChannelConnectionMemory, ReadStringAlwaysEndsInZero)
{
    Fixture f;
    for (quint32 a = 0x4000; a < 0x4000 + 255; ++a)
        f.raw->memory[a] = 'x';
    QByteArray str;
    ASSERT_EQ(f.connection.readString(0x4000, &str, 255), 0);
    ASSERT_EQ(str.size(), 256);
    EXPECT_EQ(str.at(254), 'x');
    EXPECT_EQ(str.at(255), '\0');
}

// 8224 bytes is the largest packet accepted. A packet of 8225 bytes is rejected with -1 before
// sending, by both send methods, so only one packet reaches the channel.
TEST(ChannelConnectionMemory, PacketLimit)
{
    Fixture f;
    QByteArray response;
    EXPECT_EQ(f.connection.sendPacket(QByteArray(8224, 'a')), 0);
    EXPECT_EQ(f.connection.sendPacket(QByteArray(8225, 'a')), -1);
    EXPECT_EQ(f.connection.sendPacketWithAck(QByteArray(8225, 'a'), &response, 100), -1);
    EXPECT_EQ(f.raw->sent.size(), 1);
}

// The Simulate kind rejects every diagnostic request, and its handshake succeeds without any
// channel call.
TEST(ChannelConnectionMemory, OfflineKindOffersNoDiagOperations)
{
    Fixture f(DeviceChannel::Simulate);
    QByteArray data;
    EXPECT_EQ(f.connection.getHeapInfo(&data), ChannelError::Unsupported);
    EXPECT_EQ(f.connection.getIrqInfo(&data), ChannelError::Unsupported);
    EXPECT_EQ(f.connection.readNv(1, &data), ChannelError::Unsupported);
    EXPECT_EQ(f.connection.writeNv(1, data), ChannelError::Unsupported);
    EXPECT_EQ(f.connection.type(), DeviceChannel::Simulate);
    EXPECT_EQ(f.connection.handshake(), 0);
    EXPECT_TRUE(f.raw->calls.isEmpty());
}

// ---- handshake ----------------------------------------------------------

TEST(ChannelConnectionHandshake, DebugKindsCheckTheMarkerByte)
{
    // Debug kinds read link byte 3 and accept the value 0x80. Each failed round sends a break and
    // writes 0x80 before reading again. In the later case, a read of 0x00 and a failed read (-1)
    // cost two rounds, and the third read succeeds.
    for (auto kind : {DeviceChannel::DebugHost, DeviceChannel::DebugUart}) {
        Fixture at(kind);
        at.raw->i8Replies = {0x80};
        EXPECT_EQ(at.connection.handshake(), 0);
        EXPECT_EQ(at.raw->calls, QStringList({"readi8 3"}));

        Fixture later(kind);
        later.raw->i8Replies = {0x00, -1, 0x80};
        EXPECT_EQ(later.connection.handshake(), 0);
        EXPECT_EQ(later.raw->calls, QStringList({"readi8 3", "comBreak", "writei8 3 80", "readi8 3", "comBreak",
                                                 "writei8 3 80", "readi8 3"}));

        // With no scripted reads, all five rounds fail. Each round still does its read, its break
        // and its write, so each call appears exactly 5 times.
        Fixture never(kind);
        EXPECT_EQ(never.connection.handshake(), -1);
        EXPECT_EQ(never.raw->calls.count("readi8 3"), 5);
        EXPECT_EQ(never.raw->calls.count("comBreak"), 5);
        EXPECT_EQ(never.raw->calls.count("writei8 3 80"), 5);
    }
}

// The UART handshake sends a ping with a 2000 ms timeout. A NAK uses up one try, and an echo of
// the ping on the second try succeeds.
TEST(ChannelConnectionHandshake, UartPingsUpToFiveTimes)
{
    const QByteArray ping = hex("AD0004FD010000FC");
    Fixture ok;
    ok.raw->replies = {kNak, ping};
    EXPECT_EQ(ok.connection.handshake(), 0);
    EXPECT_EQ(ok.raw->sent, QList<QByteArray>({ping, ping}));
    EXPECT_EQ(ok.raw->timeouts, QList<int>({2000, 2000}));

    // With no answer at all, the handshake gives up after five pings.
    Fixture silent;
    EXPECT_EQ(silent.connection.handshake(), -1);
    EXPECT_EQ(silent.raw->sent.size(), 5);

    // The Brelink kind needs no handshake traffic at all.
    Fixture other(DeviceChannel::Brelink);
    EXPECT_EQ(other.connection.handshake(), 0);
    EXPECT_TRUE(other.raw->calls.isEmpty());
}

// ---- service commands ---------------------------------------------------

TEST(ChannelConnectionService, RequestBytes)
{
    // Each request as it leaves the connection.
    struct Case {
        const char* what;
        // Each call runs on its own fresh connection. No replies are queued, so requests that wait
        // for an answer fail, and this test ignores that result.
        std::function<int(ChannelConnection&)> call;
        const char* bytes;
    };
    // Output targets captured by reference by the lambdas below. Their values are never checked
    // here.
    QByteArray out;
    int mode, size;
    quint32 crc;
    QList<DirEntry> dir;
    QList<PartitionInfo> parts;
    const QList<Case> cases = {
        {"removeFile /a", [](ChannelConnection& c) { return c.removeFile("/a"); }, "AD0005FD0F2F6100BC"},
        {"rebootToDownload", [](ChannelConnection& c) { return c.rebootToDownload(); }, "AD0004FD034452E8"},
        {"reboot", [](ChannelConnection& c) { return c.reboot(); }, "AD0004FD030000FE"},
        {"shutdown", [](ChannelConnection& c) { return c.shutdown(); }, "AD0004FD03464FF7"},
        {"panic", [](ChannelConnection& c) { return c.panic(); }, "AD0002FD02FF"},
        {"setProfileMode 1", [](ChannelConnection& c) { return c.setProfileMode(1); }, "AD0004FD1D0100E1"},
        {"ping", [](ChannelConnection& c) { return c.ping(); }, "AD0004FD010000FC"},
        {"getTimerList", [&](ChannelConnection& c) { return c.getTimerList(&out); }, "AD0002FD09F4"},
        {"getPmSourceList", [&](ChannelConnection& c) { return c.getPmSourceList(&out); }, "AD0002FD0AF7"},
        {"getClockConstraint", [&](ChannelConnection& c) { return c.getClockConstraint(&out); }, "AD0002FD0BF6"},
        {"getNBTimerList", [&](ChannelConnection& c) { return c.getNBTimerList(&out); }, "AD0002FD1AE7"},
        {"getSXTimerList", [&](ChannelConnection& c) { return c.getSXTimerList(&out); }, "AD0002FD1BE6"},
        {"listPartitions", [&](ChannelConnection& c) { return c.listPartitions(&parts); }, "AD0002FD1CE1"},
        {"getFileInfo /a", [&](ChannelConnection& c) { return c.getFileInfo("/a", &mode, &size, &crc); },
         "AD0005FD0C2F6100BF"},
        {"readFileChunk", [&](ChannelConnection& c) { return c.readFileChunk("/a", 0x10, 0x2000, &out); },
         "AD000BFD0D10000000" "0020" "2F6100" "8E"},
        {"writeFileChunk", [](ChannelConnection& c) { return c.writeFileChunk("/a", 4, hex("AABB")); },
         "AD000DFD0E04000000" "0200" "2F6100" "AABB" "AA"},
        {"listDir /", [&](ChannelConnection& c) { return c.listDir("/", &dir); }, "AD0004FD102F00C2"},
        {"mkdir /a", [](ChannelConnection& c) { return c.mkdir("/a"); }, "AD0005FD112F6100" "A2"},
        {"rmdir /a", [](ChannelConnection& c) { return c.rmdir("/a"); }, "AD0005FD122F6100A1"},
        {"mkpath /a", [](ChannelConnection& c) { return c.mkpath("/a"); }, "AD0005FD132F6100A0"},
        {"rmpath /a", [](ChannelConnection& c) { return c.rmpath("/a"); }, "AD0005FD142F6100A7"},
        {"renameFile", [](ChannelConnection& c) { return c.renameFile("/a", "/b"); },
         "AD0008FD152F61002F6200EB"},
        {"flashImgGetParam", [&](ChannelConnection& c) { return c.flashImgGetParam(7, 4, &out); },
         "AD0008FD16" "0400" "07000000" "E8"},
        {"fileImgGetParam", [&](ChannelConnection& c) { return c.fileImgGetParam(7, 4, &out); },
         "AD0008FD18" "0400" "07000000" "E6"},
        {"flashImgSetParam", [](ChannelConnection& c) { return c.flashImgSetParam(2, hex("11")); },
         "AD0009FD17" "0100" "02000000" "11" "F8"},
        {"fileImgSetParam", [](ChannelConnection& c) { return c.fileImgSetParam(2, hex("11")); },
         "AD0009FD19" "0100" "02000000" "11" "F6"},
    };
    // Only the first packet sent is compared, as upper-case hex so a mismatch prints readably.
    for (const Case& c : cases) {
        Fixture f;
        c.call(f.connection);
        ASSERT_EQ(f.raw->sent.size(), 1) << c.what;
        EXPECT_EQ(f.raw->sent.first().toHex().toUpper(), hex(c.bytes).toHex().toUpper()) << c.what;
    }
}

// These requests send their packet and return at once without waiting for a reply. Every logged
// call is a plain sendPacket.
TEST(ChannelConnectionService, SystemRequestsAwaitNothing)
{
    Fixture f;
    EXPECT_EQ(f.connection.rebootToDownload(), 0);
    EXPECT_EQ(f.connection.panic(), 0);
    EXPECT_EQ(f.connection.reboot(), 0);
    EXPECT_EQ(f.connection.shutdown(), 0);
    EXPECT_EQ(f.connection.setProfileMode(0), 0);
    for (const QString& call : f.raw->calls)
        EXPECT_TRUE(call.startsWith("sendPacket ")) << call.toStdString();
    // A failed send is passed back to the caller as its error code.
    f.raw->sendResult = ChannelError::NotOpen;
    EXPECT_EQ(f.connection.panic(), ChannelError::NotOpen);
}

TEST(ChannelConnectionService, Ping)
{
    // Ping is refused on DebugHost without any channel traffic.
    Fixture host(DeviceChannel::DebugHost);
    EXPECT_EQ(host.connection.ping(), ChannelError::Unsupported);
    EXPECT_TRUE(host.raw->calls.isEmpty());

    const QByteArray ping = hex("AD0004FD010000FC");
    struct Case {
        QList<QByteArray> replies;
        int result;
    };
    // An echo gives 0. A NAK and a reply that is not the echo give -1. No reply gives -8004.
    for (const Case& c : QList<Case>{{{ping}, 0}, {{kNak}, -1}, {{reply(hex("010100"))}, -1}, {{}, -8004}}) {
        Fixture f;
        f.raw->replies = c.replies;
        EXPECT_EQ(f.connection.ping(), c.result);
    }
}

// Replies are used up in queue order, one per request, across all the calls below.
TEST(ChannelConnectionService, Blobs)
{
    Fixture f;
    QByteArray data = "old";
    f.raw->replies = {kNak, reply(hex("09AABB")), reply(hex("09")), hex("AD0001FDFD"), reply(hex("1A")).left(5),
                      reply(hex("1A2233")).replace(5, 1, "\x44")};
    // A NAK gives Unsupported and leaves the caller's buffer untouched.
    EXPECT_EQ(f.connection.getTimerList(&data), ChannelError::Unsupported);
    EXPECT_EQ(data, QByteArray("old"));
    EXPECT_EQ(f.connection.getTimerList(&data), 0);   // 8-byte reply: a 2-byte blob
    EXPECT_EQ(data, hex("AABB"));
    EXPECT_EQ(f.connection.getTimerList(&data), 0);
    EXPECT_TRUE(data.isEmpty());
    EXPECT_EQ(f.connection.getNBTimerList(&data), 0);  // shorter than 6 bytes: no blob
    EXPECT_TRUE(data.isEmpty());
    // A reply cut short, or with a byte changed, fails its checksum.
    data = "old";
    EXPECT_EQ(f.connection.getNBTimerList(&data), ChannelError::BadChecksum);
    EXPECT_EQ(f.connection.getNBTimerList(&data), ChannelError::BadChecksum);
    EXPECT_EQ(data, QByteArray("old"));
    // The queue is now empty, so this request times out.
    EXPECT_EQ(f.connection.getSXTimerList(&data), ChannelError::Timeout);
}

// A status command succeeds only on an 8-byte reply with status 0. Positive and negative statuses,
// a 9-byte reply and a NAK all give -1.
TEST(ChannelConnectionService, StatusCommands)
{
    struct Case {
        QByteArray reply;
        int result;
    };
    const QList<Case> cases = {
        {statusReply(0x0F, 0), 0},
        {statusReply(0x0F, -1), -1},
        {statusReply(0x0F, 1), -1},
        {reply(hex("0F000000")), -1},   // 9 bytes
        {kNak, -1},
    };
    for (const Case& c : cases) {
        Fixture f;
        // Seven identical replies are queued, one for each of the seven commands below.
        f.raw->replies = {c.reply, c.reply, c.reply, c.reply, c.reply, c.reply, c.reply};
        EXPECT_EQ(f.connection.removeFile("/a"), c.result);
        EXPECT_EQ(f.connection.mkdir("/a"), c.result);
        EXPECT_EQ(f.connection.rmdir("/a"), c.result);
        EXPECT_EQ(f.connection.mkpath("/a"), c.result);
        EXPECT_EQ(f.connection.rmpath("/a"), c.result);
        EXPECT_EQ(f.connection.renameFile("/a", "/b"), c.result);
        EXPECT_EQ(f.connection.writeFileChunk("/a", 0, "x"), c.result);
    }
    Fixture silent;
    EXPECT_EQ(silent.connection.mkdir("/a"), ChannelError::Timeout);
}

// A file info reply needs a code byte and three little-endian 32-bit values: mode, size and CRC.
// That is 13 payload bytes, for an 18-byte frame. Without the CRC the request fails.
TEST(ChannelConnectionService, FileInfoAndChunks)
{
    Fixture f;
    int mode = 0, size = 0;
    quint32 crc = 0;
    f.raw->replies = {reply(QByteArray(1, 12) + le32(0x81A4) + le32(20000) + le32(0xDEADBEEF)),
                      reply(QByteArray(1, 12) + le32(0x81A4) + le32(20000)), kNak};
    EXPECT_EQ(f.connection.getFileInfo("/a", &mode, &size, &crc), 0);
    EXPECT_EQ(mode, 0x81A4);
    EXPECT_EQ(size, 20000);
    EXPECT_EQ(crc, 0xDEADBEEFu);
    EXPECT_EQ(f.connection.getFileInfo("/a", &mode, &size, &crc), -1);
    EXPECT_EQ(f.connection.getFileInfo("/a", &mode, &size, &crc), -1);

    QByteArray data;
    Fixture chunks;
    // Chunk replies give their own count. A count of 4 followed by only 3 bytes fails. A count of
    // 0xFFFF is read as a refusal.
    chunks.raw->replies = {sized(13, "abc"), sized(13, QByteArray()), reply(hex("0D0400616263")),
                           reply(hex("0DFFFF")), kNak};
    EXPECT_EQ(chunks.connection.readFileChunk("/a", 0, 8, &data), 0);   // may be shorter
    EXPECT_EQ(data, QByteArray("abc"));
    EXPECT_EQ(chunks.connection.readFileChunk("/a", 0, 8, &data), 0);
    EXPECT_TRUE(data.isEmpty());
    EXPECT_EQ(chunks.connection.readFileChunk("/a", 0, 8, &data), -1);   // one byte short
    EXPECT_EQ(chunks.connection.readFileChunk("/a", 0, 8, &data), -1);   // 0xFFFF
    EXPECT_EQ(chunks.connection.readFileChunk("/a", 0, 8, &data), -1);
}

// getFile first asks for file info, then reads chunks of at most 8192 bytes. For 20000 bytes that
// is 8192, 8192 and 3616. It then checks the CRC of everything received.
TEST(ChannelConnectionService, GetFileInChunksWithCrcCheck)
{
    QByteArray content(20000, '\0');
    for (int i = 0; i < content.size(); ++i)
        content[i] = char(i * 7);
    auto serve = [&](Fixture& f, quint32 crc) {
        f.raw->replies = {reply(QByteArray(1, 12) + le32(0x8000) + le32(20000) + le32(crc)),
                          sized(13, content.mid(0, 8192)), sized(13, content.mid(8192, 8192)),
                          sized(13, content.mid(16384))};
    };
    Fixture good;
    serve(good, crc32(content));
    QByteArray data;
    ASSERT_EQ(good.connection.getFile("/f", &data), 0);
    EXPECT_EQ(data, content);
    ASSERT_EQ(good.raw->sent.size(), 4);
    // A request's offset and length start at frame index 5, right after the code byte: a 32-bit
    // offset followed by a 16-bit length.
    EXPECT_EQ(good.raw->sent[1].mid(5, 6), le32(0) + le16(8192));
    EXPECT_EQ(good.raw->sent[2].mid(5, 6), le32(8192) + le16(8192));
    EXPECT_EQ(good.raw->sent[3].mid(5, 6), le32(16384) + le16(3616));
    // A progress line is logged after each chunk, showing the running total.
    EXPECT_EQ(*good.lines, QStringList({"read remote file, 8192/20000", "read remote file, 16384/20000",
                                        "read remote file, 20000/20000"}));

    // A corrupted copy keeps its data and the warning, and is no success.
    Fixture bad;
    // Flipping one bit of the reported CRC makes the comparison fail. The data already read is
    // still returned, both CRC values are logged as 8-digit hex, and the result is -1.
    serve(bad, crc32(content) ^ 1);
    data.clear();
    EXPECT_EQ(bad.connection.getFile("/f", &data), -1);
    EXPECT_EQ(data, content);
    EXPECT_EQ(bad.lines->last(), QString("get remote file CRC mismatch, /f target/0x%1 local/0x%2")
                                     .arg(crc32(content) ^ 1, 8, 16, QChar('0'))
                                     .arg(crc32(content), 8, 16, QChar('0')));

    // A mode of 0x4000 is refused as a directory right after the info request, so no chunk is ever
    // requested.
    Fixture dir;
    dir.raw->replies = {reply(QByteArray(1, 12) + le32(0x4000) + le32(0) + le32(0))};
    EXPECT_EQ(dir.connection.getFile("/d", &data), -1);
    EXPECT_EQ(dir.raw->sent.size(), 1);

    // A chunk shorter than requested (2 of 100 bytes) ends getFile with -1.
    Fixture shortChunk;
    shortChunk.raw->replies = {reply(QByteArray(1, 12) + le32(0x8000) + le32(100) + le32(0)), sized(13, "xy")};
    EXPECT_EQ(shortChunk.connection.getFile("/f", &data), -1);
}

TEST(ChannelConnectionService, PutFileInChunks)
{
    // Empty content writes nothing and counts as success.
    Fixture empty;
    EXPECT_EQ(empty.connection.putFile("/f", QByteArray()), 0);
    EXPECT_TRUE(empty.raw->sent.isEmpty());

    Fixture f;
    const QByteArray content(10000, 'q');
    f.raw->replies = {statusReply(14, 0), statusReply(14, 0)};
    ASSERT_EQ(f.connection.putFile("/f", content), 0);
    ASSERT_EQ(f.raw->sent.size(), 2);
    EXPECT_EQ(f.raw->sent[0].mid(5, 6), le32(0) + le16(8192));
    // 10000 bytes are sent as 8192 then 1808.
    EXPECT_EQ(f.raw->sent[1].mid(5, 6), le32(8192) + le16(1808));
    // The 13 bytes of framing are: 5 for the frame, 1 code byte, 4 offset bytes, 2 length bytes
    // and 1 terminator after the 2-byte path.
    EXPECT_EQ(f.raw->sent[1].size(), 1808 + 2 + 13);   // path + data + 13
    EXPECT_EQ(*f.lines, QStringList({"write remote file, 8192/10000", "write remote file, 10000/10000"}));

    // A refused first chunk stops the transfer after one packet.
    Fixture refused;
    refused.raw->replies = {statusReply(14, -1)};
    EXPECT_EQ(refused.connection.putFile("/f", content), -1);
    EXPECT_EQ(refused.raw->sent.size(), 1);
}

TEST(ChannelConnectionService, ListDir)
{
    // Each listing entry is a 32-bit mode, a 32-bit size and a zero-terminated name, all
    // little-endian.
    const QByteArray entries = le32(0x81A4) + le32(5) + "a.txt" + QByteArray(1, 0) + le32(0x41ED) + le32(0) +
                               "sub" + QByteArray(1, 0);
    struct Case {
        QByteArray reply;
        int result;
        QStringList names;
    };
    // Trailing data of no more than 8 bytes is skipped. A 9th byte starts a name with no
    // terminator, which fails but keeps the entries already parsed. On a refusal or a NAK, the
    // caller's list is left unchanged.
    const QList<Case> cases = {
        {sized(16, QByteArray()), 0, {}},
        {sized(16, entries), 0, {"a.txt", "sub"}},
        {sized(16, entries + QByteArray(8, 1)), 0, {"a.txt", "sub"}},   // a rest of 8 bytes is ignored
        {sized(16, entries + QByteArray(9, 1)), -1, {"a.txt", "sub"}},  // a name without its 0 byte
        {reply(hex("10FFFF")), -1, {"keep"}},
        {kNak, -1, {"keep"}},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.raw->replies = {c.reply};
        // The list is pre-filled with "keep" so the cases can show whether listDir replaced the
        // list or left it alone.
        QList<DirEntry> list = {DirEntry{0, 0, "keep"}};
        EXPECT_EQ(f.connection.listDir("/", &list), c.result);
        QStringList names;
        for (const DirEntry& e : list)
            names << e.name;
        EXPECT_EQ(names, c.names);
        if (c.result == 0 && list.size() == 2) {
            EXPECT_EQ(list[0].mode, 0x81A4u);
            EXPECT_EQ(list[0].size, 5u);
            EXPECT_EQ(list[1].mode, 0x41EDu);
        }
    }
}

TEST(ChannelConnectionService, ListPartitions)
{
    // A partition entry is a zero-terminated name followed by five little-endian 32-bit values.
    auto entry = [](const char* name, int a, int b, int c, int d, int e) {
        return QByteArray(name) + QByteArray(1, 0) + le32(a) + le32(b) + le32(c) + le32(d) + le32(e);
    };
    const QByteArray two = entry("/", 4096, 100, 50, 40, 0) + entry("/data", 512, 8, 4, 2, 1);
    struct Case {
        QByteArray reply;
        int result;
        int count;
    };
    // A NAK gives -8000 and leaves the list alone, which the case marks with a count of -1. An
    // empty reply clears the list. left(22) keeps the 3-byte name "/b" with its terminator plus
    // only 19 of the 20 value bytes.
    const QList<Case> cases = {
        {sized(28, two), 0, 2},
        {kNak, -8000, -1},
        {sized(28, two + "xyzxyzxyzxyzxyzxyzxyz"), -1, 2},        // a name without its 0 byte
        {sized(28, two + entry("/b", 1, 2, 3, 4, 5).left(22)), -1, 2},  // values cut short
        {sized(28, QByteArray()), 0, 0},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.raw->replies = {c.reply};
        QList<PartitionInfo> list = {PartitionInfo()};
        EXPECT_EQ(f.connection.listPartitions(&list), c.result);
        if (c.count >= 0)
            EXPECT_EQ(list.size(), c.count);
        else
            EXPECT_EQ(list.size(), 1);
        // The fields of the second entry are checked to confirm parsing continued correctly past
        // the first.
        if (c.count == 2) {
            EXPECT_EQ(list[1].name, "/data");
            EXPECT_EQ(list[1].f_bsize, 512);
            EXPECT_EQ(list[1].f_blocks, 8);
            EXPECT_EQ(list[1].f_bfree, 4);
            EXPECT_EQ(list[1].f_bavail, 2);
            EXPECT_EQ(list[1].f_flag, 1);
        }
    }
}

TEST(ChannelConnectionService, AppImageParameters)
{
    struct Case {
        QByteArray reply;
        int result;
    };
    // A returned parameter must be exactly the requested size: 3 or 5 bytes fail when 4 were asked
    // for. The caller's value changes only on success.
    const QList<Case> gets = {
        {sized(22, hex("01020304")), 0},
        {sized(22, hex("010203")), -1},
        {sized(22, hex("0102030405")), -1},
        {reply(hex("16FFFF")), -1},
        {kNak, -1},
    };
    for (const Case& c : gets) {
        Fixture f;
        f.raw->replies = {c.reply, c.reply};
        QByteArray value = "old";
        EXPECT_EQ(f.connection.flashImgGetParam(7, 4, &value), c.result);
        EXPECT_EQ(value, c.result == 0 ? hex("01020304") : QByteArray("old"));
        EXPECT_EQ(f.connection.fileImgGetParam(7, 4, &value), c.result);
    }
    // A set request succeeds only when the reply reports exactly the 3 bytes sent and has nothing
    // after that count.
    const QList<Case> sets = {
        {reply(QByteArray(1, 23) + le16(3)), 0},
        {reply(QByteArray(1, 23) + le16(2)), -1},
        {reply(QByteArray(1, 23) + le16(3) + "x"), -1},
        {kNak, -1},
    };
    for (const Case& c : sets) {
        Fixture f;
        f.raw->replies = {c.reply, c.reply};
        EXPECT_EQ(f.connection.flashImgSetParam(1, "abc"), c.result);
        EXPECT_EQ(f.connection.fileImgSetParam(1, "abc"), c.result);
    }
}

// What a failed request records for the command's line: the target's
// status, what its reply lacked, or that none came. A later request starts
// afresh.
TEST(ChannelConnectionService, FailuresSayWhy)
{
    const QByteArray info = reply(QByteArray(1, 12) + le32(0x8000) + le32(100) + le32(0));
    QByteArray data;
    int mode = 0, size = 0;
    quint32 crc = 0;
    QList<DirEntry> dir;
    struct Case {
        const char* what;
        QList<QByteArray> replies;
        std::function<int(ChannelConnection&)> call;
        int result;
        const char* cause;
    };
    const QList<Case> cases = {
        {"status", {statusReply(0x0F, -2)}, [](ChannelConnection& c) { return c.removeFile("/a"); }, -1,
         "the target answered -2"},
        {"NAK", {kNak}, [](ChannelConnection& c) { return c.mkdir("/a"); }, -1,
         "the target does not serve this request"},
        {"9-byte status", {reply(hex("0F000000"))}, [](ChannelConnection& c) { return c.rmdir("/a"); }, -1,
         "the target's reply has 9 bytes, 8 expected"},
        {"silence", {}, [](ChannelConnection& c) { return c.mkpath("/a"); }, ChannelError::Timeout,
         "no answer from the target within 2000 ms"},
        {"checksum", {reply(hex("0F0000")).replace(5, 1, "\x01")}, [](ChannelConnection& c) { return c.rmpath("/a"); },
         ChannelError::BadChecksum, "the target's reply failed its checksum"},
        {"file info refused", {statusReply(12, -2)},
         [&](ChannelConnection& c) { return c.getFileInfo("/a", &mode, &size, &crc); }, -1, "the target answered -2"},
        {"file info short", {reply(QByteArray(1, 12) + le32(0x8000) + le32(1))},
         [&](ChannelConnection& c) { return c.getFileInfo("/a", &mode, &size, &crc); }, -1,
         "the target's reply has 14 bytes, 18 expected"},
        {"chunk count", {reply(hex("0D0400616263"))},
         [&](ChannelConnection& c) { return c.readFileChunk("/a", 0, 8, &data); }, -1,
         "the target's reply has 11 bytes, its count says 12"},
        {"listing refused", {reply(hex("10FFFF"))}, [&](ChannelConnection& c) { return c.listDir("/", &dir); }, -1,
         "the target answered -1"},
        {"listing cut", {sized(16, le32(0) + le32(0) + "ab")},
         [&](ChannelConnection& c) { return c.listDir("/", &dir); }, -1, "the target's listing ends inside an entry"},
        {"parameter size", {sized(22, hex("010203"))},
         [&](ChannelConnection& c) { return c.flashImgGetParam(7, 4, &data); }, -1,
         "the target sent 3 bytes, 4 asked for"},
        {"size past the field", {}, [&](ChannelConnection& c) { return c.fileImgGetParam(7, 65528, &data); }, -1,
         "a size of 65528 does not fit a request (at most 65527)"},
        {"parameter taken short", {reply(QByteArray(1, 23) + le16(2))},
         [](ChannelConnection& c) { return c.flashImgSetParam(1, "abc"); }, -1, "the target took 2 of the 3 bytes"},
        {"parameter refused", {reply(QByteArray(1, 25) + le16(0xFFFF))},
         [](ChannelConnection& c) { return c.fileImgSetParam(1, "abc"); }, -1, "the target answered -1"},
        {"ping", {reply(hex("010100"))}, [](ChannelConnection& c) { return c.ping(); }, -1,
         "the target's answer to the ping is not its echo"},
        {"NV items", {}, [&](ChannelConnection& c) { return c.readNv(5, &data); }, ChannelError::Unsupported,
         "--uart does not carry NV items; --diagport and --channelserver do"},
        {"heap info", {}, [&](ChannelConnection& c) { return c.getHeapInfo(&data); }, ChannelError::Unsupported,
         "--uart does not carry heap info; --diagport and --channelserver do"},
        {"getFile of a directory", {reply(QByteArray(1, 12) + le32(0x41ED) + le32(0) + le32(0))},
         [&](ChannelConnection& c) { return c.getFile("/d", &data); }, -1, "not a regular file (mode 0x41ed)"},
        {"getFile chunk refused", {info, statusReply(13, -5)},
         [&](ChannelConnection& c) { return c.getFile("/f", &data); }, -1,
         "the target answered -5, reading 100 bytes at offset 0"},
        {"getFile chunk short", {info, sized(13, "xy")}, [&](ChannelConnection& c) { return c.getFile("/f", &data); },
         -1, "the target sent 2 bytes at offset 0, 100 asked for"},
        {"putFile refused", {statusReply(14, 0), statusReply(14, -28)},
         [](ChannelConnection& c) { return c.putFile("/f", QByteArray(9000, 'q')); }, -1,
         "the target answered -28, writing 808 bytes at offset 8192"},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.raw->replies = c.replies;
        EXPECT_EQ(c.call(f.connection), c.result) << c.what;
        EXPECT_EQ(f.connection.failureCause(c.result), QString(c.cause)) << c.what;
    }

    // A failure's words do not outlive the next request.
    Fixture f;
    f.raw->replies = {statusReply(0x0F, -2), statusReply(0x11, 0)};
    EXPECT_EQ(f.connection.removeFile("/a"), -1);
    EXPECT_EQ(f.connection.mkdir("/a"), 0);
    EXPECT_TRUE(f.connection.lastFailure().isEmpty());
}

// After five failed tries, the handshake's text depends on the kind of failure: silence, repeated
// NAKs, or the last link byte read (0x7f here).
TEST(ChannelConnectionHandshake, FailureSaysWhatTheTriesMet)
{
    Fixture silent;
    EXPECT_EQ(silent.connection.handshake(), -1);
    EXPECT_EQ(silent.connection.lastFailure(), "no answer from the target after 5 tries");
    Fixture refusing;
    refusing.raw->replies = {kNak, kNak, kNak, kNak, kNak};
    EXPECT_EQ(refusing.connection.handshake(), -1);
    EXPECT_EQ(refusing.connection.lastFailure(), "the target does not serve this request (5 tries)");
    Fixture quiet(DeviceChannel::DebugUart);
    EXPECT_EQ(quiet.connection.handshake(), -1);
    EXPECT_EQ(quiet.connection.lastFailure(), "no answer from the target after 5 tries");
    Fixture unmarked(DeviceChannel::DebugHost);
    unmarked.raw->i8Replies = {0, 0, 0, 0, 0x7f};
    EXPECT_EQ(unmarked.connection.handshake(), -1);
    EXPECT_EQ(unmarked.connection.lastFailure(), "the target's link byte 3 reads 0x7f, 0x80 expected (5 tries)");
}

// ---- progress listener --------------------------------------------------

TEST(ChannelReadProgressLogListener, LogsRunningTotalInHex)
{
    // The listener logs its format with the running total filled in as hex. The first line,
    // showing 0x0, is logged at construction, before any progress.
    std::shared_ptr<QStringList> lines;
    Logger log = capturingLogger(lines, LogDebug);
    ChannelReadProgressLogListener listener(log, "dump at 0x80000000 0x%1/0x1000");
    listener.onReadProgress(0x400);
    // The steps add up: 0x400 + 0xC00 = 0x1000.
    listener.onReadProgress(0xC00);
    EXPECT_EQ(*lines, QStringList({"dump at 0x80000000 0x0/0x1000", "dump at 0x80000000 0x400/0x1000",
                                   "dump at 0x80000000 0x1000/0x1000"}));
    EXPECT_FALSE(listener.cancel);
    EXPECT_EQ(listener.total, 0x1000);

    std::shared_ptr<QStringList> quiet;
    // Through a logger at info level, the listener's lines never show up, so these lines are
    // debug-level.
    ChannelReadProgressLogListener info(capturingLogger(quiet, LogInfo), "x %1");
    info.onReadProgress(4);
    // Passing lines in again must give it a fresh list, because the test expects it to be empty
    // afterwards. With an empty format, nothing is logged, not even at construction.
    ChannelReadProgressLogListener empty(capturingLogger(lines, LogDebug), QString());
    empty.onReadProgress(4);
    EXPECT_TRUE(quiet->isEmpty());
    EXPECT_TRUE(lines->isEmpty());
}
