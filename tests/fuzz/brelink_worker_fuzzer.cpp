// The Brelink link's worker as the memory and packet commands drive it,
// against a server on 127.0.0.1 that answers each request the worker sends
// with the input's next reply: the replies are matched, cut and checked as
// they come from a real server. The input is a list of operations (a count,
// then per operation a kind byte, a 16-bit argument and an address), then
// the replies, split by "\n--8<--\n" lines. After the last reply the server
// closes. It only ever writes while the worker sends a request, in the same
// thread, so a wait for a reply that is not there ends the same way
// whatever the machine's pace.
#include "FuzzSupport.h"

#include "BrelinkChannel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <vector>

namespace {

int listener = -1;
quint16 port = 0;

// Counts what a block read hands on; cancels after the first piece when
// asked to.
class Progress : public ChannelReadProgressListener
{
public:
    explicit Progress(bool cancelEarly) : cancelEarly(cancelEarly) {}
    void onReadProgress(int size) override
    {
        if (size <= 0)
            __builtin_trap();
        total += size;
        cancel = cancelEarly;
    }
    bool cancelEarly;
    int total = 0;
};

// The server's side: each whole frame the worker sent, a registration
// aside, takes the next reply; the last one is followed by the close.
struct Server
{
    int fd = -1;
    QList<QByteArray> replies;
    int next = 0;
    QByteArray received;
    qint64 sent = 0;
    qint64 taken = 0;

    void answer(QTcpSocket* socket, qint64 written)
    {
        // Everything the worker has written, before the server looks at it.
        sent += written;
        char piece[4096];
        while (taken < sent) {
            const ssize_t n = read(fd, piece, sizeof piece);
            if (n > 0) {
                received.append(piece, int(n));
                taken += n;
                continue;
            }
            pollfd ready = {fd, POLLIN, 0};
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || poll(&ready, 1, 10000) != 1)
                abort();
        }
        bool replied = false;
        while (received.size() >= 4 && next < replies.size()) {
            const int length = ((uchar(received[1]) << 8) | uchar(received[2])) + 4;
            if (received.size() < length)
                break;
            const quint8 kind = quint8(received[3]);
            received.remove(0, length);
            if (kind == BrelinkFrame::Register)
                continue;
            // (The socket buffers hold more than the longest input.)
            const QByteArray& reply = replies[next++];
            if (!reply.isEmpty() && write(fd, reply.constData(), size_t(reply.size())) != reply.size())
                abort();
            replied = replied || !reply.isEmpty();
            if (next == replies.size()) {
                shutdown(fd, SHUT_WR);
                replied = true;
            }
        }
        // The reply is in the worker's buffer before it starts to wait.
        if (replied)
            socket->waitForReadyRead(10000);
    }
};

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

void readBlock(BrelinkChannelWorker& worker, bool special, uint address, quint16 arg)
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
}

void packet(BrelinkChannelWorker& worker, bool ack, quint16 arg)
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
    worker.sendPacketWithAck(&error, request, &response, 1);
    check(error);
    // An answer is a whole 0xAD packet of the flow asked.
    if (error == 0 && (response.size() < 4 || quint8(response[0]) != 0xAD || quint8(response[3]) != flow))
        __builtin_trap();
}

void run(BrelinkChannelWorker& worker, quint8 kind, quint16 arg, uint address)
{
    int error = 0;
    switch (kind % 10) {
    case 0: {
        quint8 v;
        worker.read8(&error, address, &v);
        break;
    }
    case 1: {
        quint16 v;
        worker.read16(&error, address, &v);
        break;
    }
    case 2: {
        quint32 v;
        worker.read32(&error, address, &v);
        break;
    }
    case 3: {
        quint8 v;
        worker.readi8(&error, address, &v);
        break;
    }
    case 4:
    case 5:
        readBlock(worker, kind % 10 == 5, address, arg);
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
        packet(worker, kind % 10 == 8, arg);
        return;
    }
    check(error);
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
    std::vector<Operation> operations(1 + in.byte() % 8);
    for (Operation& op : operations) {
        op.kind = in.byte();
        op.arg = in.u16();
        op.address = in.u32();
    }
    Server server;
    server.replies = fuzz::splitParts(in.rest());

    BrelinkChannelWorker worker(fuzz::logger());
    BrelinkTimeouts timeouts;
    // No reply comes while the worker waits, so a wait for one only needs
    // to end; a wait that ends once the stream is quiet, or once written,
    // gets room, so that a pause of the machine does not cut it short.
    timeouts.memoryReply = 1;
    timeouts.drain = 1;
    timeouts.drainLimit = 1000;
    timeouts.flushOnClose = 1000;
    worker.timeouts = timeouts;
    bool opened = false;
    worker.open(&opened, "127.0.0.1", port);
    server.fd = opened ? accept(listener, nullptr, nullptr) : -1;
    QTcpSocket* socket = worker.findChild<QTcpSocket*>();
    if (server.fd < 0 || !socket || fcntl(server.fd, F_SETFL, O_NONBLOCK) != 0)
        abort();
    // Requests go out at once rather than when the last is acknowledged.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    QObject::connect(socket, &QTcpSocket::bytesWritten,
                     [&server, socket](qint64 written) { server.answer(socket, written); });
    if (server.replies.isEmpty())
        shutdown(server.fd, SHUT_WR);

    for (const Operation& op : operations)
        run(worker, op.kind, op.arg, op.address);
    worker.close();
    close(server.fd);
    return 0;
}
