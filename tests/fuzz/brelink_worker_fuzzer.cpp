// The Brelink link's worker as the memory and packet commands drive it,
// against a server on 127.0.0.1 that answers each request the worker sends
// with the input's next reply: the replies are matched, cut and checked as
// they come from a real server. The input is a byte (the operation count
// in its low 3 bits; in its top 3 bits the size of the reads a reply
// arrives in, 0 for whole replies), the operations (per operation a kind
// byte, a 16-bit argument and an address), then the replies, split by
// "\n--8<--\n" lines. After the last reply the server closes.
//
// Every value, block piece and packet the worker hands back must stand in
// what the server sent, as the frame it came in (built here from the wire
// layout), after the frames handed back before it: the worker cuts frames
// in order from the stream, whatever reads it came in.
//
// Time plays no part: the server sends the first read of a reply when the
// request comes and each further read when the worker waits for bytes (the
// process's ppoll below), so a wait that would get no byte before its
// time-out ends at once, however busy the machine is.
#include "FormatChecks.h"
#include "HostFrames.h"

#include "BrelinkChannel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QtEndian>

#include <cerrno>
#include <ctime>

#include <vector>

namespace {

int listener = -1;
quint16 port = 0;

// Frames from the server as its wire layout gives them: 0xBB, the
// big-endian size of what follows the kind byte, the kind, the payload.
QByteArray serverFrame(quint8 kind, const QByteArray& payload)
{
    QByteArray frame(4, '\0');
    frame[0] = char(0xBB);
    frame[1] = char(payload.size() >> 8);
    frame[2] = char(payload.size());
    frame[3] = char(kind);
    return frame + payload;
}

// A memory data frame: the address of its first byte, then the bytes.
QByteArray memoryData(quint32 address, const QByteArray& data)
{
    QByteArray payload(4, '\0');
    qToLittleEndian<quint32>(address, payload.data());
    return serverFrame(0x7F, payload + data);
}

QByteArray littleEndian(quint32 value, int size)
{
    QByteArray bytes(4, '\0');
    qToLittleEndian<quint32>(value, bytes.data());
    return bytes.left(size);
}

// Counts what a block read hands on, piece by piece; cancels after the
// first piece when asked to.
class Progress : public ChannelReadProgressListener
{
public:
    explicit Progress(bool cancelEarly) : cancelEarly(cancelEarly) {}
    void onReadProgress(int size) override
    {
        if (size <= 0)
            __builtin_trap();
        pieces.append(size);
        total += size;
        cancel = cancelEarly;
    }
    bool cancelEarly;
    QVector<int> pieces;
    int total = 0;
};

// The server's side: each whole frame the worker sent, a registration
// aside, takes the next reply; the last one is followed by the close.
struct Server
{
    int fd = -1;
    // The worker's socket.
    int peer = -1;
    QList<QByteArray> replies;
    int next = 0;
    // 0: a reply goes in one read. After the first 32 reads of a run the
    // rest of each reply goes in one: a read costs the worker a quarter of a
    // millisecond under the sanitizers.
    int readSize = 0;
    int splitsLeft = 32;
    // The reads still to send, in order.
    QList<QByteArray> reads;
    bool closed = false;
    // Everything sent, and where the frame the worker handed back last
    // ended in it.
    QByteArray sent;
    int taken = 0;
    QByteArray received;
    qint64 written = 0;
    qint64 got = 0;

    int arrived() const
    {
        int n = 0;
        if (ioctl(peer, FIONREAD, &n) != 0)
            abort();
        return n;
    }

    // Sends the next read and waits until it lies at the worker's socket;
    // false when there is none. After the last, the server closes its side.
    bool sendNext()
    {
        if (reads.isEmpty())
            return false;
        const QByteArray chunk = reads.takeFirst();
        const int before = arrived();
        if (write(fd, chunk.constData(), size_t(chunk.size())) != chunk.size())
            abort();
        sent += chunk;
        // (A loopback write is mostly there at once, else within moments.)
        for (int waited = 0; arrived() < before + chunk.size(); ++waited) {
            if (waited == 100000)
                abort();
            usleep(100);
        }
        closeWhenDone();
        return true;
    }

    void closeWhenDone()
    {
        if (!closed && reads.isEmpty() && next == replies.size()) {
            shutdown(fd, SHUT_WR);
            closed = true;
        }
    }

    void answer(QTcpSocket* socket, qint64 bytes)
    {
        // Everything the worker has written, before the server looks at it.
        written += bytes;
        char piece[4096];
        while (got < written) {
            const ssize_t n = read(fd, piece, sizeof piece);
            if (n > 0) {
                received.append(piece, int(n));
                got += n;
                continue;
            }
            pollfd ready = {fd, POLLIN, 0};
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || poll(&ready, 1, 10000) != 1)
                abort();
        }
        bool asked = false;
        while (received.size() >= 4 && next < replies.size()) {
            const int length = ((uchar(received[1]) << 8) | uchar(received[2])) + 4;
            if (received.size() < length)
                break;
            const quint8 kind = quint8(received[3]);
            received.remove(0, length);
            if (kind == BrelinkFrame::Register)
                continue;
            const QByteArray& reply = replies[next++];
            for (int at = 0; at < reply.size();) {
                const int step = readSize > 0 && splitsLeft-- > 0 ? readSize : reply.size() - at;
                reads.append(reply.mid(at, step));
                at += step;
            }
            asked = true;
        }
        if (!asked)
            return;
        // The first read is in the worker's buffer before it starts to wait.
        const bool sending = sendNext();
        closeWhenDone();
        if (sending || closed)
            socket->waitForReadyRead(10000);
    }

    // The frame a value came in must stand in what was sent, after the
    // frame handed back before it.
    void expectSent(const QByteArray& frame, const char* what)
    {
        const int at = sent.indexOf(frame, taken);
        if (at < 0)
            fuzz::expect(false, "brelink worker: %s handed back from the frame %s, which the server did not send (after "
                              "byte %d of the %d it sent)", what, fuzz::shown(frame).constData(), taken, sent.size());
        taken = at + frame.size();
    }
};

Server* active = nullptr;

int systemPpoll(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask)
{
    // The system call writes the time left into its argument.
    timespec left = timeout ? *timeout : timespec();
    return int(syscall(SYS_ppoll, fds, count, timeout ? &left : nullptr, mask, _NSIG / 8));
}

} // namespace

// Qt's waits for a socket end in ppoll. A wait for bytes from the server
// gets the server's next read; with none left it ends as its time-out
// would, at once.
extern "C" int ppoll(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask)
{
    Server* server = active;
    if (!server || count != 1 || fds[0].fd != server->peer || !(fds[0].events & POLLIN) || (fds[0].events & POLLOUT))
        return systemPpoll(fds, count, timeout, mask);
    const timespec now = {0, 0};
    const int ready = systemPpoll(fds, 1, &now, mask);
    if (ready != 0 || !server->sendNext())
        return ready;
    return systemPpoll(fds, 1, timeout, mask);
}

namespace {

bool isResult(int error)
{
    return error == 0 || error == ChannelError::Timeout || error == ChannelError::BadReply
           || error == ChannelError::NotOpen || error == ChannelError::Cancelled;
}

void check(int error)
{
    if (!isResult(error))
        __builtin_trap();
}

void readBlock(BrelinkChannelWorker& worker, Server& server, bool special, uint address, quint16 arg)
{
    // Up to three read chunks, cancelled after the first piece when the top
    // bit is set.
    const int size = 1 + (arg & 0x7FFF) % (3 * BrelinkFrame::ReadChunk);
    std::vector<char> out(static_cast<size_t>(size));
    Progress progress(arg & 0x8000);
    int error = 0;
    if (special)
        worker.readSpecialBlock(&error, address, out.data(), size, &progress);
    else
        worker.readBlock(&error, address, out.data(), size, &progress);
    check(error);
    // A whole read was handed on in full, a cancelled one in part.
    if ((error == 0 && progress.total != size) || progress.total > size
        || (error == ChannelError::Cancelled && progress.total == 0))
        __builtin_trap();
    // Each piece handed on is the data of one frame, at the address that
    // follows the piece before.
    int at = 0;
    for (int piece : progress.pieces) {
        server.expectSent(memoryData(quint32(address + uint(at)), QByteArray(out.data() + at, piece)), "block data");
        at += piece;
    }
}

void packet(BrelinkChannelWorker& worker, Server& server, bool ack, quint16 arg)
{
    const quint8 flow = quint8(arg);
    QByteArray request("\xAD\x00\x03", 3);
    request.append(char(flow));
    request.append(char(arg >> 8));
    request.append(char(flow ^ quint8(arg >> 8)));
    int error = 0;
    if (!ack) {
        worker.sendPacket(&error, request);
        check(error);
        return;
    }
    QByteArray response;
    worker.sendPacketWithAck(&error, request, &response, 2000);
    check(error);
    if (error != 0)
        return;
    // An answer is a whole 0xAD packet of the flow asked, carried in a 0xB5
    // frame.
    if (response.size() < 4 || quint8(response[0]) != 0xAD || quint8(response[3]) != flow)
        __builtin_trap();
    server.expectSent(serverFrame(0xB5, response), "packet");
}

void run(BrelinkChannelWorker& worker, Server& server, quint8 kind, quint16 arg, uint address)
{
    int error = 0;
    quint32 value = 0;
    int size = 0;
    switch (kind % 10) {
    case 0:
    case 3: {
        quint8 v = 0;
        if (kind % 10 == 0)
            worker.read8(&error, address, &v);
        else
            worker.readi8(&error, address, &v);
        value = v;
        size = 1;
        break;
    }
    case 1: {
        quint16 v = 0;
        worker.read16(&error, address, &v);
        value = v;
        size = 2;
        break;
    }
    case 2:
        worker.read32(&error, address, &value);
        size = 4;
        break;
    case 4:
    case 5:
        readBlock(worker, server, kind % 10 == 5, address, arg);
        return;
    case 6:
        worker.write32(&error, address, arg);
        break;
    case 7: {
        // Past one write frame's data now and then.
        const std::vector<char> data(size_t(arg) + (arg & 1 ? BrelinkFrame::WriteChunk : 0), '\x5a');
        worker.writeBlock(&error, address, data.data(), int(data.size()));
        break;
    }
    default:
        packet(worker, server, kind % 10 == 8, arg);
        return;
    }
    check(error);
    if (error == 0 && size > 0)
        server.expectSent(memoryData(address, littleEndian(value, size)), "value");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::startQt();
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0
        || listen(listener, 4) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        abort();
    port = ntohs(address.sin_port);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Steering in(data, size);
    struct Operation
    {
        quint8 kind;
        quint16 arg;
        uint address;
    };
    const quint8 first = in.byte();
    std::vector<Operation> operations(1 + first % 8);
    for (Operation& op : operations) {
        op.kind = in.byte();
        op.arg = in.u16();
        op.address = in.u32();
    }
    Server server;
    server.readSize = first >> 5;
    server.replies = fuzz::splitParts(in.rest());

    BrelinkChannelWorker worker(fuzz::logger());
    // No wait lasts: each ends once the server has nothing more to send
    // (see ppoll). The limits only stop a run that would hang.
    BrelinkTimeouts timeouts;
    timeouts.memoryReply = 2000;
    timeouts.drainLimit = 2000;
    timeouts.flushOnClose = 1000;
    worker.timeouts = timeouts;
    bool opened = false;
    worker.open(&opened, "127.0.0.1", port);
    server.fd = opened ? accept(listener, nullptr, nullptr) : -1;
    QTcpSocket* socket = worker.findChild<QTcpSocket*>();
    // The server's reads go out as they are written, not held back until
    // the worker acknowledges the one before.
    const int noDelay = 1;
    if (server.fd < 0 || !socket || fcntl(server.fd, F_SETFL, O_NONBLOCK) != 0
        || setsockopt(server.fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay) != 0)
        abort();
    server.peer = int(socket->socketDescriptor());
    // Requests go out at once rather than when the last is acknowledged.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    QObject::connect(socket, &QTcpSocket::bytesWritten,
                     [&server, socket](qint64 written) { server.answer(socket, written); });
    server.closeWhenDone();
    active = &server;

    for (const Operation& op : operations)
        run(worker, server, op.kind, op.arg, op.address);
    worker.close();
    active = nullptr;
    close(server.fd);
    return 0;
}
