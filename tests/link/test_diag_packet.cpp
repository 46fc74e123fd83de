// sn/len/type packets: sequence counter, diag framing, the framed and raw
// stream readers, memory requests and their replies.
#include "DeviceChannel.h"
#include "DiagPacket.h"

#include <QSet>
#include <QThread>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

// The PrintTo overloads sit inside Qt's namespace so that argument-dependent lookup finds them,
// and gtest then prints QString and QByteArray values readably in failed expectations.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
// Bytes print as space-separated hex, so a mismatch shows the differing bytes.
inline void PrintTo(const QByteArray& b, std::ostream* os) { *os << b.toHex(' ').toStdString(); }
QT_END_NAMESPACE

namespace {

// Collects each log message as a string with a level prefix, so tests can compare what the parser
// reported. The list sits behind a shared_ptr, which lets a Reader keep its own reference to it.
class Lines : public LoggerImp
{
public:
    void print(int level, const QString& text) override { lines->append(tag(level) + text); }
    void vprint(int level, const char* fmt, va_list ap) override
    {
        lines->append(tag(level) + QString::vasprintf(fmt, ap));
    }
    // Errors get "E ", info gets "I " and every other level gets "D ". The tables filter on these
    // prefixes: the framed table drops "D " lines and the raw table counts "E " lines.
    static QString tag(int level) { return level == LogError ? "E " : level == LogInfo ? "I " : "D "; }
    std::shared_ptr<QStringList> lines = std::make_shared<QStringList>();
};

// Spaces are removed before decoding, so test strings can group bytes: "7D5D 7E" gives 7D 5D 7E.
QByteArray hex(const char* text) { return QByteArray::fromHex(QByteArray(text).replace(' ', "")); }

// sn, len, type, subcmd and a payload, with `len` as given.
QByteArray packet(quint32 sn, int len, quint8 type, quint8 subcmd, const QByteArray& payload)
{
    // The header is 8 bytes, little-endian: sn in 4 bytes, then len in 2, type and subcmd. The
    // reader's log bears this out: body bytes 01 02 7E 03 04 05 06 report sn 0x037e0201, len
    // 0x0504 = 1284 and type 0x06. Narrowing len to quint16 lets a test force 0 or 40 whatever the
    // payload size.
    DiagPacketHeader h;
    h.sn = sn;
    h.len = quint16(len);
    h.type = type;
    h.subcmd = subcmd;
    return h.bytes() + payload;
}

QByteArray goodPacket(quint32 sn, quint8 type, const QByteArray& payload)
{
    // len counts the header too, so a payload of 01 02 gives len 10.
    return packet(sn, 8 + payload.size(), type, 0, payload);
}

// One DiagPacketParser per test case, logging at verbose level into a Lines sink; feed appends a
// chunk and drains every complete packet.
struct Reader
{
    explicit Reader(int kind) : sink(new Lines), lines(sink->lines), parser(Logger(sink, LogVerbose), kind) {}
    QList<QByteArray> feed(const QByteArray& bytes)
    {
        parser.append(bytes);
        QList<QByteArray> out;
        // An empty result from nextPacket ends the drain, so "nothing complete yet" and an empty
        // packet cannot be told apart here.
        for (QByteArray p = parser.nextPacket(); !p.isEmpty(); p = parser.nextPacket())
            out << p;
        return out;
    }
    Lines* sink;
    std::shared_ptr<QStringList> lines;
    DiagPacketParser parser;
};

}  // namespace

TEST(DiagSequence, StartsAfterItsBaseAndWrapsBeforeAllOnes)
{
    setSnCounter(0xAB000000u);
    EXPECT_EQ(nextSn(), 0xAB000001u);
    EXPECT_EQ(nextSn(), 0xAB000002u);
    // From 0xFFFFFFFD the next number is 0xFFFFFFFE. 0xFFFFFFFF is skipped, and the count restarts
    // at the base 0xAB000000 itself rather than at base + 1.
    setSnCounter(0xFFFFFFFDu);
    EXPECT_EQ(nextSn(), 0xFFFFFFFEu);
    EXPECT_EQ(nextSn(), 0xAB000000u);
    EXPECT_EQ(nextSn(), 0xAB000001u);
}

TEST(DiagSequence, ThreadsNeverShareANumber)
{
    // 0xFFFFFFFE - 0xFFFF0000 = 65534 numbers before the wrap, fewer than the 4 × 20000 = 80000
    // drawn, so about 14466 come after it.
    setSnCounter(0xFFFF0000u);  // runs through the wrap while the threads race
    const int perThread = 20000;
    std::vector<std::vector<quint32>> seen(4);
    std::vector<std::unique_ptr<QThread>> threads;
    for (auto& out : seen) {
        // Each thread pushes only into its own vector, so no lock is needed. The reference capture
        // stays valid because every thread is waited on before `seen` is read.
        threads.emplace_back(QThread::create([&out] {
            for (int i = 0; i < perThread; i++)
                out.push_back(nextSn());
        }));
        threads.back()->start();
    }
    for (auto& t : threads)
        t->wait();
    QSet<quint32> all;
    for (const auto& out : seen)
        for (quint32 sn : out) {
            EXPECT_NE(sn, 0xFFFFFFFFu);
            all.insert(sn);
        }
    // 80000 distinct values means no two calls returned the same number.
    EXPECT_EQ(all.size(), 4 * perThread);
    // The base appears only if some thread got the value that follows the wrap.
    EXPECT_TRUE(all.contains(0xAB000000u));
}

TEST(DiagFraming, EscapesFlagAndEscapeBytesOnTheDiagLineOnly)
{
    struct Case {
        int kind;
        const char* packet;
        const char* wire;
    } cases[] = {
        {DeviceChannel::Diag, "01 7D 7E 02", "7E 01 7D5D 7D5E 02 7E"},
        {DeviceChannel::Diag, "7E 00 7D", "7E 7D5E 00 7D5D 7E"},  // at both edges of the body
        {DeviceChannel::Diag, "", "7E 7E"},
        {DeviceChannel::ChannelServer, "01 7D 7E 02", "01 7D 7E 02"},
        {DeviceChannel::Uart, "01 02", ""},
    };
    // On the Diag line the body sits between 7E flags, and 7D and 7E become 7D followed by the
    // byte XOR 0x20 (5D, 5E). ChannelServer passes bytes through unchanged. Uart yields nothing,
    // and an empty Diag body yields just the two flags.
    for (const auto& c : cases)
        EXPECT_EQ(frameDiagPacket(c.kind, hex(c.packet)).toHex(' '), hex(c.wire).toHex(' ')) << c.packet;
}

TEST(DiagFraming, ReaderRestoresWhatTheWriterFramed)
{
    // Every byte value, the two special ones at the edges of the payload.
    QByteArray payload("\x7E");
    for (int i = 0; i < 256; i++)
        payload.append(char(i));
    payload.append("\x7D");
    // The sn's low byte is 7E, so a flag byte also sits in the header's first position.
    const QByteArray p = goodPacket(0xAB00007E, DiagType::Memory, payload);
    Reader reader(DeviceChannel::Diag);
    const QByteArray wire = frameDiagPacket(DeviceChannel::Diag, p);
    // Byte by byte, so that every escape pair is split once.
    QList<QByteArray> got;
    for (char c : wire)
        got += reader.feed(QByteArray(1, c));
    ASSERT_EQ(got.size(), 1);
    EXPECT_EQ(got[0], p);
    // No line at all, debug included, may be logged for a well-formed frame.
    EXPECT_TRUE(reader.lines->isEmpty());
}

TEST(DiagFraming, FramedReaderTable)
{
    const QByteArray a = goodPacket(0xAB000001, 5, hex("01 02"));
    const QByteArray b = goodPacket(0xAB000002, 11, hex("03 04 05 06"));
    const QByteArray trace = goodPacket(0xAB000003, 0x98, "trace");
    // With type 0xFF the parser replaces the bogus len 40 by the real size, 8 + 2 = 10, as the
    // abortFixed packet shows.
    const QByteArray abortWrongLen = packet(0xAB000004, 40, 0xFF, 0, hex("AA BB"));
    const QByteArray abortFixed = packet(0xAB000004, 10, 0xFF, 0, hex("AA BB"));
    // 8 + 3 = 11 real bytes against len 30: logged as an error with out.size=11, and still handed
    // on unchanged.
    const QByteArray wrongLen = packet(0xAB000005, 30, 5, 0x49, hex("01 02 03"));
    const QByteArray zeroLen = packet(0xAB000006, 0, 5, 0, hex("01"));
    // A zero-length trace is dropped like any other trace. A zero len on type 5 only gets an info
    // line.
    const QByteArray zeroLenTrace = packet(0xAB000007, 0, 0x98, 0, hex("01"));
    auto f = [](const QByteArray& p) { return frameDiagPacket(DeviceChannel::Diag, p); };

    // Notable rows: a 7E within the first nine body bytes is kept as data, and the frame closes at
    // the next flag. Five escaped 7E bytes make a body under 8 bytes, which is dropped silently. A
    // 7D just before the closing flag is discarded and does not carry into the next frame. `left`
    // is bufferedSize() after all chunks.
    struct Case {
        const char* name;
        QList<QByteArray> chunks;
        QList<QByteArray> packets;
        QStringList log;
        int left;  // bytes still buffered
    } cases[] = {
        {"garbage and a run of flags before the frame", {hex("01 02 7E 7E") + f(a)}, {a}, {}, 0},
        {"two frames in one read", {f(a) + f(b)}, {a, b}, {}, 0},
        {"frame split inside an escape pair",
         {f(goodPacket(1, 5, hex("7D"))).left(10), f(goodPacket(1, 5, hex("7D"))).mid(10)},
         {goodPacket(1, 5, hex("7D"))}, {}, 0},
        {"no closing flag yet", {f(a).chopped(1)}, {}, {}, int(f(a).size() - 1)},
        {"no flag at all", {hex("01 02 03")}, {}, {}, 0},
        {"flag inside the first nine bytes does not close",
         {hex("7E 01 02 7E 03 04 05 06 07 08 7E")},
         {hex("01 02 7E 03 04 05 06 07 08")},
         {"E hd.len=1284, hd.sn=0x037e0201, type=0x06, out.size=9"}, 0},
        {"trace packets never come out", {f(trace) + f(a) + f(zeroLenTrace)}, {a}, {}, 0},
        {"abort gets its real length", {f(abortWrongLen)}, {abortFixed}, {}, 0},
        {"other wrong length is reported and passed on", {f(wrongLen)}, {wrongLen},
         {"E hd.len=30, hd.sn=0xab000005, type=0x05, out.size=11"}, 0},
        {"zero length", {f(zeroLen)}, {zeroLen}, {"I hd.len is 0, type=0x05"}, 0},
        {"frame shorter than its header is dropped",
         {hex("7E 7D5E 7D5E 7D5E 7D5E 7D5E 7E") + f(a)}, {a}, {}, 0},
        {"escape open at a frame's end stays in that frame",
         {hex("7E 01 02 03 04 05 06 07 08 09 7D 7E") + f(a)},
         {hex("01 02 03 04 05 06 07 08 09"), a},
         {"E hd.len=1541, hd.sn=0x04030201, type=0x07, out.size=9"}, 0},
    };
    for (const Case& c : cases) {
        Reader reader(DeviceChannel::Diag);
        QList<QByteArray> got;
        for (const QByteArray& chunk : c.chunks)
            got += reader.feed(chunk);
        EXPECT_EQ(got, c.packets) << c.name;
        QStringList log = *reader.lines;
        // Debug lines vary with the parser's internal steps, so only error and info lines are
        // compared.
        log.erase(std::remove_if(log.begin(), log.end(), [](const QString& l) { return l.startsWith("D "); }),
                  log.end());
        EXPECT_EQ(log, c.log) << c.name;
        EXPECT_EQ(reader.parser.bufferedSize(), c.left) << c.name;
    }
}

TEST(DiagFraming, RawStreamTable)
{
    const QByteArray a = goodPacket(0xAB000001, 5, hex("01 02"));
    const QByteArray trace = goodPacket(0xAB000002, 0x98, "trace");
    // A header-only packet (len 8) with sn 0 and bytes D3 5A after it; the stream reader swallows
    // these.
    const QByteArray keepAlive = hex("00000000 0800 D3 5A");
    // len 5 is below the 8-byte header: logged once as an error, then skipped.
    const QByteArray tooShort = packet(0xAB000003, 5, 5, 0, QByteArray());

    struct Case {
        const char* name;
        QList<QByteArray> chunks;
        QList<QByteArray> packets;
        int errors;
        int left;
    } cases[] = {
        {"keep-alives vanish", {keepAlive + a + keepAlive}, {a}, 0, 0},
        {"packet split over two reads", {a.left(5), a.mid(5)}, {a}, 0, 0},
        {"header split over two reads", {a.left(7), a.mid(7)}, {a}, 0, 0},
        {"trace is handed out on the stream", {trace + a}, {trace, a}, 0, 0},
        {"waits for the rest", {a.left(9)}, {}, 0, 9},
        {"length below the header is dropped, the stream goes on", {tooShort + a}, {a}, 1, 0},
        {"zero length", {packet(1, 0, 5, 0, QByteArray()) + a}, {a}, 1, 0},
        {"no zero-filled flags are framing here", {hex("7E") + a}, {}, 0, 1 + int(a.size())},
    };
    for (const Case& c : cases) {
        Reader reader(DeviceChannel::ChannelServer);
        QList<QByteArray> got;
        for (const QByteArray& chunk : c.chunks)
            got += reader.feed(chunk);
        EXPECT_EQ(got, c.packets) << c.name;
        // Only the number of error lines is checked, not their text.
        EXPECT_EQ(reader.lines->filter(QRegExp("^E ")).size(), c.errors) << c.name;
        EXPECT_EQ(reader.parser.bufferedSize(), c.left) << c.name;
    }
}

// Every byte received is looked at for flags about once and moved about
// once, whatever the reads and however many packets wait in the buffer:
// cutting each packet off the front of the buffer, or searching a frame
// that comes in many reads from its start again, costs the bytes times
// the packets.
TEST(DiagFraming, PacketsAreCutInProportionToTheirBytes)
{
    const int n = 3000;
    QList<QByteArray> packets;
    for (int i = 0; i < n; ++i)
        packets << goodPacket(0xAB000000u + quint32(i), 5, QByteArray(8 + i % 13, char('a' + i % 26)));
    const QByteArray big = goodPacket(0xAB100000, 5, QByteArray(60000, 'z'));
    struct Case {
        const char* what;
        int kind;
        QList<QByteArray> sent;
        int readSize;     // bytes per read; 0: all in one
        bool oneEach;     // one packet taken after each read, as a waiter for one reply does
    };
    const Case cases[] = {
        {"frames in one read", DeviceChannel::Diag, packets, 0, false},
        {"frames in one read, taken one by one", DeviceChannel::Diag, packets, 0, true},
        {"frames in reads of 1000 bytes, one taken each", DeviceChannel::Diag, packets, 1000, true},
        {"a large frame byte by byte", DeviceChannel::Diag, {big}, 1, false},
        {"a stream in one read", DeviceChannel::ChannelServer, packets, 0, false},
        {"a stream in one read, taken one by one", DeviceChannel::ChannelServer, packets, 0, true},
    };
    for (const Case& c : cases) {
        QByteArray wire;
        for (const QByteArray& p : c.sent)
            wire += c.kind == DeviceChannel::Diag ? frameDiagPacket(c.kind, p) : p;
        DiagPacketParser parser(Logger(), c.kind);
        QList<QByteArray> got;
        // A read size of 0 sends the whole wire in one append.
        const int step = c.readSize ? c.readSize : wire.size();
        // With oneEach the loop runs past the wire's end, appending empty chunks, until every sent
        // packet has been taken. In the one-read case, for example, that is 3000 iterations.
        for (int at = 0; at < wire.size() || (c.oneEach && got.size() < c.sent.size()); at += step) {
            parser.append(wire.mid(at, step));
            // With oneEach the update sets p empty, so each read yields at most one packet.
            for (QByteArray p = parser.nextPacket(); !p.isEmpty(); p = c.oneEach ? QByteArray() : parser.nextPacket())
                got << p;
        }
        EXPECT_EQ(got, c.sent) << c.what;
        EXPECT_EQ(parser.bufferedSize(), 0) << c.what;
        // Three passes per received byte is the bound; cost that grew with bytes × packets would
        // fail it.
        EXPECT_LE(parser.bytesWorked(), quint64(3 * wire.size())) << c.what;
    }
}

TEST(DiagMemory, RequestLayout)
{
    // Each request draws a fresh sn, so the first gets 0xAB000011 and the next 0xAB000012. Access
    // 1 carries its data: len 0x1A = 26 = 8 + 18.
    setSnCounter(0xAB000010u);
    const quint8 data[] = {0x34, 0x12};
    EXPECT_EQ(DiagMemory::writeRequest(1, 0x80001000, 1, data).toHex(' '),
              hex("11 00 00 AB  1A 00  0B 00  04 A0  12 00  01 00 00 00  00 10 00 80  01 00 00 00  34 12").toHex(' '));
    // A read carries no data: len 0x18 = 24, and the count 2048 is written as 00 08 00 00.
    EXPECT_EQ(DiagMemory::readRequest(0, 0x1000, 2048).toHex(' '),
              hex("12 00 00 AB  18 00  0B 00  03 A0  10 00  00 00 00 00  00 10 00 00  00 08 00 00").toHex(' '));
    // Any other access carries no data.
    EXPECT_EQ(DiagMemory::writeRequest(3, 0, 4, data).size(), 24);
}

TEST(DiagMemory, ReplyTable)
{
    auto reply = [](quint32 sn, qint32 status, quint32 count, const QByteArray& data) {
        // Built with len 0. setDiagPacketLength later writes the final size, after status and
        // count (each 4 bytes, little-endian) and the data are added.
        QByteArray p = packet(sn, 0, 11, 0, hex("03A0 1000 00000000"));
        for (int i = 0; i < 4; i++)
            p.append(char(quint32(status) >> (8 * i)));
        for (int i = 0; i < 4; i++)
            p.append(char(count >> (8 * i)));
        p += data;
        setDiagPacketLength(&p);
        return p;
    };
    QByteArray wrongLen = reply(7, 0, 4, "abcd");
    // Byte 4 is len's low byte, so the reply now claims 0x30 = 48 bytes.
    wrongLen[4] = 0x30;
    struct Case {
        const char* name;
        QByteArray reply;
        quint32 count;
        int dataSize;
        int result;
        bool report;
        int status;
    } cases[] = {
        {"read", reply(7, 0, 4, "abcd"), 4, 4, 0, false, 0},
        {"write", reply(7, 0, 1, QByteArray()), 1, 0, 0, false, 0},
        {"other sn", reply(8, 0, 4, "abcd"), 4, 4, ChannelError::BadReply, false, 0},
        {"len disagrees", wrongLen, 4, 4, ChannelError::BadReply, false, 0},
        {"refused", reply(7, 2, 4, "abcd"), 4, 4, ChannelError::BadReply, true, 2},
        {"refused, no data", reply(7, 1, 4, QByteArray()), 4, 4, ChannelError::BadReply, true, 1},
        {"wrong count", reply(7, 0, 3, "abcd"), 4, 4, ChannelError::BadReply, true, 0},
        {"data missing", reply(7, 0, 4, "ab"), 4, 4, ChannelError::BadReply, false, 0},
        {"shorter than status and count", packet(7, 12, 11, 0, hex("03A0 1000")), 4, 0, ChannelError::BadReply,
         false, 0},
        {"header only", packet(7, 8, 11, 0, QByteArray()), 1, 0, ChannelError::BadReply, false, 0},
        {"nothing", QByteArray(), 1, 0, ChannelError::BadReply, false, 0},
    };
    for (const Case& c : cases) {
        // The expected sn is always 7. A nonzero status, or a count other than the one asked for,
        // sets reportStatus. A wrong sn, a wrong len or missing data fail without it.
        const DiagMemory::ReplyCheck check = DiagMemory::checkReply(c.reply, 7, c.count, c.dataSize);
        EXPECT_EQ(check.result, c.result) << c.name;
        EXPECT_EQ(check.reportStatus, c.report) << c.name;
        EXPECT_EQ(check.status, c.status) << c.name;
    }
}

TEST(DiagMemory, StatusTexts)
{
    // Statuses 1 to 4 have their own texts; 0, 5 and -1 all map to "unknown error".
    const QStringList texts = {"unknown error", "access mode error", "address error", "size error", "range error",
                               "unknown error"};
    for (int status = 0; status < texts.size(); status++)
        EXPECT_EQ(diagErrorText(status), texts[status]) << status;
    EXPECT_EQ(diagErrorText(-1), "unknown error");
}
