/*
 * Carries memory reads, memory writes and 0xAD host packets to a debug socket server over TCP,
 * each inside a 0xBB frame built by BrelinkFrame::frame. BrelinkChannel is the face callers use:
 * each of its methods emits a signal joined by a blocking queued connection to a slot of
 * BrelinkChannelWorker, so the caller waits while the worker runs on the channel's own QThread and
 * writes the result through the pointer arguments. The worker owns the socket and the frame
 * parser. Before every request it throws away what arrived meanwhile, and after a failed exchange
 * it first waits for the stream to go quiet. Until open has connected, requests return NotOpen.
 */
#include "BrelinkChannel.h"

#include "ByteReader.h"
#include "ByteWriter.h"

#include <QDeadlineTimer>

#include <initializer_list>

namespace {

// A memory request: the code byte, then little-endian words.
QByteArray memoryRequest(quint8 code, std::initializer_list<quint32> words)
{
    // Builds the Memory and BlockRead payloads: the code byte, then each word through
    // ByteWriter::appendU32. For example, code 3 with words {0x1000, 16} gives 9 bytes: the code,
    // then two 4-byte words.
    QByteArray body(1, char(code));
    for (quint32 w : words)
        ByteWriter::appendU32(body, w);
    return body;
}

}  // namespace

// The two length bytes count only the payload, high byte first, and the kind byte follows them.
// For example, kind 0xB5 with a 10-byte payload gives BB 00 0A B5 and then the 10 bytes, 14 bytes
// in all.
QByteArray BrelinkFrame::frame(quint8 kind, const QByteArray& payload)
{
    QByteArray out;
    // Four header bytes: the 0xBB marker, two length bytes and the kind byte.
    out.reserve(payload.size() + 4);
    out.append(char(0xBB));
    // char() keeps the low 8 bits, so this byte is bits 8 to 15 of the size and the next byte is
    // bits 0 to 7.
    out.append(char(payload.size() >> 8));
    out.append(char(payload.size()));
    out.append(char(kind));
    out.append(payload);
    return out;
}

BrelinkChannel::BrelinkChannel(const Logger& logger, QObject* parent) : QObject(parent), logger(logger)
{
    // The worker is made without a parent so that moveToThread may move it. The finished
    // connection below deletes it on its own thread, where its destructor closes the socket.
    worker = new BrelinkChannelWorker(logger);
    worker->moveToThread(&thread);
    connect(&thread, &QThread::finished, worker, &QObject::deleteLater);

    // With a blocking queued connection the emitting thread waits until the slot returns on the
    // worker thread, so slots may write through pointers to the caller's stack locals. Emitting
    // from the worker thread itself would deadlock.
    const auto bq = Qt::BlockingQueuedConnection;
    using C = BrelinkChannel;
    using W = BrelinkChannelWorker;
    connect(this, &C::callOpen, worker, &W::open, bq);
    connect(this, &C::callClose, worker, &W::close, bq);
    connect(this, &C::callAddHostEventListener, worker, &W::addHostEventListener, bq);
    connect(this, &C::callRemoveHostEventListener, worker, &W::removeHostEventListener, bq);
    connect(this, &C::callAddPacketListener, worker, &W::addPacketListener, bq);
    connect(this, &C::callRemovePacketListener, worker, &W::removePacketListener, bq);
    connect(this, &C::callSendPacket, worker, &W::sendPacket, bq);
    connect(this, &C::callSendPacketWithAck, worker, &W::sendPacketWithAck, bq);
    connect(this, &C::callReadi8, worker, &W::readi8, bq);
    connect(this, &C::callRead8, worker, &W::read8, bq);
    connect(this, &C::callRead16, worker, &W::read16, bq);
    connect(this, &C::callRead32, worker, &W::read32, bq);
    connect(this, &C::callReadBlock, worker, &W::readBlock, bq);
    connect(this, &C::callReadSpecial32, worker, &W::readSpecial32, bq);
    connect(this, &C::callReadSpecialBlock, worker, &W::readSpecialBlock, bq);
    connect(this, &C::callWritei8, worker, &W::writei8, bq);
    connect(this, &C::callWrite8, worker, &W::write8, bq);
    connect(this, &C::callWrite16, worker, &W::write16, bq);
    connect(this, &C::callWrite32, worker, &W::write32, bq);
    connect(this, &C::callwriteBlock, worker, &W::writeBlock, bq);
    connect(this, &C::callwriteSpecial32, worker, &W::writeSpecial32, bq);
    connect(this, &C::callwriteSpecialBlock, worker, &W::writeSpecialBlock, bq);
    // The thread starts only after every connection exists.
    thread.start();
}

BrelinkChannel::~BrelinkChannel()
{
    // The worker flushes and closes the socket when the thread finishes and
    // deletes it.
    worker->quit = true;
    // The atomic quit flag, set just above, lets a wait loop in resync or waitReply stop at its
    // next check. thread.wait then blocks until the event loop has ended and the worker has been
    // deleted.
    thread.quit();
    thread.wait();
}

void BrelinkChannel::setTimeouts(const BrelinkTimeouts& t)
{
    // Copies the pointer into the lambda. With the worker as context, the lambda runs on the
    // worker thread, between operations, and the caller blocks until the timeouts are replaced.
    BrelinkChannelWorker* w = worker;
    QMetaObject::invokeMethod(worker, [w, t] { w->timeouts = t; }, Qt::BlockingQueuedConnection);
}

// error starts at 0, and the slot overwrites it through the pointer. Because the emit blocks, the
// value is final by the time of the return.
#define BRELINK_CALL(signal, ...)   \
    do {                            \
        int error = 0;              \
        emit signal(&error, __VA_ARGS__); \
        return error;               \
    } while (0)

// readi8 and read8 reach worker slots that differ only in the code byte put before the address.
int BrelinkChannel::readi8(quint32 address, quint8* val) { BRELINK_CALL(callReadi8, address, val); }
int BrelinkChannel::read8(quint32 address, quint8* val) { BRELINK_CALL(callRead8, address, val); }
int BrelinkChannel::read16(quint32 address, quint16* val) { BRELINK_CALL(callRead16, address, val); }
int BrelinkChannel::read32(quint32 address, quint32* val) { BRELINK_CALL(callRead32, address, val); }
// The worker splits the block into chunks and reports each received frame to the listener.
int BrelinkChannel::readBlock(quint32 address, void* val, int size, ChannelReadProgressListener* listener)
{
    BRELINK_CALL(callReadBlock, address, val, size, listener);
}
// On the worker side, readSpecial32 is the same as read32.
int BrelinkChannel::readSpecial32(quint32 address, quint32* val) { BRELINK_CALL(callReadSpecial32, address, val); }
int BrelinkChannel::readSpecialBlock(quint32 address, void* val, int size, ChannelReadProgressListener* listener)
{
    BRELINK_CALL(callReadSpecialBlock, address, val, size, listener);
}
int BrelinkChannel::writei8(quint32 address, quint8 val) { BRELINK_CALL(callWritei8, address, val); }
int BrelinkChannel::write8(quint32 address, quint8 val) { BRELINK_CALL(callWrite8, address, val); }
int BrelinkChannel::write16(quint32 address, quint16 val) { BRELINK_CALL(callWrite16, address, val); }
int BrelinkChannel::write32(quint32 address, quint32 val) { BRELINK_CALL(callWrite32, address, val); }
int BrelinkChannel::writeBlock(quint32 address, const void* data, int size)
{
    BRELINK_CALL(callwriteBlock, address, data, size);
}
// The special writes go out as plain writes on this link.
int BrelinkChannel::writeSpecial32(quint32 address, quint32 val) { BRELINK_CALL(callWrite32, address, val); }
int BrelinkChannel::writeSpecialBlock(quint32 address, const void* data, int size)
{
    BRELINK_CALL(callwriteBlock, address, data, size);
}
// A packet that already starts with 0xBB is sent as given; any other packet is wrapped in a 0xB5
// frame by the worker.
int BrelinkChannel::sendPacket(const QByteArray& packet) { BRELINK_CALL(callSendPacket, packet); }
// timeout is the milliseconds the worker waits for the reply whose flow matches byte 3 of the
// packet.
int BrelinkChannel::sendPacketWithAck(const QByteArray& packet, QByteArray* response, int timeout)
{
    BRELINK_CALL(callSendPacketWithAck, packet, response, timeout);
}

#undef BRELINK_CALL

// Listener calls block like the others, and the worker only stores the listeners.
void BrelinkChannel::addHostEventListener(ChannelEventListener* listener) { emit callAddHostEventListener(listener); }
void BrelinkChannel::removeHostEventListener(ChannelEventListener* listener)
{
    emit callRemoveHostEventListener(listener);
}
void BrelinkChannel::addPacketListener(ChannelPacketListener* listener, quint8 flowid)
{
    emit callAddPacketListener(listener, flowid);
}
void BrelinkChannel::removePacketListener(ChannelPacketListener* listener, quint8 flowid)
{
    emit callRemovePacketListener(listener, flowid);
}

// ---------------------------------------------------------------- worker

BrelinkChannelWorker::BrelinkChannelWorker(const Logger& logger, QObject* parent)
    : QObject(parent), logger(logger), parser(DeviceChannel::Brelink)
{
}

// Runs on the worker thread through deleteLater, so the final flush happens there.
BrelinkChannelWorker::~BrelinkChannelWorker() { dropSocket(); }

// Qt keeps written bytes until the event loop or a wait hands them to the
// socket; closing drops them. A packet that no reply follows must still
// reach the server.
void BrelinkChannelWorker::dropSocket()
{
    if (!socket)
        return;
    // Keeps waiting while bytes remain. It stops when a wait of up to flushOnClose ms fails, so a
    // stalled peer ends the flush rather than hanging the close.
    while (socket->bytesToWrite() > 0 && socket->waitForBytesWritten(timeouts.flushOnClose)) {
    }
    socket->close();
    delete socket;
    socket = nullptr;
}

void BrelinkChannelWorker::open(bool* res, QString name, ushort port)
{
    // An open socket is kept and reported as success, even when name and port differ from those of
    // the first open.
    if (socket) {
        *res = true;
        return;
    }
    // A reopened link starts with its parser set to the Brelink kind and without a pending resync
    // from the previous socket.
    parser.setKind(DeviceChannel::Brelink);
    stale = false;
    hostName = name;
    hostPort = port;
    // The worker is the socket's parent, so the socket lives on the worker thread and is deleted
    // along with the worker.
    socket = new QTcpSocket(this);
    socket->connectToHost(hostName, hostPort, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
    // Blocks the worker thread for up to timeouts.connect ms. On failure the socket is deleted, so
    // later requests see NotOpen.
    if (!socket->waitForConnected(timeouts.connect)) {
        logger.error("failed to connect to brelink server %s:%u, %s", qUtf8Printable(hostName), unsigned(hostPort),
                     qUtf8Printable(socket->errorString()));
        delete socket;
        socket = nullptr;
        *res = false;
        return;
    }
    // readyRead is connected only after a successful connect. From then on, unrequested data is
    // drained as it comes.
    connect(socket, &QTcpSocket::readyRead, this, &BrelinkChannelWorker::onReadyRead);
    *res = true;
}

void BrelinkChannelWorker::close() { dropSocket(); }

void BrelinkChannelWorker::addHostEventListener(ChannelEventListener* listener) { listeners.addHost(listener); }
void BrelinkChannelWorker::removeHostEventListener(ChannelEventListener* listener) { listeners.removeHost(listener); }

void BrelinkChannelWorker::addPacketListener(ChannelPacketListener* listener, uchar flowid)
{
    listeners.addPacket(listener, flowid);
}

void BrelinkChannelWorker::removePacketListener(ChannelPacketListener* listener, uchar flowid)
{
    listeners.removePacket(listener, flowid);
}

void BrelinkChannelWorker::writeFrame(const QByteArray& frame)
{
    socket->write(frame);
    // flush pushes the bytes to the operating system at once rather than waiting for the event
    // loop.
    socket->flush();
}

int BrelinkChannelWorker::send(const QByteArray& packet)
{
    if (!socket)
        return ChannelError::NotOpen;
    resync();
    // An empty packet is wrapped too, giving the 4-byte frame BB 00 00 B5.
    if (!packet.isEmpty() && quint8(packet[0]) == 0xBB)
        writeFrame(packet);
    else
        writeFrame(BrelinkFrame::frame(BrelinkFrame::HostPacket, packet));
    return 0;
}

void BrelinkChannelWorker::sendPacket(int* error, QByteArray packet) { *error = send(packet); }

void BrelinkChannelWorker::sendPacketWithAck(int* error, QByteArray packet, QByteArray* response, int timeout)
{
    // While busy is set, onReadyRead leaves input alone, so the reply stays buffered for
    // waitReply.
    busy = true;
    // Byte 3 of an 0xAD packet is its flow, the same byte waitReply matches. A packet of 3 bytes
    // or fewer registers flow 0.
    const quint8 flow = packet.size() > 3 ? quint8(packet[3]) : 0;
    // The flow is registered before the packet is sent, so that replies on that flow come back
    // over this link.
    registerFlow(flow);
    *error = send(packet);
    if (*error == 0) {
        *response = waitReply(HostFlow, flow, timeout);
        if (response->isEmpty()) {
            *error = ChannelError::Timeout;
            failed();
        } else if (quint8(response->at(response->size() - 1)) != hostPacketChecksum(*response)) {
            failed();  // the caller judges it; more may be broken
        }
    }
    busy = false;
}

void BrelinkChannelWorker::registerFlow(quint8 flow)
{
    if (!socket)
        return;
    resync();
    // For flow 5, the bytes sent are BB 00 05 B0 01 00 00 00 05.
    writeFrame(BrelinkFrame::frame(BrelinkFrame::Register, QByteArray::fromHex("01000000") + char(flow)));
}

void BrelinkChannelWorker::drainInput()
{
    if (!socket)
        return;
    // Every whole frame is discarded, while a partial frame stays in the parser until more bytes
    // complete it.
    parser.feed(socket->readAll());
    while (!parser.takePacket().isEmpty()) {
    }
}

void BrelinkChannelWorker::resync()
{
    // Draining always happens. The quiet wait below happens only after failed() has marked the
    // stream stale.
    drainInput();
    if (!socket || !stale)
        return;
    // A frame cut short holds the parser until the next frames fill it up;
    // wait for the stream to go quiet, then start on a clean buffer.
    QDeadlineTimer limit(qMax(0, timeouts.drainLimit));
    while (!quit) {
        const qint64 left = limit.remainingTime();
        // The loop ends when no data comes within drain ms, or when drainLimit runs out. With 1000
        // and 10000, a server that goes silent ends the wait after about 1 s of quiet, while one
        // that sends every 500 ms is cut off after 10 s.
        if (left == 0 || !socket->waitForReadyRead(int(qMin<qint64>(timeouts.drain, left))))
            break;
        parser.feed(socket->readAll());
        while (!parser.takePacket().isEmpty()) {
        }
    }
    // The half-read frame left by the failure is dropped only after the stream is quiet, so it
    // cannot swallow the start of the next reply.
    parser.dropPartial();
    stale = false;
}

void BrelinkChannelWorker::onReadyRead()
{
    // readyRead can also fire inside waitForReadyRead. Without this check, draining here would
    // discard the reply a request is waiting for.
    if (!busy)
        drainInput();
}

// Returns the first matching frame or packet. Every non-matching whole frame read on the way is
// lost. An empty result means a timeout or quit.
QByteArray BrelinkChannelWorker::waitReply(Match match, quint8 value, int timeout)
{
    if (!socket)
        return QByteArray();
    QDeadlineTimer deadline(qMax(0, timeout));
    for (;;) {
        parser.feed(socket->readAll());
        // Works through every whole frame already parsed before it blocks again.
        for (QByteArray frame = parser.takePacket(); !frame.isEmpty(); frame = parser.takePacket()) {
            // A frame shorter than 4 bytes has no kind byte.
            if (frame.size() < 4)
                continue;
            // The kind byte comes after 0xBB and the two length bytes.
            const quint8 kind = quint8(frame[3]);
            if (match == BareFrame) {
                if (kind == value)
                    return frame;
                continue;
            }
            // A host packet counts only when a 0xB5 frame carries a whole
            // 0xAD header.
            if (kind != BrelinkFrame::HostPacket || frame.size() < 8 || quint8(frame[4]) != 0xAD)
                continue;
            // Strips the 4-byte frame header, so packet[3] is the flow byte of the 0xAD packet.
            const QByteArray packet = frame.mid(4);
            if (quint8(packet[3]) == value)
                return packet;
        }
        if (deadline.hasExpired() || quit)
            return QByteArray();
        // A wait that ends with no data returns empty, just as an expired deadline does.
        if (!socket->waitForReadyRead(qMax(0, timeout)) || quit)
            return QByteArray();
    }
}

// A MemoryData reply must be exactly 8 + size bytes: the 4-byte frame header, the echoed address
// at offset 4, then the data. For example, a read32 expects a 12-byte reply.
int BrelinkChannelWorker::readMemory(quint8 code, quint32 address, int size, void* dst)
{
    if (!socket)
        return ChannelError::NotOpen;
    busy = true;
    resync();
    writeFrame(BrelinkFrame::frame(BrelinkFrame::Memory, memoryRequest(code, {address})));
    const QByteArray reply = waitReply(BareFrame, BrelinkFrame::MemoryData, timeouts.memoryReply);
    // busy is cleared before the reply is judged, so readyRead drains again even on failure.
    busy = false;
    if (reply.isEmpty()) {
        // failed() marks the stream stale, so the next request's resync waits for leftovers of
        // this exchange.
        failed();
        return ChannelError::Timeout;
    }
    if (reply.size() != 8 + size || ByteReader::u32At(reply, 4) != address) {
        failed();
        return ChannelError::BadReply;
    }
    memcpy(dst, reply.constData() + 8, size_t(size));
    return 0;
}

// Requests at most ReadChunk bytes per BlockRead frame, and the server may answer a chunk with
// several MemoryData frames. For example, 5000 bytes at 0x1000 go out as 2048 at 0x1000, 2048 at
// 0x1800 and 904 at 0x2000. A size of 0 or less sends nothing and returns 0.
int BrelinkChannelWorker::readMemoryBlock(quint32 address, void* dst, int size, ChannelReadProgressListener* listener)
{
    if (!socket)
        return ChannelError::NotOpen;
    char* out = static_cast<char*>(dst);
    for (int offset = 0; offset < size;) {
        const int n = qMin(int(BrelinkFrame::ReadChunk), size - offset);
        const quint32 chunkAddress = address + quint32(offset);
        busy = true;
        resync();
        writeFrame(BrelinkFrame::frame(BrelinkFrame::BlockRead,
                                       memoryRequest(3, {chunkAddress, quint32(n)})));
        int got = 0;
        while (got < n) {
            const QByteArray reply = waitReply(BareFrame, BrelinkFrame::MemoryData, timeouts.memoryReply);
            if (reply.isEmpty()) {
                busy = false;
                failed();
                return ChannelError::Timeout;
            }
            const int data = reply.size() - 8;
            // Each frame must carry at least one data byte, continue exactly where the chunk's
            // data stopped, and not run past the chunk. A frame without data would leave got
            // unchanged and the loop would never end.
            if (reply.size() < 9 || ByteReader::u32At(reply, 4) != chunkAddress + quint32(got) || data > n - got) {
                busy = false;
                failed();
                return ChannelError::BadReply;
            }
            memcpy(out + offset + got, reply.constData() + 8, size_t(data));
            got += data;
            if (listener)
                listener->onReadProgress(data);
        }
        busy = false;
        offset += n;
        // Cancel is checked only between chunks, so the current chunk is finished first. The data
        // of earlier chunks is already copied when Cancelled is returned.
        if (listener && listener->cancel)
            return ChannelError::Cancelled;
    }
    return 0;
}

// Sends at most WriteChunk data bytes per Memory frame and waits for a WriteAck after each one. A
// negative size is clamped to 0, and the do-while then still sends one frame with the address and
// no data. For example, 131072 bytes go out as 61440, 61440 and 8192.
int BrelinkChannelWorker::writeMemory(quint32 address, quint8 code, int size, const void* src)
{
    if (!socket)
        return ChannelError::NotOpen;
    const char* in = static_cast<const char*>(src);
    size = qMax(0, size);
    int offset = 0;
    do {
        const int n = qMin(int(BrelinkFrame::WriteChunk), size - offset);
        busy = true;
        resync();
        writeFrame(BrelinkFrame::frame(BrelinkFrame::Memory, memoryRequest(code, {address + quint32(offset)}) +
                                                                 QByteArray(in + offset, n)));
        // Only the arrival of a WriteAck counts; its content is not read.
        const QByteArray ack = waitReply(BareFrame, BrelinkFrame::WriteAck, timeouts.memoryReply);
        busy = false;
        if (ack.isEmpty()) {
            failed();
            return ChannelError::Timeout;
        }
        offset += n;
    } while (offset < size);
    return 0;
}

// The read slots differ only in the code byte and the byte count passed to readMemory.
void BrelinkChannelWorker::readi8(int* error, uint address, quint8* val) { *error = readMemory(4, address, 1, val); }
void BrelinkChannelWorker::read8(int* error, uint address, quint8* val) { *error = readMemory(0, address, 1, val); }

void BrelinkChannelWorker::read16(int* error, uint address, quint16* val)
{
    uchar b[2];
    *error = readMemory(1, address, 2, b);
    // *val is written only on success, and ByteReader assembles the two bytes.
    if (*error == 0)
        *val = ByteReader::u16At(b);
}

void BrelinkChannelWorker::read32(int* error, uint address, quint32* val)
{
    uchar b[4];
    *error = readMemory(2, address, 4, b);
    if (*error == 0)
        *val = ByteReader::u32At(b);
}

void BrelinkChannelWorker::readBlock(int* error, uint address, void* val, int size,
                                     ChannelReadProgressListener* listener)
{
    *error = readMemoryBlock(address, val, size, listener);
}

// The special read is the plain 32-bit read on this link.
void BrelinkChannelWorker::readSpecial32(int* error, uint address, quint32* val) { read32(error, address, val); }

void BrelinkChannelWorker::readSpecialBlock(int* error, uint address, void* val, int size,
                                            ChannelReadProgressListener* listener)
{
    *error = readMemoryBlock(address, val, size, listener);
}

// The write slots differ only in the code byte and in the bytes packed by ByteWriter.
void BrelinkChannelWorker::writei8(int* error, uint address, uchar val) { *error = writeMemory(address, 0x84, 1, &val); }
void BrelinkChannelWorker::write8(int* error, uint address, uchar val) { *error = writeMemory(address, 0x80, 1, &val); }

void BrelinkChannelWorker::write16(int* error, uint address, ushort val)
{
    uchar b[2];
    ByteWriter::putU16(b, quint16(val));
    *error = writeMemory(address, 0x81, 2, b);
}

void BrelinkChannelWorker::write32(int* error, uint address, uint val)
{
    uchar b[4];
    ByteWriter::putU32(b, quint32(val));
    *error = writeMemory(address, 0x82, 4, b);
}

void BrelinkChannelWorker::writeBlock(int* error, uint address, const void* val, int size)
{
    *error = writeMemory(address, 0x83, size, val);
}

void BrelinkChannelWorker::writeSpecial32(int* error, uint address, uint val) { write32(error, address, val); }

void BrelinkChannelWorker::writeSpecialBlock(int* error, uint address, const void* val, int size)
{
    *error = writeMemory(address, 0x83, size, val);
}
