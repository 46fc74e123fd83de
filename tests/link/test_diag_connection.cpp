// DiagConnection: request bytes and reply shapes over a scripted channel,
// and every request against the simulated diag port and channel server.
#include "ChannelServerChannel.h"
#include "ChannelTestSupport.h"
#include "ConnectionFactory.h"
#include "Crc32.h"
#include "DiagChannel.h"
#include "DiagConnection.h"
#include "DiagPacket.h"
#include "BrelinkChannel.h"
#include "FakeTarget.h"
#include "LinkOpeners.h"

#include <QtEndian>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

namespace {

// Answers each request with what `answer` makes of it, and records
// everything it is asked.
class ScriptedChannel : public DeviceChannel
{
public:
    // Whatever kind is given here is what type() reports, so the connection under test sees a
    // channel of that kind.
    explicit ScriptedChannel(DeviceType kind) : kind(kind) {}
    DeviceType type() const override { return kind; }
    // Every read32 yields 0x11223344 and logs the address in hex, so a test can compare the exact
    // sequence of memory calls as text.
    int read32(quint32 address, quint32* val) override
    {
        calls << QString("read32 %1").arg(address, 0, 16);
        *val = 0x11223344;
        return 0;
    }
    // The buffer is filled with 0x5A bytes, none of them NUL, so a test can tell the data came
    // from this channel and not from leftover memory.
    int readBlock(quint32 address, void* val, int size, ChannelReadProgressListener*) override
    {
        calls << QString("readBlock %1 %2").arg(address, 0, 16).arg(size);
        memset(val, 0x5A, size_t(size));
        return 0;
    }
    int writeBlock(quint32 address, const void*, int size) override
    {
        calls << QString("writeBlock %1 %2").arg(address, 0, 16).arg(size);
        return 0;
    }
    // Requests sent this way land in `sent` but never in `timeouts`, which is how a test tells
    // unacknowledged requests from acknowledged ones.
    int sendPacket(const QByteArray& packet) override
    {
        sent << packet;
        return 0;
    }
    // With no `answer` set, the channel reports ChannelError::Timeout; this is how the tests model
    // a silent target. The timeout is recorded before that check, so silent requests still show
    // their wait.
    int sendPacketWithAck(const QByteArray& packet, QByteArray* response, int timeout) override
    {
        sent << packet;
        timeouts << timeout;
        if (!answer)
            return ChannelError::Timeout;
        *response = answer(packet);
        return 0;
    }

    // `answer` builds each reply from the request; `sent` keeps every packet in order; `timeouts`
    // grows only on acknowledged sends; `calls` records only the memory operations.
    DeviceType kind;
    std::function<QByteArray(const QByteArray&)> answer;
    QList<QByteArray> sent;
    QList<int> timeouts;
    QStringList calls;
};

// Little-endian encoders for reply fields: u16le(0x0102) gives bytes 02 01, and u32le(0x81A4)
// gives A4 81 00 00.
QByteArray u16le(quint16 v) { return QByteArray(1, char(v)) + char(v >> 8); }
QByteArray u32le(quint32 v) { return u16le(quint16(v)) + u16le(quint16(v >> 16)); }

// A reply to `request` with the given subcmd and payload.
QByteArray replyTo(const QByteArray& request, quint8 subcmd, const QByteArray& payload)
{
    // The reply starts from a copy of the request's own header, so every header field the test
    // does not set below matches the request. Only len and subcmd are rewritten; len counts the 8
    // header bytes, so a 2-byte status payload gives len 10.
    DiagPacketHeader h = DiagPacketHeader::read(request);
    h.len = quint16(8 + payload.size());
    h.subcmd = subcmd;
    return h.bytes() + payload;
}

// The test keeps a raw pointer to the channel, but the connection owns it through the
// QSharedPointer, so `channel` stays valid only while `connection` lives.
struct Scripted : ::testing::Test
{
    void SetUp() override
    {
        channel = new ScriptedChannel(DeviceChannel::Diag);
        connection = std::make_unique<DiagConnection>(logger, QSharedPointer<DeviceChannel>(channel));
    }
    void answer(std::function<QByteArray(const QByteArray&)> f) { channel->answer = std::move(f); }
    // The subcmd defaults to 0, which the nv requests read as a success status.
    void answerPayload(const QByteArray& payload, quint8 subcmd = 0)
    {
        answer([payload, subcmd](const QByteArray& r) { return replyTo(r, subcmd, payload); });
    }
    // Only the first 4 bytes come from the request; from the len field onward the reply is `bytes`
    // verbatim. A test can therefore send a header that disagrees with itself; "00000000 0700 05"
    // makes a 7-byte reply.
    void answerRaw(const QByteArray& bytes)
    {
        answer([bytes](const QByteArray& r) { return r.left(4) + bytes.mid(4); });
    }

    Collector* collector = new Collector;
    Logger logger{collector, LogVerbose};
    ScriptedChannel* channel = nullptr;
    std::unique_ptr<DiagConnection> connection;
};

// Each request becomes one acknowledged packet, and its len equals the whole packet size. Numbers
// go little-endian and paths are NUL-terminated. For example, reading 2048 bytes of "/f" at 0x1000
// sends offset 00100000, then size 0008, then 2f6600.
TEST_F(Scripted, RequestBytes)
{
    // Each call gets a zero status so that it completes; only the outgoing bytes are checked.
    answerPayload(u16le(0));
    struct Case {
        const char* name;
        std::function<int(DiagConnection*)> call;
        // Spaces in this hex only group the fields for reading; the comparison is made on the
        // bytes themselves.
        const char* afterHeader;  // hex of the bytes after the 8-byte header
        // File, image and blob requests use type 5 with a letter as subcmd; nv requests use type
        // 13 with subcmd 0 to read and 1 to write.
        int type, subcmd;
    } cases[] = {
        {"file info", [](DiagConnection* c) { int m, s; quint32 crc; return c->getFileInfo("ab", &m, &s, &crc); },
         "616200", 5, 'I'},
        {"read chunk", [](DiagConnection* c) { QByteArray d; return c->readFileChunk("/f", 0x1000, 2048, &d); },
         "00100000 0008 2f6600", 5, 'J'},
        {"write chunk", [](DiagConnection* c) { return c->writeFileChunk("/f", 2, "xyz"); },
         "02000000 0300 2f6600 78797a", 5, 'K'},
        {"remove", [](DiagConnection* c) { return c->removeFile("/f"); }, "2f6600", 5, 'L'},
        {"list dir", [](DiagConnection* c) { QList<DirEntry> l; return c->listDir("/", &l); }, "2f00", 5, 'M'},
        {"mkdir", [](DiagConnection* c) { return c->mkdir("/d"); }, "2f6400", 5, 'N'},
        {"rmdir", [](DiagConnection* c) { return c->rmdir("/d"); }, "2f6400", 5, 'O'},
        {"mkpath", [](DiagConnection* c) { return c->mkpath("/d"); }, "2f6400", 5, 'P'},
        {"rmpath", [](DiagConnection* c) { return c->rmpath("/d"); }, "2f6400", 5, 'Q'},
        {"rename", [](DiagConnection* c) { return c->renameFile("/a", "/b"); }, "2f6100 2f6200", 5, 'R'},
        {"partitions", [](DiagConnection* c) { QList<PartitionInfo> l; return c->listPartitions(&l); }, "", 5, 'S'},
        {"flash get", [](DiagConnection* c) { QByteArray v; return c->flashImgGetParam(7, 16, &v); },
         "1000 07000000", 5, 'T'},
        {"flash set", [](DiagConnection* c) { return c->flashImgSetParam(7, "ab"); }, "0200 07000000 6162", 5, 'U'},
        {"file get", [](DiagConnection* c) { QByteArray v; return c->fileImgGetParam(9, 4, &v); },
         "0400 09000000", 5, 'V'},
        {"file set", [](DiagConnection* c) { return c->fileImgSetParam(9, "a"); }, "0100 09000000 61", 5, 'W'},
        {"timers", [](DiagConnection* c) { QByteArray d; return c->getTimerList(&d); }, "", 5, 'D'},
        {"sx timers", [](DiagConnection* c) { QByteArray d; return c->getSXTimerList(&d); }, "", 5, 'E'},
        {"nb timers", [](DiagConnection* c) { QByteArray d; return c->getNBTimerList(&d); }, "", 5, 'F'},
        {"pm sources", [](DiagConnection* c) { QByteArray d; return c->getPmSourceList(&d); }, "", 5, 'G'},
        {"clocks", [](DiagConnection* c) { QByteArray d; return c->getClockConstraint(&d); }, "", 5, 'H'},
        {"heap", [](DiagConnection* c) { QByteArray d; return c->getHeapInfo(&d); }, "", 5, 'C'},
        {"irq", [](DiagConnection* c) { QByteArray d; return c->getIrqInfo(&d); }, "", 5, 'X'},
        {"read nv", [](DiagConnection* c) { QByteArray d; return c->readNv(0x123, &d); }, "2301", 13, 0},
        {"write nv", [](DiagConnection* c) { return c->writeNv(0x123, "zz"); }, "2301 7a7a", 13, 1},
    };
    // Clearing `sent` before each call makes index 0 this case's only request.
    for (const auto& c : cases) {
        channel->sent.clear();
        c.call(connection.get());
        ASSERT_EQ(channel->sent.size(), 1) << c.name;
        const QByteArray p = channel->sent[0];
        const DiagPacketHeader h = DiagPacketHeader::read(p);
        // len covers the whole packet, header included: "mkdir /d" is 8 + 3 = 11 bytes.
        EXPECT_EQ(h.len, p.size()) << c.name;
        EXPECT_EQ(h.type, c.type) << c.name;
        EXPECT_EQ(h.subcmd, c.subcmd) << c.name;
        EXPECT_EQ(p.mid(8).toHex(), hexBytes(c.afterHeader).toHex()) << c.name;
        // Every one of these requests waits 2000 ms for its acknowledgement.
        EXPECT_EQ(channel->timeouts.last(), 2000) << c.name;
    }
}

// Panic, reboot, reboot-to-download and shutdown go out through sendPacket without an
// acknowledgement. Each is an 8-byte header with nothing after it.
TEST_F(Scripted, SystemRequestsGoWithoutWaiting)
{
    struct Case {
        std::function<int(DiagConnection*)> call;
        int subcmd;
    } cases[] = {{[](DiagConnection* c) { return c->panic(); }, 4},
                 {[](DiagConnection* c) { return c->reboot(); }, 'A'},
                 {[](DiagConnection* c) { return c->rebootToDownload(); }, 'B'},
                 {[](DiagConnection* c) { return c->shutdown(); }, 0x40}};
    for (const auto& c : cases) {
        channel->sent.clear();
        EXPECT_EQ(c.call(connection.get()), 0);
        ASSERT_EQ(channel->sent.size(), 1);
        // Bytes from offset 4 on are checked: len 0x0008 little-endian, type 5, then the subcmd.
        // The first four bytes are not compared.
        EXPECT_EQ(channel->sent[0].mid(4).toHex(), QByteArray("0800 05").replace(" ", "") +
                                                       QByteArray(1, char(c.subcmd)).toHex());
    }
    // None of the four system requests waited for a reply.
    EXPECT_TRUE(channel->timeouts.isEmpty());
    // Over the diag port, ping and setProfileMode are refused as Unsupported. handshake succeeds
    // without sending anything: `sent` still holds just the shutdown packet from the last loop
    // pass.
    EXPECT_EQ(connection->ping(), ChannelError::Unsupported);
    EXPECT_EQ(connection->setProfileMode(1), ChannelError::Unsupported);
    EXPECT_EQ(connection->handshake(), 0);
    EXPECT_TRUE(channel->sent.size() == 1);
}

// Raw sends above 2048 bytes are refused with -1 before they reach the channel, and exactly 2048
// bytes is accepted. putFile splits its data itself, so its packets may exceed that limit.
TEST_F(Scripted, RawPacketsAreLimitedButRequestsAreNot)
{
    QByteArray response;
    EXPECT_EQ(connection->sendPacketWithAck(QByteArray(3000, 'x'), &response, 100), -1);
    EXPECT_EQ(connection->sendPacket(QByteArray(2049, 'x')), -1);
    EXPECT_TRUE(channel->sent.isEmpty());
    EXPECT_EQ(connection->sendPacket(QByteArray(2048, 'x')), 0);
    answerPayload(u16le(0));
    EXPECT_EQ(connection->putFile("/data/f", QByteArray(5000, 'y')), 0);
    // Four packets: the raw 2048-byte send, then putFile's three chunks of 5000 = 2048 + 2048 +
    // 904.
    ASSERT_EQ(channel->sent.size(), 4);
    // The first chunk carries 2048 data bytes plus the header, offset, size and path, so it is
    // longer than the raw limit.
    EXPECT_GT(channel->sent[1].size(), 2048);  // a full chunk with its header and path
    EXPECT_EQ(collector->logLines().filter("write remote file, ").size(), 3);
    channel->sent.clear();
    // An empty file needs no chunk, so nothing is sent and the call still returns 0.
    EXPECT_EQ(connection->putFile("/data/f", QByteArray()), 0);
    EXPECT_TRUE(channel->sent.isEmpty());
}

// The connection forwards unaligned addresses and sizes unchanged to read32, readBlock and
// writeBlock. readSpecial32 at the same odd address is refused as Misaligned.
TEST_F(Scripted, MemoryPassesThroughWhole)
{
    quint32 w = 0;
    EXPECT_EQ(connection->read32(0x1001, &w), 0);
    QByteArray block;
    EXPECT_EQ(connection->readBlock(0x1003, &block, 10), 0);
    EXPECT_EQ(block, QByteArray(10, 0x5A));
    EXPECT_EQ(connection->writeBlock(0x2001, QByteArray(7, 'a')), 0);
    EXPECT_EQ(channel->calls, (QStringList{"read32 1001", "readBlock 1003 10", "writeBlock 2001 7"}));
    EXPECT_EQ(connection->readSpecial32(0x1001, &w), ChannelError::Misaligned);
    QByteArray str;
    // With a limit of 255 and data that never contains a NUL, the test expects 256 bytes back, the
    // last one a NUL.
    EXPECT_EQ(connection->readString(0x3000, &str, 255), 0);
    EXPECT_EQ(str.size(), 256);
    EXPECT_EQ(str.back(), '\0');
}

TEST_F(Scripted, ReplyShapes)
{
    int mode = 0, size = 0;
    quint32 crc = 0;
    // File info needs 8 + 12 = 20 bytes: mode, size, crc. This payload is 4 + 4 + 3 = 11, so the
    // reply is 19 bytes. The call fails, but the mode and size that did arrive are still stored,
    // and crc stays 0.
    answerPayload(u32le(0x81A4) + u32le(19) + "abc");  // 19 bytes in all
    EXPECT_EQ(connection->getFileInfo("/f", &mode, &size, &crc), -1);
    EXPECT_EQ(mode, 0x81A4);
    EXPECT_EQ(size, 19);
    EXPECT_EQ(crc, 0u);

    QByteArray data;
    // A chunk reply is a 16-bit count followed by that many bytes. Count 3 with "abc" succeeds;
    // count 4 with only 3 bytes fails.
    answerPayload(u16le(3) + "abc");
    EXPECT_EQ(connection->readFileChunk("/f", 0, 3, &data), 0);
    EXPECT_EQ(data, QByteArray("abc"));
    answerPayload(u16le(4) + "abc");
    EXPECT_EQ(connection->readFileChunk("/f", 0, 4, &data), -1);
    // A get-param reply is accepted at whatever length it names: 5 bytes come back although only 2
    // were asked for.
    answerPayload(u16le(5) + "abcde");
    EXPECT_EQ(connection->flashImgGetParam(1, 2, &data), 0);  // whatever length the target sends
    EXPECT_EQ(data, QByteArray("abcde"));
    // A count of 0xFFFF is read as the status -1, so the request fails.
    answerPayload(u16le(0xFFFF));
    EXPECT_EQ(connection->fileImgGetParam(1, 2, &data), -1);

    // A set-param reply holds the number of bytes taken. It must equal the value length, 2 here. A
    // status of -1 fails, and so does a 1-byte payload too short for the 16-bit field.
    answerPayload(u16le(2));
    EXPECT_EQ(connection->flashImgSetParam(1, "ab"), 0);
    answerPayload(u16le(0xFFFF));
    EXPECT_EQ(connection->flashImgSetParam(1, "ab"), -1);
    answerPayload(QByteArray(1, 2));
    EXPECT_EQ(connection->fileImgSetParam(1, "ab"), -1);

    // Status replies succeed only on 0, and an empty payload, with no status at all, also fails.
    answerPayload(u16le(0xFFFE));  // any status but 0
    EXPECT_EQ(connection->mkdir("/d"), -1);
    answerPayload(QByteArray());
    EXPECT_EQ(connection->rmdir("/d"), -1);

    // Blob requests take the payload as is, so an empty one is a success with empty data.
    answerPayload(QByteArray());
    EXPECT_EQ(connection->getHeapInfo(&data), 0);
    EXPECT_TRUE(data.isEmpty());
    // len 7 and 7 bytes agree, but the reply is shorter than the 8-byte header, so it is rejected.
    answerRaw(hexBytes("00000000 0700 05"));  // shorter than a header
    EXPECT_EQ(connection->getIrqInfo(&data), -1);

    // An nv reply carries its status in subcmd and starts its payload with the item id. A
    // different id (8 for 7) or a nonzero status fails; otherwise the rest of the payload is the
    // value.
    answerPayload(u16le(8) + "value", 0);
    EXPECT_EQ(connection->readNv(7, &data), -1);  // another id
    answerPayload(u16le(7) + "value", 1);
    EXPECT_EQ(connection->readNv(7, &data), -1);
    answerPayload(u16le(7) + "value", 0);
    EXPECT_EQ(connection->readNv(7, &data), 0);
    EXPECT_EQ(data, QByteArray("value"));
    // writeNv needs no payload: its result rests on subcmd alone.
    answerPayload(QByteArray(), 1);
    EXPECT_EQ(connection->writeNv(7, "v"), -1);
    answerPayload(QByteArray(), 0);
    EXPECT_EQ(connection->writeNv(7, "v"), 0);

    // With no scripted answer the channel times out, and the connection hands
    // ChannelError::Timeout back unchanged.
    channel->answer = nullptr;
    EXPECT_EQ(connection->mkdir("/d"), ChannelError::Timeout);
}

// What a failed request records for the command's line, per reply shape.
TEST_F(Scripted, FailuresSayWhy)
{
    QByteArray data;
    int mode = 0, size = 0;
    quint32 crc = 0;
    QList<DirEntry> list;
    struct Case {
        const char* what;
        QByteArray payload;   // of the reply; null: no reply at all
        quint8 subcmd;
        std::function<int()> run;
        int result;
        const char* cause;
    };
    // Worked lengths: "status missing" is an 8-byte reply against 8 + 2. "listing count" has 5
    // payload bytes, so 13 in all, while its count of 5 implies 8 + 2 + 5 = 15. quint16(-2) is
    // 0xFFFE, reported as -2.
    const QList<Case> cases = {
        {"status", u16le(quint16(-2)), 0, [&] { return connection->removeFile("/f"); }, -1, "the target answered -2"},
        {"status missing", "", 0, [&] { return connection->mkdir("/d"); }, -1,
         "the target's reply has 8 bytes, at least 10 expected"},
        {"no file info", "", 0, [&] { return connection->getFileInfo("/f", &mode, &size, &crc); }, -1,
         "the target sent no file info (a reply of 8 bytes, 20 expected)"},
        {"file info refused", u16le(quint16(-2)), 0, [&] { return connection->getFileInfo("/f", &mode, &size, &crc); },
         -1, "the target answered -2"},
        {"listing refused", u16le(0xFFFF), 0, [&] { return connection->listDir("/", &list); }, -1,
         "the target answered -1"},
        {"listing count", u16le(5) + "abc", 0, [&] { return connection->listDir("/", &list); }, -1,
         "the target's reply has 13 bytes, its count says 15"},
        {"listing cut", u16le(4) + u32le(0), 0, [&] { return connection->listDir("/", &list); }, -1,
         "the target's listing ends inside an entry"},
        {"parameter taken short", u16le(1), 0, [&] { return connection->flashImgSetParam(1, "ab"); }, -1,
         "the target took 1 of the 2 bytes"},
        {"nv status", u16le(7), 3, [&] { return connection->readNv(7, &data); }, -1, "the target answered 3"},
        {"nv other item", u16le(8) + "v", 0, [&] { return connection->readNv(7, &data); }, -1,
         "the target answered for item 8"},
        {"nv write status", "", 2, [&] { return connection->writeNv(7, "v"); }, -1, "the target answered 2"},
        {"nv id past the field", "", 0, [&] { return connection->readNv(0x10007, &data); }, -1,
         "item 65543 does not fit a request (at most 65535)"},
        {"silence", QByteArray(), 0, [&] { return connection->getHeapInfo(&data); }, ChannelError::Timeout,
         "no answer from the target within 2000 ms"},
        {"no ping here", QByteArray(), 0, [&] { return connection->ping(); }, ChannelError::Unsupported,
         "--diagport does not carry this request"},
    };
    // QByteArray() is null, while a "" literal gives an empty but non-null array. That difference
    // is what separates "no reply at all" from "a reply with no payload".
    for (const Case& c : cases) {
        if (c.payload.isNull())
            channel->answer = nullptr;
        else
            answerPayload(c.payload, c.subcmd);
        EXPECT_EQ(c.run(), c.result) << c.what;
        // failureCause is asked with the result code the call just returned, and must give the
        // matching sentence.
        EXPECT_EQ(connection->failureCause(c.result), QString(c.cause)) << c.what;
    }
    // This reply is 10 bytes, but its len field is patched at offset 4 to say 11.
    answer([](const QByteArray& r) {
        QByteArray reply = replyTo(r, 0, u16le(0));
        qToLittleEndian<quint16>(quint16(reply.size() + 1), reply.data() + 4);
        return reply;
    });
    EXPECT_EQ(connection->rmdir("/d"), ChannelError::BadReply);
    EXPECT_EQ(connection->lastFailure(), "the target's reply has 10 bytes, its length field says 11");
    // A later successful request leaves lastFailure empty again.
    answerPayload(u16le(0));
    EXPECT_EQ(connection->rmdir("/d"), 0);
    EXPECT_TRUE(connection->lastFailure().isEmpty());
}

// Request lengths and sizes live in 16-bit fields, so anything reaching 0x10000 is refused with -1
// and never sent. Ids must fit too, and a negative id is refused.
TEST_F(Scripted, RequestsTheirFieldsCannotHoldAreRefused)
{
    answerPayload(u16le(0));
    QByteArray data;
    struct Case {
        const char* what;
        std::function<int()> run;
        bool sent;
    } cases[] = {
        // header 8, offset 4, size 2, "/f" and its NUL 3: 65535 bytes in all
        {"request of 65535 bytes", [&] { return connection->writeFileChunk("/f", 0, QByteArray(65518, 'x')); }, true},
        {"request of 65536 bytes", [&] { return connection->writeFileChunk("/f", 0, QByteArray(65519, 'x')); }, false},
        {"value too long", [&] { return connection->flashImgSetParam(1, QByteArray(0x10000, 'x')); }, false},
        {"nv id 0xffff", [&] { return connection->readNv(0xFFFF, &data); }, true},
        {"nv id 0x10007", [&] { return connection->readNv(0x10007, &data); }, false},
        {"nv id -1", [&] { return connection->readNv(-1, &data); }, false},
        {"nv write id 0x10000", [&] { return connection->writeNv(0x10000, "v"); }, false},
        {"chunk of 0x10000", [&] { return connection->readFileChunk("/f", 0, 0x10000, &data); }, false},
        {"parameter of 0x10000", [&] { return connection->fileImgGetParam(1, 0x10000, &data); }, false},
    };
    // A sent request must still have a len field equal to its real size; at 65535 bytes that is
    // the largest value the field holds.
    for (const Case& c : cases) {
        channel->sent.clear();
        const int result = c.run();
        EXPECT_EQ(channel->sent.size(), c.sent ? 1 : 0) << c.what;
        if (!c.sent) {
            EXPECT_EQ(result, -1) << c.what;
        } else {
            const DiagPacketHeader h = DiagPacketHeader::read(channel->sent.value(0));
            EXPECT_EQ(h.len, channel->sent.value(0).size()) << c.what;
        }
    }
    // The id of an nv reply is compared whole.
    answerPayload(u16le(7) + "value", 0);
    // The reply's id is 7, which is 0x10007 cut to 16 bits. The request still fails: the full id
    // is never reduced to 16 bits to make a match.
    EXPECT_EQ(connection->readNv(0x10007, &data), -1);
}

// A len one byte short or long makes blob, status and listing requests fail with BadReply.
TEST_F(Scripted, RepliesWhoseLengthDisagreesAreDamaged)
{
    // A reply that lost or gained bytes on the way no longer matches its
    // own len field; len 0 claims nothing.
    QByteArray data;
    QList<DirEntry> list;
    for (int delta : {-1, 1}) {
        answer([delta](const QByteArray& r) {
            QByteArray reply = replyTo(r, 0, u16le(0) + "heap blob");
            qToLittleEndian<quint16>(quint16(reply.size() + delta), reply.data() + 4);
            return reply;
        });
        EXPECT_EQ(connection->getHeapInfo(&data), ChannelError::BadReply) << delta;
        EXPECT_EQ(connection->mkdir("/d"), ChannelError::BadReply) << delta;
        EXPECT_EQ(connection->listDir("/", &list), ChannelError::BadReply) << delta;
    }
    answer([](const QByteArray& r) {
        QByteArray reply = replyTo(r, 0, "heap blob");
        // Bytes 4 and 5 hold len; setting both to 0 leaves a reply that claims no length, and it
        // is accepted whole.
        reply[4] = reply[5] = 0;
        return reply;
    });
    EXPECT_EQ(connection->getHeapInfo(&data), 0);
    EXPECT_EQ(data, QByteArray("heap blob"));
}

// A listing entry is mode (u32), size (u32), then a NUL-terminated name. The list is rebuilt from
// the reply, so the stale entry put in first must disappear.
TEST_F(Scripted, ListsAreReadWithinTheReply)
{
    auto entry = [](quint32 m, quint32 s, const QByteArray& name) { return u32le(m) + u32le(s) + name; };
    struct Case {
        const char* name;
        QByteArray data;  // the counted data
        int result;
        QList<DirEntry> entries;
    } cases[] = {
        {"empty", QByteArray(), 0, {}},
        {"two", entry(0x81A4, 5, QByteArray("a", 2)) + entry(0x41ED, 0, QByteArray("dir", 4)), 0,
         {{0x81A4, 5, "a"}, {0x41ED, 0, "dir"}}},
        {"last entry short", entry(0x81A4, 5, QByteArray("a", 2)) + hexBytes("a4 81 00 00 05"), -1,
         {{0x81A4, 5, "a"}, {0x81A4, 0, ""}}},
        {"last name without its nul", entry(1, 2, "abc"), 0, {{1, 2, ""}}},
    };
    for (const Case& c : cases) {
        // The count is set to the data length, so only the entry layout itself can make the
        // listing fail.
        answerPayload(u16le(quint16(c.data.size())) + c.data);
        QList<DirEntry> list{{9, 9, "stale"}};
        EXPECT_EQ(connection->listDir("/", &list), c.result) << c.name;
        ASSERT_EQ(list.size(), c.entries.size()) << c.name;
        for (int i = 0; i < list.size(); i++) {
            EXPECT_EQ(list[i].mode, c.entries[i].mode) << c.name;
            EXPECT_EQ(list[i].size, c.entries[i].size) << c.name;
            EXPECT_EQ(list[i].name, c.entries[i].name) << c.name;
        }
    }
    // When the target refuses (status 0xFFFF) or the count disagrees with the payload (3 against
    // 2), the caller's list keeps its old contents.
    QList<DirEntry> untouched{{9, 9, "stale"}};
    answerPayload(u16le(0xFFFF));
    EXPECT_EQ(connection->listDir("/", &untouched), -1);
    answerPayload(u16le(3) + "ab");  // count and size disagree
    EXPECT_EQ(connection->listDir("/", &untouched), -1);
    EXPECT_EQ(untouched.size(), 1);

    QList<PartitionInfo> parts;
    // Count 30 = "/a" with NUL (3) + five u32 (20), then "/b" with NUL (3) + one u32 (4). The
    // second partition is cut after f_bsize, so the call fails but both are kept, the second with
    // f_blocks 0. For "/a", the fifth u32 (1) lands in f_flag.
    answerPayload(u16le(30) + QByteArray("/a", 3) + u32le(512) + u32le(100) + u32le(50) + u32le(40) + u32le(1) +
                  QByteArray("/b", 3) + u32le(1));
    EXPECT_EQ(connection->listPartitions(&parts), -1);
    ASSERT_EQ(parts.size(), 2);
    EXPECT_EQ(parts[0].name, "/a");
    EXPECT_EQ(parts[0].f_bsize, 512);
    EXPECT_EQ(parts[0].f_flag, 1);
    EXPECT_EQ(parts[1].f_bsize, 1);
    EXPECT_EQ(parts[1].f_blocks, 0);
}

// The answer reads the request: subcmd 'I' gets mode, size and crc. Any other request is taken as
// a chunk read, with its offset at bytes 8–11 and its size at bytes 12–13. 5000 bytes arrive as
// 2048, 2048 and 904.
TEST_F(Scripted, GetFileReadsChunksAndChecksTheCrc)
{
    const QByteArray content = testPattern(5000, 9);
    const quint32 good = crc32(content);
    quint32 reported = good;
    QList<int> asked;
    answer([&](const QByteArray& r) {
        const DiagPacketHeader h = DiagPacketHeader::read(r);
        if (h.subcmd == 'I')
            return replyTo(r, 'I', u32le(0x81A4) + u32le(quint32(content.size())) + u32le(reported));
        const int offset = int(qFromLittleEndian<quint32>(reinterpret_cast<const uchar*>(r.constData()) + 8));
        const int n = qFromLittleEndian<quint16>(reinterpret_cast<const uchar*>(r.constData()) + 12);
        asked << n;
        return replyTo(r, 'J', u16le(quint16(n)) + content.mid(offset, n));
    });
    QByteArray data;
    ASSERT_EQ(connection->getFile("/f", &data), 0);
    EXPECT_EQ(data, content);
    EXPECT_EQ(asked, (QList<int>{2048, 2048, 904}));
    EXPECT_EQ(collector->logLines().filter("read remote file, ").size(), 3);

    // Flipping one bit of the reported crc must make getFile fail. The data read so far is still
    // handed back.
    reported = good ^ 1;
    EXPECT_EQ(connection->getFile("/f", &data), -1);
    EXPECT_EQ(data, content);
    EXPECT_EQ(collector->logLines().filter("get remote file CRC mismatch, /f").size(), 1);

    // Mode 0x41ED describes a directory, and getFile refuses it.
    answerPayload(u32le(0x41ED) + u32le(0) + u32le(0));  // a directory
    EXPECT_EQ(connection->getFile("/f", &data), -1);
}

// ---------------------------------------------------------------- against the simulated peers

class DiagConnectionLive : public ::testing::TestWithParam<const char*>
{
protected:
    // A FakeTarget given a nonzero tcpPort is reached as a channel server on localhost; otherwise
    // it is reached through its pty at 115200 baud. Either way, makeConnection must produce a
    // DiagConnection.
    void SetUp() override
    {
        fake = std::make_unique<FakeTarget>(QStringList{GetParam()});
        ASSERT_TRUE(fake->started());
        DeviceChannel* ch = fake->tcpPort ? openChannelServerChannel(logger, QString("127.0.0.1:%1").arg(fake->tcpPort))
                                          : openDiagChannel(logger, fake->ptyPath + ",115200");
        ASSERT_NE(ch, nullptr);
        QSharedPointer<DeviceChannel> shared(ch);
        connection.reset(makeConnection(logger, shared));
        ASSERT_NE(dynamic_cast<DiagConnection*>(connection.get()), nullptr);
    }
    void TearDown() override
    {
        // The connection, which holds the channel, is released before the fake target it talks to.
        connection.reset();
        fake.reset();
    }
    Collector* collector = new Collector;
    Logger logger{collector, LogInfo};
    std::unique_ptr<FakeTarget> fake;
    std::unique_ptr<BaseConnection> connection;
};

TEST_P(DiagConnectionLive, FilesParametersBlobsNvAndSystemRequests)
{
    BaseConnection* c = connection.get();
    const QByteArray content = testPattern(5000, 21);
    // mkpath creates every missing level. The file's bytes are then checked on the target side, as
    // hex, through the fake's own command.
    ASSERT_EQ(c->mkpath("/data/new/deep"), 0);
    ASSERT_EQ(c->putFile("/data/new/f.bin", content), 0);
    EXPECT_EQ(fake->command("getfile /data/new/f.bin"), QString(content.toHex()));
    QByteArray back;
    ASSERT_EQ(c->getFile("/data/new/f.bin", &back), 0);
    EXPECT_EQ(back, content);
    QList<DirEntry> list;
    ASSERT_EQ(c->listDir("/data/new", &list), 0);
    // The listing is expected in name order: the directory "deep", then "f.bin" with 5000 bytes
    // and the regular-file bit 0x8000 set.
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list[0].name, "deep");
    EXPECT_EQ(list[1].name, "f.bin");
    EXPECT_EQ(list[1].size, 5000u);
    EXPECT_TRUE(list[1].mode & 0x8000);
    EXPECT_EQ(c->renameFile("/data/new/f.bin", "/data/new/g.bin"), 0);
    // After the rename the old name is gone, so removing it fails.
    EXPECT_EQ(c->removeFile("/data/new/f.bin"), -1);
    EXPECT_EQ(c->removeFile("/data/new/g.bin"), 0);
    // rmdir refuses a directory that is not empty, while rmpath removes the whole tree; listing it
    // afterwards fails.
    EXPECT_EQ(c->rmdir("/data/new"), -1);  // not empty
    EXPECT_EQ(c->rmpath("/data/new"), 0);
    EXPECT_EQ(c->listDir("/data/new", &list), -1);
    EXPECT_EQ(c->mkdir("/x"), 0);
    EXPECT_EQ(c->rmdir("/x"), 0);
    QList<PartitionInfo> parts;
    ASSERT_EQ(c->listPartitions(&parts), 0);
    ASSERT_EQ(parts.size(), 2);
    EXPECT_EQ(parts[1].name, "/modem");
    EXPECT_EQ(parts[1].f_bsize, 512);

    QByteArray value;
    ASSERT_EQ(c->flashImgSetParam(3, "flash"), 0);
    ASSERT_EQ(c->flashImgGetParam(3, 5, &value), 0);
    EXPECT_EQ(value, QByteArray("flash"));
    // Only the flash parameter store was written, so reading the same id from the file-image store
    // fails.
    EXPECT_EQ(c->fileImgGetParam(3, 5, &value), -1);

    // The irq blob is set through the fake's command, while the timer list is expected to hold the
    // fake's 24 'T' bytes.
    fake->command("blob irq 00010203");
    ASSERT_EQ(c->getIrqInfo(&value), 0);
    EXPECT_EQ(value.toHex(), QByteArray("00010203"));
    ASSERT_EQ(c->getTimerList(&value), 0);
    EXPECT_EQ(value, QByteArray(24, 'T'));

    ASSERT_EQ(c->writeNv(0x321, "nv-data"), 0);
    EXPECT_EQ(fake->command("getnv 0x321"), QString(QByteArray("nv-data").toHex()));
    ASSERT_EQ(c->readNv(0x321, &value), 0);
    EXPECT_EQ(value, QByteArray("nv-data"));
    // Item 0x322 was never written, so reading it fails.
    EXPECT_EQ(c->readNv(0x322, &value), -1);

    // Reboot and shutdown wait for no reply. The fake is then expected to have seen both, in
    // order, once the connection is gone.
    EXPECT_EQ(c->reboot(), 0);
    EXPECT_EQ(c->shutdown(), 0);
    connection.reset();  // the last requests must still arrive
    fake->awaitRequests(1);
    fake->sync();
    EXPECT_EQ(fake->command("system"), "reboot,shutdown");
}

// Each instance is named after its parameter: "diag" or "chanserver".
INSTANTIATE_TEST_SUITE_P(Links, DiagConnectionLive, ::testing::Values("diag", "chanserver"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// The brackets around an IPv6 host are dropped. Without a port, the parser sets 65535, because
// `port` starts at 0 here.
TEST(LinkOpeners, HostAndPortOfTcpLinks)
{
    struct Case {
        const char* value;
        const char* host;
        int port;
    } cases[] = {
        {"127.0.0.1:6000", "127.0.0.1", 6000},
        {"10.0.0.2", "10.0.0.2", 65535},  // no port
        {"[::1]:80", "::1", 80},
        {"bridge.local:8080", "bridge.local", 8080},
    };
    for (const Case& c : cases) {
        QString host;
        quint16 port = 0;
        parseHostAndPort(c.value, &host, &port);
        EXPECT_EQ(host, c.host) << c.value;
        EXPECT_EQ(port, c.port) << c.value;
    }
}

// The file is placed on the fake as hex, 616263 for "abc". Over this link, unlike the diag port,
// handshake and ping both succeed.
TEST(BrelinkConnection, ServiceCommandsTravelInsideHostPackets)
{
    Collector* collector = new Collector;
    Logger logger(collector, LogInfo);
    FakeTarget fake({"brelink", "--services"});
    ASSERT_TRUE(fake.started());
    fake.command("fs-put /etc/a.txt 616263");
    DeviceChannel* ch = openBrelinkChannel(logger, QString("127.0.0.1:%1").arg(fake.tcpPort));
    ASSERT_NE(ch, nullptr);
    std::unique_ptr<BaseConnection> connection(makeConnection(logger, QSharedPointer<DeviceChannel>(ch)));
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(connection->type(), DeviceChannel::Brelink);
    EXPECT_EQ(connection->handshake(), 0);
    EXPECT_EQ(connection->ping(), 0);
    QByteArray data;
    ASSERT_EQ(connection->getFile("/etc/a.txt", &data), 0);
    EXPECT_EQ(data, QByteArray("abc"));

    // A damaged reply fails its request, and only that one.
    BrelinkTimeouts t;
    // `ch` can still be used here because the connection keeps it alive through its shared
    // pointer. The cast holds because openBrelinkChannel made it.
    t.drain = 200;
    static_cast<BrelinkChannel*>(ch)->setTimeouts(t);
    QList<DirEntry> list;
    // Each fault spoils one reply: the first listing fails, and the next one on the same
    // connection must succeed with the single entry "a.txt".
    for (const char* fault : {"badsum", "truncate", "lose"}) {
        fake.command(QString("fault %1").arg(fault));
        EXPECT_NE(connection->listDir("/etc", &list), 0) << fault;
        ASSERT_EQ(connection->listDir("/etc", &list), 0) << fault;
        ASSERT_EQ(list.size(), 1) << fault;
        EXPECT_EQ(list[0].name, "a.txt") << fault;
    }
}

}  // namespace
