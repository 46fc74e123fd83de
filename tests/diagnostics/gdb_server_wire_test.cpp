/*
 * Drives a GdbServer over real loopback TCP and checks the exact bytes of its replies and the
 * lines it logs. Served builds a logging sink, an in-memory RAM channel whose base word holds
 * bytes 11 22 33 44, and a ChannelConnection over that channel, then starts the server with a
 * numeric mode and an ELF fixture. Tests connect a socket, run a table of request and
 * expected-reply pairs through runTable, and inspect the log or the channel's RAM and read count
 * afterwards. The flood, fairness and backpressure tests open raw POSIX sockets so they control
 * the receive window and when replies are read. The last test checks how parseGdbListen turns
 * listen text into an address and a port.
 */
#include "GdbServer.h"
#include "GdbServerCommand.h"
#include "LogCapture.h"
#include "gdb_test_support.h"

#include <QCoreApplication>
#include <QMutex>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

#include <functional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// "$body#cs" with the checksum written out.
QByteArray pkt(const QByteArray& body, const char* checksum)
{
    // The checksum is passed in, not computed, so a table can send a wrong one on purpose, as
    // "$?#40" does to draw a "-".
    return "$" + body + "#" + checksum;
}

// A long reply: its checksum summed here.
QByteArray longReply(const QByteArray& body)
{
    // Unsigned sum of the body bytes; the quint8 cast keeps bytes above 0x7f from sign-extending.
    unsigned sum = 0;
    for (char c : body)
        sum += quint8(c);
    // The checksum is the sum modulo 256, written as two lowercase hex digits with zero padding.
    // For example, body "OK" is 0x4f + 0x4b = 0x9a, which gives "$OK#9a", the same bytes as
    // pkt("OK", "9a").
    return "$" + body + "#" + QByteArray::number(sum % 256, 16).rightJustified(2, '0');
}

// Keeps the messages of the server's thread for the test's thread.
class SyncLog : public LoggerImp
{
public:
    // The server logs from its own thread while the test thread calls snapshot(), so every append
    // happens under the mutex. The level is ignored.
    void print(int, const QString& text) override
    {
        QMutexLocker lock(&mutex);
        lines.append(text);
    }
    void vprint(int level, const char* fmt, va_list ap) override
    {
        char buffer[4096];
        // Text past 4095 characters is cut off by vsnprintf, which always ends the buffer with a
        // terminator.
        vsnprintf(buffer, sizeof(buffer), fmt, ap);
        print(level, QString::fromUtf8(buffer));
    }
    QStringList snapshot()
    {
        QMutexLocker lock(&mutex);
        // Returns a copy, so the caller can iterate it without holding the lock while the server
        // keeps logging.
        return lines;
    }

private:
    QMutex mutex;
    QStringList lines;
};

struct Served
{
    // prepare runs after the channel is seeded and before start(), so any memory the server reads
    // while starting already holds the prepared contents. started records whether start()
    // succeeded; tests assert it before connecting.
    explicit Served(uint mode, const char* elfName = "gdb_rtos_m33.elf",
                    const std::function<void(GdbRamChannel&)>& prepare = {})
    {
        sink = new SyncLog;
        log = Logger(sink, LogDebug);
        ch = new GdbRamChannel;
        // Seeds the word that the memory tests read back as "11223344".
        ch->putBytes(GdbRamChannel::kBase, QByteArray("\x11\x22\x33\x44", 4));
        // The shared pointer takes ownership of the channel. The raw ch is kept so tests can
        // inspect RAM and read counts.
        connection.reset(new ChannelConnection(log, QSharedPointer<DeviceChannel>(ch)));
        server.reset(new GdbServer(log));
        // waitFinished() polls this flag, so a test can wait for the server to report that it has
        // finished.
        QObject::connect(server.data(), &GdbServer::finished, [this] { finished = true; });
        if (prepare)
            prepare(*ch);
        // The port argument is 0, so the listening port is chosen at start. connect() asks
        // serverPort() for it. StartFailures passes an occupied port in the same position to make
        // start() fail.
        started = server->start(connection, fixture(elfName), mode, false, 0, QHostAddress::LocalHost);
    }
    QStringList lines() { return sink->snapshot(); }

    // The socket is stored in sockets, so it lives as long as the Served object. The raw pointer
    // handed back needs no cleanup by the caller.
    QTcpSocket* connect()
    {
        auto* s = new QTcpSocket;
        sockets.append(QSharedPointer<QTcpSocket>(s));
        s->connectToHost(QHostAddress::LocalHost, server->serverPort());
        EXPECT_TRUE(s->waitForConnected(30000));
        return s;
    }
    // Sends `out` and reads exactly as many bytes as `want` holds.
    static QByteArray exchange(QTcpSocket* s, const QByteArray& out, int wantSize)
    {
        s->write(out);
        s->flush();
        QByteArray got;
        while (got.size() < wantSize) {
            // Waits only when nothing is buffered yet; otherwise it reads what is already there.
            if (s->bytesAvailable() == 0 && !s->waitForReadyRead(30000))
                break;
            got += s->read(wantSize - got.size());
        }
        return got;
    }
    // Runs up to 3000 rounds, each processing events for up to 10 ms and then sleeping 1 ms, so
    // the wait lasts roughly 30 s at most. It returns as soon as finished is set.
    void waitFinished()
    {
        for (int i = 0; i < 3000 && !finished; ++i) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            QThread::msleep(1);
        }
    }

    SyncLog* sink;   // owned by the logger
    Logger log;
    // Owned by connection through the shared pointer made in the constructor.
    GdbRamChannel* ch;
    QSharedPointer<BaseConnection> connection;
    QSharedPointer<GdbServer> server;
    // Keeps every socket made by connect() alive until the Served object is destroyed.
    QList<QSharedPointer<QTcpSocket>> sockets;
    bool started = false;
    bool finished = false;
};

// what labels a failed expectation. The size of want decides how many reply bytes are read for
// that row.
struct Exchange {
    const char* what;
    QByteArray send;
    QByteArray want;
};

// Rows run in order on one socket, so later rows see state left by earlier ones, such as written
// memory or the selected thread.
void runTable(QTcpSocket* s, const QList<Exchange>& table)
{
    for (const Exchange& e : table)
        EXPECT_EQ(Served::exchange(s, e.send, e.want.size()), e.want) << e.what;
    // Nothing more was sent than the table expects.
    EXPECT_EQ(Served::exchange(s, "$qAttached#8f", 6), "+$1#31");
}

// How many faults of one kind the log tells of: the lines of the message
// itself plus the counts of the lines that sum up its repeats.
int told(const QStringList& lines, const QString& message)
{
    int n = 0;
    // Captures the count and the message of a summary line. For example, one plain "command crc
    // mismatch ..." line counts 1, and "repeated 19999 times from X in 1.0 s: command crc mismatch
    // ..." adds 19999, for a total of 20000.
    const QRegularExpression repeated("^repeated (\\d+) times from [^ ]+ in [0-9.]+ s: (.*)$");
    for (const QString& line : lines) {
        const QRegularExpressionMatch m = repeated.match(line);
        // Matches by prefix, so a shorter message such as "incomplete packet dropped" also counts
        // lines that carry a suffix like ", 2 bytes".
        if (m.hasMatch() && m.captured(2).startsWith(message))
            n += m.captured(1).toInt();
        else if (line.startsWith(message))
            ++n;
    }
    return n;
}

// Builds 50 little-endian words, each holding its own register number. Register 16 is "10000000"
// and register 0x31 (49) is "31000000", so p32 lies past the block.
QByteArray patternHex()
{
    QByteArray h;
    for (int n = 0; n < 50; ++n)
        h += QByteArray::number(n, 16).rightJustified(2, '0') + "000000";
    return h;
}

}  // namespace

TEST(GdbServerWire, PacketsOfTheLiveM33Mode)
{
    // Table notes for the size rows: a reply is framed within 0x3ffc bytes, the PacketSize
    // advertised to qSupported. That leaves 0x3ffc - 4 = 16380 hex digits, or 8188 bytes of data,
    // which is 4 seeded bytes plus 8184 zeros. The unaligned read starts at 0x20000002 and returns
    // 2 + 8184 bytes, so it ends at the word boundary 0x20001ffc.
    Served srv(6);   // 7120Live: register test pattern
    ASSERT_TRUE(srv.started);
    QTcpSocket* s = srv.connect();
    const QByteArray ok = "+" + pkt("OK", "9a");
    const QByteArray e00 = "+" + pkt("E00", "a5");
    const QByteArray empty = "+$#00";
    // "checksum mismatch" sends checksum 0x40 for body "?", whose sum is 0x3f. That row produces
    // the log line checked below.
    const QList<Exchange> table = {
        {"stop reason", pkt("?", "3f"), "+" + pkt("T05", "b9")},
        {"acknowledgement before a packet", "+" + pkt("?", "3f"), "+" + pkt("T05", "b9")},
        {"checksum not hexadecimal", "$?#zz", "-"},
        {"checksum mismatch", "$?#40", "-"},
        {"two packets in one segment", pkt("?", "3f") + pkt("qAttached", "8f"),
         "+" + pkt("T05", "b9") + "+" + pkt("1", "31")},
        {"registers", pkt("g", "67"), "+" + longReply(patternHex())},
        {"register 16", pkt("p10", "d1"), "+" + pkt("10000000", "81")},
        {"last register", pkt("p31", "d4"), "+" + pkt("31000000", "84")},
        {"register past the block", pkt("p32", "d5"), e00},
        {"negative register", pkt("p-1", "ce"), e00},
        {"memory", pkt("m20000000,4", "4f"), "+" + pkt("11223344", "94")},
        {"unreadable memory", pkt("m30000000,4", "50"), e00},
        {"malformed read", pkt("mzz", "61"), e00},
        // A read that does not fit the packet size gets what fits, framed within it.
        {"read over the packet size", pkt("m20000000,100001", "3d"),
         "+" + longReply("11223344" + QByteArray(2 * 8184, '0'))},
        {"unaligned read over the packet size, cut at a word", longReply("m20000002,2001"),
         "+" + longReply("3344" + QByteArray(2 * 8184, '0'))},
        {"write", pkt("M20000000,2:aabb", "ed"), ok},
        {"written bytes read back", pkt("m20000000,4", "4f"), "+" + pkt("aabb3344", "54")},
        {"write with one byte for two", pkt("M20000000,2:12", "ca"), e00},
        {"write with a bad digit pair", pkt("M20000000,2:12zz", "be"), e00},
        {"unwritable memory", pkt("M30000000,1:00", "c7"), e00},
        {"vCont? offers no actions", pkt("vCont?", "49"), empty},
        {"vKill", pkt("vKill;1", "6e"), ok},
        {"vMustReplyEmpty", pkt("vMustReplyEmpty", "3a"), empty},
        {"features", pkt("qSupported:multiprocess+", "c6"), "+" + longReply("PacketSize=3ffc;qXfer:features:read+")},
        {"target description", pkt("qXfer:features:read:target.xml:0,fff", "7d"),
         "+" + longReply("l" + gdbM33TargetDescription())},
        {"current thread without threads", pkt("qC", "b4"), "+" + pkt("QC0", "c4")},
        {"first thread without threads", pkt("qfThreadInfo", "bb"), empty},
        {"next thread without threads", pkt("qsThreadInfo", "c8"), "+" + pkt("l", "6c")},
        {"trace status", pkt("qTStatus", "49"), empty},
        {"offsets", pkt("qOffsets", "4b"), empty},
        {"old thread list", pkt("qL1160000000000000000", "55"), empty},
        {"extra info of no thread", pkt("qThreadExtraInfo,1", "b6"), empty},
        {"select any thread", pkt("Hg0", "df"), ok},
        {"detach", pkt("D", "44"), ok},
        {"continue ends at once", pkt("c", "63"), "+" + pkt("T05", "b9")},
        {"step ends at once", pkt("s", "73"), "+" + pkt("T05", "b9")},
        {"kill", pkt("k", "6b"), ok},
        {"remove breakpoint", pkt("z0,8000000,2", "8c"), ok},
        {"insert breakpoint", pkt("Z0,8000000,2", "6c"), ok},
        {"the one thread is alive", pkt("T0", "84"), ok},
        {"register write", pkt("G00", "a7"), ok},
        {"binary write", pkt("X20000000,0:", "70"), empty},
        {"empty packet", pkt("", "00"), empty},
        {"registers unchanged by the writes", pkt("p10", "d1"), "+" + pkt("10000000", "81")},
    };
    runTable(s, table);
    // The write of aa bb over 11 22 33 44 leaves bytes aa bb 33 44, read as the little-endian word
    // 0x4433bbaa. The rejected writes to the same address changed nothing.
    EXPECT_EQ(srv.ch->get32(GdbRamChannel::kBase), 0x4433bbaau);
    EXPECT_TRUE(srv.lines().contains("invalid crc in command"));
    EXPECT_TRUE(srv.lines().contains("command crc mismatch 0x3f, expected 0x40"));
    EXPECT_TRUE(srv.lines().contains("failed to read 0x30000000, size 0x4"));
    EXPECT_TRUE(srv.lines().contains("failed to write 0x30000000, size 0x1"));
    // The log records each packet in full: "->" for what the client sent and "<-" for the server's
    // reply.
    EXPECT_TRUE(srv.lines().contains("-> $?#3f"));
    EXPECT_TRUE(srv.lines().contains("<- $T05#b9"));
}

TEST(GdbServerWire, TargetDescriptionOfTheA5LiveMode)
{
    // Rows here show that the target description is 0x9ef bytes long, since offset 0x9ee returns
    // the last byte ">" with "l" and offset 0x9ef returns an empty reply. A partial read is
    // prefixed "m", a final one "l". The 656 zero digits are 82 words, registers 0 to 0x51, so p52
    // is refused.
    Served srv(3);   // 6120APLive: zero registers, target description
    ASSERT_TRUE(srv.started);
    QTcpSocket* s = srv.connect();
    const QByteArray& doc = gdbArmVfpTargetDescription();
    const QList<Exchange> table = {
        {"features", pkt("qSupported:multiprocess+", "c6"), "+" + longReply("PacketSize=3ffc;qXfer:features:read+")},
        {"whole document", pkt("qXfer:features:read:target.xml:0,fff", "7d"), "+" + longReply("l" + doc)},
        {"first part", pkt("qXfer:features:read:target.xml:0,400", "df"), "+" + longReply("m" + doc.left(1024))},
        {"last byte", pkt("qXfer:features:read:target.xml:9ee,10", "7f"), "+" + longReply("l>")},
        {"offset at the end", pkt("qXfer:features:read:target.xml:9ef,1", "50"), "+$#00"},
        {"zero registers", pkt("g", "67"), "+" + longReply(QByteArray(656, '0'))},
        {"last word", pkt("p51", "d6"), "+" + pkt("00000000", "80")},
        {"past the block", pkt("p52", "d7"), "+" + pkt("E00", "a5")},
    };
    runTable(s, table);
}

namespace {

// Two tasks with ids 7 and 3 in ready list 1; 3 is running.
void prepareTasks(GdbRamChannel& ch)
{
    {
        // Builds a ready list of two items in RAM. The list's first word is the count, 2. The word
        // at +4 and the word at +12 point at item a, and the word at +16 points at item b.
        const quint32 list = 0x20000114;
        const quint32 a = 0x20001004, b = 0x20001104;   // state items inside the TCBs
        ch.put32(list, 2);
        ch.put32(list + 4, a);
        ch.put32(list + 12, a);
        ch.put32(list + 16, b);
        const struct {
            quint32 item, next, id;
            const char* name;
        } tasks[] = {{a, b, 7, "net"}, {b, list + 8, 3, "main"}};
        // In each item, the word at +4 points to the next item; b's points at list + 8, which
        // closes the ring. The word at +12 points at the item's TCB, which starts four bytes
        // before the item, and the word at +16 points back at the list. The TCB offsets below are
        // relative to the TCB start.
        for (const auto& t : tasks) {
            ch.put32(t.item + 4, t.next);
            ch.put32(t.item + 12, t.item - 4);
            ch.put32(t.item + 16, list);
            // Both tasks get the same top of stack, so both share the stacked pc written below.
            ch.put32(t.item - 4, 0x20004000);           // top of stack
            ch.put32(t.item - 4 + 44, 1);               // priority
            ch.putBytes(t.item - 4 + 52, QByteArray(t.name) + '\0');
            ch.put32(t.item - 4 + 68, t.id);
        }
        // Pointing this at task 3's TCB makes "main" the running task that stop replies name.
        ch.put32(0x20000080, b - 4);                    // pxCurrentTCB
        // The word 0x08000010 is sent as the little-endian hex "10000008" when task 7 is selected.
        // The crash pc 0x08000000 is sent as "00000008" for the running task.
        ch.put32(0x20004000 + 64, 0x08000010);          // stacked pc of the basic frame
        ch.put32(0x20000070 - 104 + 48, 0x08000000);    // crash pc (F12)
    }
}

}  // namespace

TEST(GdbServerWire, ThreadsOfTheA5CrashMode)
{
    // Mode 1 with the A5 fixture and the two prepared tasks.
    Served srv(1, "gdb_rtos_a5.elf", prepareTasks);
    ASSERT_TRUE(srv.started);
    QTcpSocket* s = srv.connect();
    // Thread extra info comes back hex-encoded: the task's name, "ready" and the priority 1 that
    // prepareTasks wrote.
    const QByteArray netInfo = QByteArray("net,ready,1").toHex();
    // Task 3 is listed first even though its item is second in the ready list. Hc changes only the
    // continue thread, so register reads keep following the Hg selection.
    const QList<Exchange> table = {
        {"stop reason names the running task", pkt("?", "3f"), "+" + longReply("T05thread:3;")},
        {"current thread", pkt("qC", "b4"), "+" + pkt("QC3", "c7")},
        {"first thread", pkt("qfThreadInfo", "bb"), "+" + pkt("m3", "a0")},
        {"second thread", pkt("qsThreadInfo", "c8"), "+" + pkt("m7", "a4")},
        {"end of the list", pkt("qsThreadInfo", "c8"), "+" + pkt("l", "6c")},
        {"still the end", pkt("qsThreadInfo", "c8"), "+" + pkt("l", "6c")},
        {"extra info", pkt("qThreadExtraInfo,7", "bc"), "+" + longReply(netInfo)},
        {"crash pc", pkt("pf", "d6"), "+" + pkt("00000008", "88")},
        {"select the other task", pkt("Hg7", "e6"), "+" + pkt("OK", "9a")},
        {"its stacked pc", pkt("pf", "d6"), "+" + pkt("10000008", "89")},
        {"any thread keeps the block", pkt("Hc-1", "09"), "+" + pkt("OK", "9a")},
        {"still its pc", pkt("pf", "d6"), "+" + pkt("10000008", "89")},
        {"back to the running task", pkt("Hg3", "e2"), "+" + pkt("OK", "9a")},
        {"crash pc again", pkt("pf", "d6"), "+" + pkt("00000008", "88")},
        {"list again from the start", pkt("qfThreadInfo", "bb"), "+" + pkt("m3", "a0")},
    };
    runTable(s, table);
}

TEST(GdbServerWire, MalformedAndHostileInputOfTheA5CrashMode)
{
    Served srv(1, "gdb_rtos_a5.elf", prepareTasks);
    ASSERT_TRUE(srv.started);
    QTcpSocket* s = srv.connect();
    // answer is a full reply with the "+" acknowledgement in front; p is a request framed with a
    // computed checksum.
    const auto answer = [](const QByteArray& body) { return "+" + longReply(body); };
    const auto p = [](const QByteArray& body) { return longReply(body); };
    const QByteArray stop = answer("T05thread:3;");
    const QByteArray ok = answer("OK");
    const QByteArray e00 = answer("E00");
    const QByteArray e01 = answer("E01");
    const QByteArray empty = answer("");
    const QByteArray crashPc = answer("00000008");
    // Together with "$", "#" and two checksum digits, this body frames to exactly kGdbMaxPacket
    // bytes. It is accepted, and one byte more is refused with "-".
    const QByteArray atLimit = "q" + QByteArray(kGdbMaxPacket - 5, 'a');   // "$", body, "#" and two digits
    // A "$" that arrives before a packet's end restarts framing without sending "-". The "endless
    // packet" row is refused once it passes the limit. The 5000 bytes and the "#00" that follow it
    // draw no reply, which the row's empty want checks by reading nothing.
    const QList<Exchange> table = {
        // Framing: a "$" before the end starts over; a partial packet never grows without bound.
        {"packet without its end", "$qC" + p("qAttached"), answer("1")},
        {"checksum digit opening a packet", "$qC#" + p("qAttached"), answer("1")},
        {"second checksum digit opening a packet", "$qC#b" + p("qAttached"), answer("1")},
        {"checksum not hexadecimal", "$?#zz", "-"},
        {"checksum mismatch", "$?#40", "-"},
        {"packet at the size limit", p(atLimit), empty},
        {"one byte over the limit", p(atLimit + "a"), "-"},
        {"endless packet", "$" + QByteArray(300 * 1024, 'x'), "-"},
        {"its end and more body", QByteArray(5000, 'x') + "#00", ""},
        {"served again after it", p("qC"), answer("QC3")},
        // Register numbers: hexadecimal, within 32 bits and within the block.
        {"register without a number", p("p"), e00},
        {"register number not hexadecimal", p("pz"), e00},
        {"register number with trailing junk", p("pfz"), e00},
        {"register number over 32 bits", p("p100000000"), e00},
        {"negative register number", p("p-1"), e00},
        {"register past the block", p("p52"), e00},
        {"last register", p("p51"), answer("00000000")},
        {"leading zeros", p("p00000000000f"), crashPc},
        // Threads: only the tasks found are alive or selectable.
        {"running task alive", p("T3"), ok},
        {"other task alive", p("T7"), ok},
        {"unknown task", p("T5"), e01},
        {"thread alive without an id", p("T"), e01},
        {"thread alive with junk", p("Tzz"), e01},
        {"select an unknown task", p("Hg5"), e01},
        {"select junk", p("Hgzz"), e01},
        {"continue an unknown task", p("Hc5"), e01},
        {"any thread", p("Hg0"), ok},
        {"all threads", p("Hc-1"), ok},
        {"registers unchanged", p("pf"), crashPc},
        // Resuming ends at once where the target stopped, naming the running task.
        {"no vCont actions offered", p("vCont?"), empty},
        {"vCont continue", p("vCont;c"), stop},
        {"vCont step of a thread", p("vCont;s:7"), stop},
        {"vCont with a signal and a default", p("vCont;C05:3;c"), stop},
        {"vCont stop action", p("vCont;t"), empty},
        {"vCont without an action", p("vCont;"), empty},
        {"continue", p("c"), stop},
        {"step", p("s"), stop},
        {"continue with a signal", p("C05"), stop},
        {"step with a signal", p("S05"), stop},
        {"select the other task", p("Hg7"), ok},
        {"its registers", p("pf"), answer("10000008")},
        {"continue still names the running task", p("c"), stop},
        {"whose registers the stop selects", p("pf"), crashPc},
        {"the other task again", p("Hg7"), ok},
        {"a stop query selects the running task too", p("?"), stop},
        {"its registers after the query", p("pf"), crashPc},
        // Malformed memory packets.
        {"read without numbers", p("m"), e00},
        {"write without data", p("M20000000"), e00},
    };
    // Calling disconnectFromHost before waitFinished lets the server close the connection and log
    // its repeat counts.
    runTable(s, table);
    // Repeats of a kind are counted; the counts are told by the time the
    // connection has gone.
    s->disconnectFromHost();
    srv.waitFinished();
    const QStringList lines = srv.lines();
    // The 3 incomplete packets are the three rows whose "$" arrived early. The 2 over-length
    // packets are "one byte over the limit" and "endless packet".
    EXPECT_EQ(told(lines, "incomplete packet dropped"), 3) << lines.join('\n').toStdString();
    EXPECT_EQ(told(lines, QString("packet longer than %1 bytes dropped").arg(kGdbMaxPacket)), 2);
}

// A peer that repeats one fault as fast as it can: the log tells the first
// at once and then sums up, about one line per kind and second, and the
// counts add up to what was sent.
TEST(GdbServerWire, RepeatedFaultsAreCountedNotEachLogged)
{
    // The flood is 20000 copies of "$#", each dropped as a 2-byte incomplete packet when the next
    // "$" arrives, followed by 20000 copies of "$?#40", each refused with a checksum mismatch.
    Served srv(6);
    ASSERT_TRUE(srv.started);
    QTcpSocket* s = srv.connect();
    const int rounds = 20000;
    QByteArray flood;
    for (int i = 0; i < rounds; ++i)
        flood += "$#";
    for (int i = 0; i < rounds; ++i)
        flood += "$?#40";
    s->write(flood);
    s->flush();
    // Every bad checksum is refused with "-": read until all have come back.
    QByteArray got;
    // Only the mismatches are answered, each with a single "-". Incomplete drops send nothing, so
    // exactly 20000 dashes are expected.
    while (got.count('-') < rounds && (s->bytesAvailable() > 0 || s->waitForReadyRead(30000)))
        got += s->readAll();
    EXPECT_EQ(got.count('-'), rounds);
    // A valid packet right after the flood is still answered.
    EXPECT_EQ(Served::exchange(s, "$?#3f", 8), "+$T05#b9");   // still served
    s->disconnectFromHost();
    srv.waitFinished();
    const QStringList lines = srv.lines();
    // The first of each kind is there in full.
    EXPECT_TRUE(lines.contains("incomplete packet dropped, 2 bytes"));
    EXPECT_TRUE(lines.contains("command crc mismatch 0x3f, expected 0x40"));
    EXPECT_EQ(told(lines, "incomplete packet dropped, 2 bytes"), rounds);
    EXPECT_EQ(told(lines, "command crc mismatch 0x3f, expected 0x40"), rounds);
    const QStringList errors = lines.filter(QRegularExpression("^(incomplete|command crc|repeated)"));
    // With about one summary per kind and second, 20 lines leave room for a slow run without
    // allowing one line per fault.
    EXPECT_LE(errors.size(), 20) << errors.join('\n').toStdString();
}

TEST(GdbServerWire, MipsModesLeaveTheLayoutToTheDebugger)
{
    Served srv(10);
    ASSERT_TRUE(srv.started);
    QTcpSocket* s = srv.connect();
    runTable(s, {{"no description", pkt("qSupported:multiprocess+", "c6"), "+" + longReply("PacketSize=3ffc")},
                 {"none to read", pkt("qXfer:features:read:target.xml:0,fff", "7d"), "+$#00"},
                 {"the block", pkt("g", "67"), "+" + longReply(QByteArray(304, '0'))},
                 // The debugger's MIPS layout goes on past the block (f0-f31, fsr, fir, up to 89).
                 {"last register of the block", pkt("p25", "d7"), "+" + longReply("00000000")},
                 {"fsr is unavailable", pkt("p46", "da"), "+" + longReply("xxxxxxxx")},
                 {"last register of the layout", pkt("p59", "de"), "+" + longReply("xxxxxxxx")},
                 {"past the layout", pkt("p5a", "06"), "+" + longReply("E00")}});
}

TEST(GdbServerWire, FinishedOnlyAfterTheLastConnectionCloses)
{
    Served srv(6);
    ASSERT_TRUE(srv.started);
    // Two connections are open at the same time, and both are served before either closes.
    QTcpSocket* a = srv.connect();
    QTcpSocket* b = srv.connect();
    EXPECT_EQ(Served::exchange(a, "$?#3f", 8), "+$T05#b9");
    EXPECT_EQ(Served::exchange(b, "$?#3f", 8), "+$T05#b9");
    a->disconnectFromHost();
    // The second connection is still served after the first has gone.
    for (int i = 0; i < 5000 && srv.lines().filter("disconnection from").isEmpty(); ++i)
        QThread::msleep(2);
    EXPECT_EQ(Served::exchange(b, "$qAttached#8f", 6), "+$1#31");
    QCoreApplication::processEvents();
    // One connection is still open, so the server must not report that it has finished.
    EXPECT_FALSE(srv.finished);
    b->disconnectFromHost();
    srv.waitFinished();
    EXPECT_TRUE(srv.finished);
    EXPECT_EQ(srv.lines().filter("connection from 127.0.0.1:").size(), 4);   // two connects, two disconnects
}

namespace {

// A debugger connection by hand with a small receive window, as the kernel
// would otherwise hold megabytes of replies for a peer that never reads.
int greedyConnection(quint16 port)
{
    // The receive buffer is set before connect, so the small window applies from the handshake on.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int window = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof(window));
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
        ::close(fd);
        // Returns -1 when the connection is refused; callers assert a non-negative descriptor.
        return -1;
    }
    return fd;
}

// send may accept only part of the buffer, so the loop continues from where it stopped. An error
// or a zero return gives false.
bool sendAll(int fd, const QByteArray& bytes)
{
    for (int done = 0; done < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.constData() + done, size_t(bytes.size() - done), 0);
        if (n <= 0)
            return false;
        done += int(n);
    }
    return true;
}

// Waits until the channel has gone a while without a read; its count then.
int settledReads(GdbRamChannel* ch)
{
    // Samples the read count every 100 ms and stops once 10 samples in a row are unchanged, about
    // one quiet second. It also stops once the count reaches 100000.
    int last = -1;
    for (int quiet = 0; quiet < 10 && last < 100000; QThread::msleep(100)) {
        const int now = ch->readCount;
        quiet = now == last ? quiet + 1 : 0;
        last = now;
    }
    return last;
}

}  // namespace

// A connection that pipelines many packets is served one packet per turn:
// another connection's packet waits for one of them, not for all.
TEST(GdbServerWire, ConnectionsTakeTurns)
{
    Served srv(6);
    ASSERT_TRUE(srv.started);
    // At 2 ms per read, the 1500 pipelined reads below need at least 3 s.
    srv.ch->readDelayMs = 2;   // a slow link: 1,500 reads take seconds
    const int greedy = greedyConnection(srv.server->serverPort());
    ASSERT_GE(greedy, 0);
    QByteArray burst;
    for (int i = 0; i < 1500; ++i)
        burst += pkt("m20000000,4", "4f");
    ASSERT_TRUE(sendAll(greedy, burst));
    // Waits until the first greedy read has started, so the second connection arrives while 1500
    // packets are still queued.
    for (int i = 0; i < 5000 && srv.ch->readCount == 0; ++i)
        QThread::msleep(1);
    QTcpSocket* other = srv.connect();
    EXPECT_EQ(Served::exchange(other, pkt("?", "3f"), 8), "+" + pkt("T05", "b9"));
    // This is the number of reads done for the greedy connection by the time the other
    // connection's first packet has been answered.
    const int servedBefore = srv.ch->readCount;
    const QByteArray word = "+" + pkt("11223344", "94");
    EXPECT_EQ(Served::exchange(other, pkt("m20000000,4", "4f"), word.size()), word);
    // Far from all of the 1,500: each turn serves one packet of each.
    EXPECT_LT(servedBefore, 750);
    ::close(greedy);
}

// A peer that pipelines large reads and never reads the replies stops
// being served once its unsent replies pass a bound; the others still are;
// once it reads, it gets every reply, whole and in order.
TEST(GdbServerWire, PeerThatDoesNotReadIsNotServedUntilItDoes)
{
    Served srv(6);
    ASSERT_TRUE(srv.started);
    const int greedy = greedyConnection(srv.server->serverPort());
    ASSERT_GE(greedy, 0);
    const int count = 1500;
    // Each request asks for 0x2000 bytes. Its reply is cut to 8188 bytes, the same size seen in
    // the live M33 table.
    const QByteArray ask = longReply("m20000000,2000");
    QByteArray burst;
    for (int i = 0; i < count; ++i)
        burst += ask;
    ASSERT_TRUE(sendAll(greedy, burst));
    // Taken once reads have stopped because the greedy peer's replies are no longer being drained.
    const int served = settledReads(srv.ch);
    // 1,500 replies of 16 KiB are 24 MiB; what is served is bounded by the
    // TCP buffers of the two ends and the server's own bound.
    EXPECT_LT(served, count / 2);
    QTcpSocket* other = srv.connect();
    const QByteArray word = "+" + pkt("11223344", "94");
    EXPECT_EQ(Served::exchange(other, pkt("m20000000,4", "4f"), word.size()), word);
    // The only read after the count settled is the other connection's. The stalled peer gets no
    // further reads in the meantime.
    EXPECT_EQ(srv.ch->readCount, served + 1);

    // Now it reads: the rest is served, and every reply came whole.
    const QByteArray reply = "+" + longReply("11223344" + QByteArray(2 * (0x1ffc - 4), '0'));
    QByteArray got;
    char buffer[65536];
    // Drains with poll and recv. The loop ends after 30 s of silence or when the peer closes, so a
    // missing reply shows as a short total.
    while (got.size() < count * reply.size()) {
        pollfd p = {greedy, POLLIN, 0};
        if (::poll(&p, 1, 30000) <= 0)
            break;
        const ssize_t n = ::recv(greedy, buffer, sizeof(buffer), 0);
        if (n <= 0)
            break;
        got.append(buffer, int(n));
    }
    EXPECT_EQ(got.size(), count * reply.size());
    EXPECT_EQ(got, reply.repeated(count));
    // The total is all 1500 greedy reads plus the other connection's single read.
    EXPECT_EQ(srv.ch->readCount, count + 1);
    ::close(greedy);
}

TEST(GdbServerWire, StartFailures)
{
    {
        // A missing ELF stops start() and is logged exactly once.
        Served srv(6, "missing.elf");
        EXPECT_FALSE(srv.started);
        EXPECT_TRUE(srv.lines().filter("failed to open").size() == 1);
    }
    // Modes 0 and 17 are both refused by start().
    for (uint mode : {0u, 17u}) {
        Served srv(mode);
        EXPECT_FALSE(srv.started) << mode;
    }
    {
        // The fixture has no task symbols. Start still succeeds, and the thread queries answer as
        // if there were no threads.
        Served srv(1, "gdb_rtos_nortos.elf");   // crash mode; frame readable; no task symbols
        EXPECT_TRUE(srv.started);
        QTcpSocket* s = srv.connect();
        runTable(s, {{"no threads", pkt("qfThreadInfo", "bb"), "+$#00"}, {"QC0", pkt("qC", "b4"), "+$QC0#c4"}});
    }
    {
        // holder keeps its port bound, so a server told to listen on the same port cannot start.
        QTcpServer holder;
        ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, 0));
        Logger log;
        GdbServer server(log);
        QSharedPointer<BaseConnection> connection(
            new ChannelConnection(log, QSharedPointer<DeviceChannel>(new GdbRamChannel)));
        EXPECT_FALSE(server.start(connection, fixture("gdb_rtos_m33.elf"), 6, false, holder.serverPort(),
                                  QHostAddress::LocalHost));
    }
}

TEST(GdbServerCommand, ListenValues)
{
    const struct {
        const char* text;
        GdbListenError error;
        QHostAddress address;
        quint16 port;
    } cases[] = {
        // A port alone answers this machine only.
        {"26331", GdbListenError::None, QHostAddress::LocalHost, 26331},
        {"1", GdbListenError::None, QHostAddress::LocalHost, 1},
        {"65535", GdbListenError::None, QHostAddress::LocalHost, 65535},
        // Leading zeros are decimal, however many.
        {"00080", GdbListenError::None, QHostAddress::LocalHost, 80},
        {"026401", GdbListenError::None, QHostAddress::LocalHost, 26401},
        {"127.0.0.1:0000000080", GdbListenError::None, QHostAddress::LocalHost, 80},
        {"0.0.0.0:26331", GdbListenError::None, QHostAddress::AnyIPv4, 26331},
        {"192.168.1.5:80", GdbListenError::None, QHostAddress("192.168.1.5"), 80},
        {"[::1]:4000", GdbListenError::None, QHostAddress::LocalHostIPv6, 4000},
        {"[::]:4000", GdbListenError::None, QHostAddress::AnyIPv6, 4000},
        {"0", GdbListenError::Port},
        {"65536", GdbListenError::Port},
        {"065536", GdbListenError::Port},
        {"99999999999999999999999", GdbListenError::Port},
        {"70000", GdbListenError::Port},
        {"abc", GdbListenError::Port},
        {"", GdbListenError::Port},
        {"-1", GdbListenError::Port},
        // Read with base 10, as a sign and blanks are.
        {"+80", GdbListenError::None, QHostAddress::LocalHost, 80},
        {" 80 ", GdbListenError::None, QHostAddress::LocalHost, 80},
        {"127.0.0.1:\t+80", GdbListenError::None, QHostAddress::LocalHost, 80},
        {"+-80", GdbListenError::Port},
        {"8 0", GdbListenError::Port},
        {"80x", GdbListenError::Port},
        {"0x50", GdbListenError::Port},
        {"127.0.0.1:", GdbListenError::Port},
        {"127.0.0.1:0", GdbListenError::Port},
        {"nohost:1", GdbListenError::Host},
        {":80", GdbListenError::Host},
    };
    for (const auto& c : cases) {
        QHostAddress address;
        quint16 port = 0;
        EXPECT_EQ(parseGdbListen(c.text, &address, &port), c.error) << c.text;
        // Address and port are compared only on success, since their values after an error are not
        // checked.
        if (c.error == GdbListenError::None) {
            EXPECT_EQ(address, c.address) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        }
    }
}
