/*
 * Diag-port channel. DiagLinkChannel turns each DeviceChannel call into a blocking queued signal
 * to a DiagChannelWorker that lives on the channel's own thread, passing a pointer to a local
 * error code that the slot fills before the emit returns. The worker owns the serial port and
 * frames outgoing packets. It feeds incoming bytes to a parser, matches replies to requests by sn,
 * and queues every other whole packet for the packet listeners through a timer. Memory accesses
 * become request and reply transactions cut into chunks, and a transaction that fails leaves the
 * stream marked stale so that the next one first drains the input.
 */
#include "DiagChannel.h"

#include "ByteReader.h"

#include <QDateTime>
#include <QAbstractSocket>
#include <QDeadlineTimer>

DiagChannel::DiagChannel(const Logger& logger, QObject* parent)
    : DiagLinkChannel(logger, new DiagChannelWorker(logger, Diag), parent)
{
    connect(this, &DiagChannel::callOpen, worker, &DiagChannelWorker::openSerial, Qt::BlockingQueuedConnection);
    connect(this, &DiagChannel::callComBreak, worker, &DiagChannelWorker::comBreak, Qt::BlockingQueuedConnection);
    // The thread starts only after every connection, the base class's included, is in place; a
    // blocking queued emit waits for this thread to run the slot.
    thread.start();
}

// Blocks the caller for the worker's breakDuration, and every other call waits behind it.
void DiagChannel::comBreak() { emit callComBreak(); }

QString DiagChannel::openError() const { return worker->openError; }

DiagLinkChannel::DiagLinkChannel(const Logger& logger, DiagChannelWorker* w, QObject* parent)
    : QObject(parent), logger(logger), worker(w)
{
    // The worker has no parent, so it can move; its port, timer and recorder are its children and
    // move with it, so their events and waits run on this thread.
    worker->moveToThread(&thread);
    connect(&thread, &QThread::finished, worker, &QObject::deleteLater);

    // A blocking queued emit returns only after the slot has finished, which keeps the pointers to
    // the caller's locals valid; an emit from the worker's own thread would deadlock.
    const auto bq = Qt::BlockingQueuedConnection;
    using C = DiagLinkChannel;
    using W = DiagChannelWorker;
    connect(this, &C::callClose, worker, &W::close, bq);
    connect(this, &C::callSetLogEnabled, worker, &W::setLogEnabled, bq);
    connect(this, &C::callSetDumpEnabled, worker, &W::setDumpEnabled, bq);
    connect(this, &C::callSetLogPattern, worker, &W::setLogPattern, bq);
    connect(this, &C::callSetDumpPattern, worker, &W::setDumpPattern, bq);
    connect(this, &C::callAddPacketListener, worker, &W::addPacketListener, bq);
    connect(this, &C::callRemovePacketListener, worker, &W::removePacketListener, bq);
    connect(this, &C::callReadi8, worker, &W::readi8, bq);
    connect(this, &C::callRead8, worker, &W::read8, bq);
    connect(this, &C::callRead16, worker, &W::read16, bq);
    connect(this, &C::callRead32, worker, &W::read32, bq);
    connect(this, &C::callReadSpecial32, worker, &W::readSpecial32, bq);
    connect(this, &C::callReadBlock, worker, &W::readBlock, bq);
    connect(this, &C::callReadSpecialBlock, worker, &W::readSpecialBlock, bq);
    connect(this, &C::callWritei8, worker, &W::writei8, bq);
    connect(this, &C::callWrite8, worker, &W::write8, bq);
    connect(this, &C::callWrite16, worker, &W::write16, bq);
    connect(this, &C::callWrite32, worker, &W::write32, bq);
    connect(this, &C::callwriteSpecial32, worker, &W::writeSpecial32, bq);
    connect(this, &C::callwriteBlock, worker, &W::writeBlock, bq);
    connect(this, &C::callwriteSpecialBlock, worker, &W::writeSpecialBlock, bq);
    connect(this, &C::callSendPacket, worker, &W::sendPacket, bq);
    connect(this, &C::callSendPacketWithAck, worker, &W::sendPacketWithAck, bq);
}

DiagLinkChannel::~DiagLinkChannel()
{
    // The worker flushes and closes its port or socket when the thread
    // finishes and deletes it.
    worker->quit = true;
    // quit is set first, so a slot that is busy in a wait loop returns at its next check and the
    // event loop can act on the quit request.
    thread.quit();
    thread.wait();
}

void DiagLinkChannel::setTimeouts(const DiagTimeouts& t)
{
    DiagChannelWorker* w = worker;
    // The lambda runs on the worker thread and the call blocks, so no slot that is running sees
    // the timeouts change halfway and they are in force once this returns.
    QMetaObject::invokeMethod(worker, [w, t] { w->timeouts = t; }, Qt::BlockingQueuedConnection);
}

int DiagLinkChannel::readi8(quint32 address, quint8* val)
{
    // Starts at 0 and is overwritten by the worker slot before the emit returns; the same pattern
    // is used in every method below.
    int error = 0;
    emit callReadi8(&error, address, val);
    return error;
}

int DiagLinkChannel::read8(quint32 address, quint8* val)
{
    int error = 0;
    emit callRead8(&error, address, val);
    return error;
}

int DiagLinkChannel::read16(quint32 address, quint16* val)
{
    int error = 0;
    emit callRead16(&error, address, val);
    return error;
}

int DiagLinkChannel::read32(quint32 address, quint32* val)
{
    int error = 0;
    emit callRead32(&error, address, val);
    return error;
}

int DiagLinkChannel::readBlock(quint32 address, void* val, int size, ChannelReadProgressListener* listener)
{
    int error = 0;
    emit callReadBlock(&error, address, val, size, listener);
    return error;
}

int DiagLinkChannel::readSpecial32(quint32 address, quint32* val)
{
    int error = 0;
    emit callReadSpecial32(&error, address, val);
    return error;
}

int DiagLinkChannel::readSpecialBlock(quint32 address, void* val, int size, ChannelReadProgressListener* listener)
{
    int error = 0;
    emit callReadSpecialBlock(&error, address, val, size, listener);
    return error;
}

int DiagLinkChannel::writei8(quint32 address, quint8 val)
{
    int error = 0;
    emit callWritei8(&error, address, val);
    return error;
}

int DiagLinkChannel::write8(quint32 address, quint8 val)
{
    int error = 0;
    emit callWrite8(&error, address, val);
    return error;
}

int DiagLinkChannel::write16(quint32 address, quint16 val)
{
    int error = 0;
    emit callWrite16(&error, address, val);
    return error;
}

int DiagLinkChannel::write32(quint32 address, quint32 val)
{
    int error = 0;
    emit callWrite32(&error, address, val);
    return error;
}

int DiagLinkChannel::writeBlock(quint32 address, const void* data, int size)
{
    int error = 0;
    emit callwriteBlock(&error, address, data, size);
    return error;
}

// The special writes go out as plain writes on this link.
int DiagLinkChannel::writeSpecial32(quint32 address, quint32 val)
{
    int error = 0;
    emit callWrite32(&error, address, val);
    return error;
}

int DiagLinkChannel::writeSpecialBlock(quint32 address, const void* data, int size)
{
    int error = 0;
    emit callwriteBlock(&error, address, data, size);
    return error;
}

// The listener is registered on the worker thread, and its onPacket is called there.
void DiagLinkChannel::addPacketListener(ChannelPacketListener* listener, quint8 cmd)
{
    emit callAddPacketListener(listener, cmd);
}

void DiagLinkChannel::removePacketListener(ChannelPacketListener* listener, quint8 cmd)
{
    emit callRemovePacketListener(listener, cmd);
}

int DiagLinkChannel::sendPacket(const QByteArray& packet)
{
    int error = 0;
    emit callSendPacket(&error, packet);
    return error;
}

int DiagLinkChannel::sendPacketWithAck(const QByteArray& packet, QByteArray* response, int timeout)
{
    int error = 0;
    emit callSendPacketWithAck(&error, packet, response, timeout);
    return error;
}

// ---------------------------------------------------------------- worker

DiagChannelWorker::DiagChannelWorker(const Logger& logger, DeviceChannel::DeviceType kind, QObject* parent)
    : QObject(parent), logger(logger), kind(kind), parser(logger, kind), listenerTimer(this), recorder(this),
      port(this)
{
    // Bytes that arrive between transactions reach the parser through readyRead; queued packets
    // are handed to the listeners from the event loop when listenerTimer fires.
    connect(&port, &QSerialPort::readyRead, this, &DiagChannelWorker::onReadyRead);
    connect(&listenerTimer, &QTimer::timeout, this, &DiagChannelWorker::sendToListener);
}

// This runs on the worker thread once deleteLater takes effect, which is what makes the flush in
// the destructor happen there.
DiagChannelWorker::~DiagChannelWorker() { flushAndClose(&port); }

// Qt keeps written bytes in its own buffer until the event loop or a wait
// hands them to the device; closing drops whatever is left. A packet that no
// reply follows (panic, reboot, shutdown) must still reach the target.
void DiagChannelWorker::flushAndClose(QIODevice* io)
{
    if (!io->isOpen())
        return;
    // Each round waits up to flushOnClose; the loop stops when nothing is left to write or when
    // one wait times out, and whatever is still buffered at that point is dropped by close.
    while (io->bytesToWrite() > 0 && io->waitForBytesWritten(timeouts.flushOnClose)) {
    }
    io->close();
}

void DiagChannelWorker::openSerial(bool* res, DeviceChannel::DeviceType type, QString name, int baud,
                                   QSerialPort::FlowControl flowctrl)
{
    // Reopening flushes and closes the previous port first, and the parser and the stale flag are
    // reset so that bytes from the old port cannot mix with the new one.
    flushAndClose(&port);
    kind = type;
    parser.setKind(type);
    parser.clear();
    stale = false;
    port.setPortName(name);
    port.setBaudRate(baud, QSerialPort::AllDirections);
    port.setFlowControl(flowctrl);
    *res = port.open(QIODevice::ReadWrite);
    // On success openError is emptied, so it always describes the last open only.
    openError = *res ? QString() : port.errorString();
}

void DiagChannelWorker::comBreak()
{
    if (!port.isOpen())
        return;
    port.setBreakEnabled(true);
    // qMax turns a negative duration into no sleep.
    QThread::msleep(ulong(qMax(0, timeouts.breakDuration)));
    port.setBreakEnabled(false);
}

void DiagChannelWorker::close() { flushAndClose(&port); }

void DiagChannelWorker::setLogEnabled(bool enabled) { recorder.setLogEnabled(enabled); }
void DiagChannelWorker::setDumpEnabled(bool enabled) { recorder.setDumpEnabled(enabled); }
void DiagChannelWorker::setLogPattern(QString pattern) { recorder.setLogPattern(pattern); }
void DiagChannelWorker::setDumpPattern(QString pattern) { recorder.setDumpPattern(pattern); }

void DiagChannelWorker::addPacketListener(ChannelPacketListener* listener, uchar cmd)
{
    listeners.addPacket(listener, cmd);
}

void DiagChannelWorker::removePacketListener(ChannelPacketListener* listener, uchar cmd)
{
    listeners.removePacket(listener, cmd);
}

void DiagChannelWorker::sendPacket(int* error, QByteArray packet) { *error = writePacket(packet); }

void DiagChannelWorker::sendPacketWithAck(int* error, QByteArray packet, QByteArray* response, int timeout)
{
    *error = transact(packet, response, timeout);
}

// On this link an i8 read is the same request as a plain 8-bit read.
void DiagChannelWorker::readi8(int* error, uint address, quint8* val) { read8(error, address, val); }

// The access code selects the unit size; memoryRead copies count * unitSize(access) bytes into
// dst, so each buffer below must hold one unit of its access code.
void DiagChannelWorker::read8(int* error, uint address, quint8* val) { *error = memoryRead(0, address, 1, val); }

void DiagChannelWorker::read16(int* error, uint address, quint16* val)
{
    uchar b[2];
    *error = memoryRead(1, address, 1, b);
    if (*error == 0)
        *val = ByteReader::u16At(b);
}

void DiagChannelWorker::read32(int* error, uint address, quint32* val)
{
    uchar b[4];
    *error = memoryRead(2, address, 1, b);
    if (*error == 0)
        *val = ByteReader::u32At(b);
}

void DiagChannelWorker::readBlock(int* error, uint address, void* val, int size,
                                  ChannelReadProgressListener* listener)
{
    *error = 0;
    char* out = static_cast<char*>(val);
    for (int offset = 0; offset < size;) {
        // With size = 2 * Chunk + 5, the loop sends three requests of Chunk, Chunk and 5 bytes at
        // address, address + Chunk and address + 2 * Chunk.
        const int n = qMin(int(DiagMemory::Chunk), size - offset);
        const int result = memoryRead(0, address + quint32(offset), n, out + offset);
        // The first failure ends the read; the chunks that came before it have already been
        // written into val.
        if (result != 0) {
            *error = result;
            return;
        }
        offset += n;
        if (listener) {
            listener->onReadProgress(n);
            // cancel is checked only after a whole chunk, so a cancelled read has still filled val
            // up to offset.
            if (listener->cancel) {
                *error = ChannelError::Cancelled;
                return;
            }
        }
    }
}

void DiagChannelWorker::readSpecial32(int* error, uint address, quint32* val) { read32(error, address, val); }

void DiagChannelWorker::readSpecialBlock(int* error, uint address, void* val, int size,
                                         ChannelReadProgressListener* listener)
{
    readBlock(error, address, val, size, listener);
}

void DiagChannelWorker::writei8(int* error, uint address, uchar val) { write8(error, address, val); }

void DiagChannelWorker::write8(int* error, uint address, uchar val) { *error = memoryWrite(0, address, 1, &val); }

void DiagChannelWorker::write16(int* error, uint address, ushort val)
{
    // The low byte goes first.
    const uchar b[2] = {uchar(val), uchar(val >> 8)};
    *error = memoryWrite(1, address, 1, b);
}

void DiagChannelWorker::write32(int* error, uint address, uint val)
{
    const uchar b[4] = {uchar(val), uchar(val >> 8), uchar(val >> 16), uchar(val >> 24)};
    *error = memoryWrite(2, address, 1, b);
}

void DiagChannelWorker::writeBlock(int* error, uint address, const void* val, int size)
{
    *error = 0;
    const char* in = static_cast<const char*>(val);
    for (int offset = 0; offset < size;) {
        // The same chunking as readBlock, but with no progress reports; a failure leaves the
        // earlier chunks written on the target.
        const int n = qMin(int(DiagMemory::Chunk), size - offset);
        const int result = memoryWrite(0, address + quint32(offset), n, in + offset);
        if (result != 0) {
            *error = result;
            return;
        }
        offset += n;
    }
}

void DiagChannelWorker::writeSpecial32(int* error, uint address, uint val) { write32(error, address, val); }

void DiagChannelWorker::writeSpecialBlock(int* error, uint address, const void* val, int size)
{
    writeBlock(error, address, val, size);
}

void DiagChannelWorker::onReadyRead()
{
    // During a transaction waitForReadyRead also emits readyRead; busy stops this slot from
    // pulling the awaited reply into the listener queue.
    if (busy)
        return;
    readAsync();
}

void DiagChannelWorker::sendToListener()
{
    // Take the queue first: a listener must not see a packet twice even if
    // more traffic is queued while it runs.
    const QList<QueuedPacket> packets = std::move(queue);
    queue.clear();
    // The queue is empty now; a packet queued by a listener during onPacket starts the timer
    // again.
    listenerTimer.stop();
    for (const QueuedPacket& p : packets) {
        // The byte at offset 6 is the key that addPacketListener registers under.
        auto it = listeners.packets.constFind(quint8(p.packet[6]));
        if (it == listeners.packets.constEnd())
            continue;
        // The list is copied, so a listener that removes itself during onPacket does not disturb
        // this loop.
        const QList<ChannelPacketListener*> list = it.value();
        for (ChannelPacketListener* l : list)
            l->onPacket(p.msecs, p.packet);
    }
}

bool DiagChannelWorker::isOpen() { return port.isOpen(); }

void DiagChannelWorker::writeTo(QIODevice* io, const QByteArray& packet)
{
    const QByteArray frame = frameDiagPacket(kind, packet);
    if (frame.isEmpty())
        return;
    io->write(frame);
    // Flushing hands the bytes to the device right away, because no event loop runs while a
    // transaction blocks.
    if (auto* serial = qobject_cast<QSerialPort*>(io))
        serial->flush();
    else if (auto* socket = qobject_cast<QAbstractSocket*>(io))
        socket->flush();
    if (recorder.recording()) {
        recorder.writeDump(frame, BinaryDataDump::Sent, QDateTime::currentMSecsSinceEpoch());
        recorder.writeLog(frame, BinaryDataDump::Sent);
    }
}

int DiagChannelWorker::writePacket(const QByteArray& packet)
{
    if (!isOpen())
        return ChannelError::NotOpen;
    // Bytes that were already pending are queued as unsolicited packets before the request goes
    // out, so none of them can be taken for its reply.
    readAsync();
    writeTo(&port, packet);
    return 0;
}

int DiagChannelWorker::transact(const QByteArray& request, QByteArray* reply, int timeout)
{
    if (!isOpen())
        return ChannelError::NotOpen;
    // The reply is recognised by carrying the same sn as the request.
    const quint32 sn = DiagPacketHeader::read(request).sn;
    // busy covers resync, the write and the wait, so onReadyRead leaves the incoming bytes alone.
    busy = true;
    resync();
    writePacket(request);
    *reply = waitReply(sn, timeout);
    busy = false;
    // Packets that arrived behind the reply in the same read are passed to the listeners instead
    // of staying in the parser.
    settle();
    if (reply->isEmpty()) {
        // An empty reply means a timeout, an abort or quit; the next transaction then drains the
        // input before it sends.
        stale = true;
        return ChannelError::Timeout;
    }
    // A reply whose len disagrees with what arrived lost or gained bytes;
    // its neighbours may have too.
    const DiagPacketHeader h = DiagPacketHeader::read(*reply);
    if (h.len != 0 && h.len != reply->size())
        stale = true;
    return 0;
}

QIODevice* DiagChannelWorker::device() { return port.isOpen() ? &port : nullptr; }

void DiagChannelWorker::resync()
{
    if (!stale)
        return;
    stale = false;
    QIODevice* io = device();
    if (!io)
        return;
    // limit bounds the whole drain, while each wait is bounded by drain: with 1000 and 10000, a
    // peer that is silent for one second ends the drain, and a peer that never stops ends it after
    // ten seconds.
    QDeadlineTimer limit(qMax(0, timeouts.drainLimit));
    while (!quit) {
        receiveFrom(io);
        // Whole packets are still somebody's: they go to the listeners.
        for (QByteArray packet = parser.nextPacket(); !packet.isEmpty(); packet = parser.nextPacket())
            queueAsync(packet, 0);
        const qint64 left = limit.remainingTime();
        if (left == 0 || !io->waitForReadyRead(int(qMin<qint64>(timeouts.drain, left))))
            break;
    }
    // The partial packet that is left over is discarded, so the parser starts the next reply from
    // an empty buffer.
    parser.clear();
}

void DiagChannelWorker::settle()
{
    for (QByteArray packet = parser.nextPacket(); !packet.isEmpty(); packet = parser.nextPacket())
        queueAsync(packet, 0);
}

void DiagChannelWorker::queueAsync(const QByteArray& packet, int delayMs)
{
    queue.append({QDateTime::currentMSecsSinceEpoch(), packet});
    // start restarts the timer: an abort queued with 10 ms and then a packet queued with 0 ms are
    // both delivered at once.
    listenerTimer.start(qMax(0, delayMs));
}

QByteArray DiagChannelWorker::receiveFrom(QIODevice* io)
{
    // readAll takes everything available, so a single call can hold several packets or only part
    // of one.
    const QByteArray bytes = io->readAll();
    if (!bytes.isEmpty() && recorder.recording()) {
        recorder.writeDump(bytes, BinaryDataDump::Received, QDateTime::currentMSecsSinceEpoch());
        recorder.writeLog(bytes, BinaryDataDump::Received);
    }
    parser.append(bytes);
    return bytes;
}

void DiagChannelWorker::readAsyncFrom(QIODevice* io, const char* prefix)
{
    if (receiveFrom(io).isEmpty())
        return;
    for (QByteArray packet = parser.nextPacket(); !packet.isEmpty(); packet = parser.nextPacket()) {
        const DiagPacketHeader h = DiagPacketHeader::read(packet);
        // The prefix marks which variant logged the line.
        logger.debug("%sasync get packet sn=0x%08x, type=0x%02x", prefix, h.sn, h.type);
        queueAsync(packet, 0);
    }
}

void DiagChannelWorker::readAsync()
{
    if (port.isOpen())
        readAsyncFrom(&port, "");
}

QByteArray DiagChannelWorker::waitReplyOn(QIODevice* io, quint32 sn, int timeout)
{
    QDeadlineTimer deadline(qMax(0, timeout));
    for (;;) {
        receiveFrom(io);
        for (QByteArray packet = parser.nextPacket(); !packet.isEmpty(); packet = parser.nextPacket()) {
            const DiagPacketHeader h = DiagPacketHeader::read(packet);
            // An abort ends the wait with no reply, which transact reports as Timeout; the abort
            // itself reaches the listeners after abortDelay.
            if (h.type == DiagType::Abort) {
                queueAsync(packet, timeouts.abortDelay);
                return QByteArray();
            }
            if (h.sn == sn)
                return packet;
            // Packets that do not match go to the listeners instead of being dropped.
            queueAsync(packet, 0);
        }
        // The deadline is checked only after the parser has been drained, so a reply that is
        // already buffered is still returned after it has expired.
        if (deadline.hasExpired() || quit)
            return QByteArray();
        if (!io->waitForReadyRead(qMax(0, timeout)) || quit)
            return QByteArray();
    }
}

QByteArray DiagChannelWorker::waitReply(quint32 sn, int timeout) { return waitReplyOn(&port, sn, timeout); }

int DiagChannelWorker::memoryRead(int access, quint32 address, int count, void* dst)
{
    if (!isOpen())
        return ChannelError::NotOpen;
    const QByteArray request = DiagMemory::readRequest(access, address, quint32(count));
    const quint32 sn = DiagPacketHeader::read(request).sn;
    QByteArray reply;
    const int result = transact(request, &reply, timeouts.memoryReply);
    if (result != 0)
        return result;
    // For readBlock, access 0 with count n asks for n bytes.
    const int n = count * DiagMemory::unitSize(access);
    const DiagMemory::ReplyCheck check = DiagMemory::checkReply(reply, sn, quint32(count), n);
    // A reported status is logged whatever the result, and the bytes are copied only when
    // check.result is 0.
    if (check.reportStatus)
        logger.error("read error %s", qUtf8Printable(diagErrorText(check.status)));
    if (check.result != 0)
        return check.result;
    memcpy(dst, reply.constData() + DiagMemory::HeaderSize, size_t(n));
    return 0;
}

int DiagChannelWorker::memoryWrite(int access, quint32 address, int count, const void* src)
{
    if (!isOpen())
        return ChannelError::NotOpen;
    const QByteArray request = DiagMemory::writeRequest(access, address, quint32(count), src);
    const quint32 sn = DiagPacketHeader::read(request).sn;
    QByteArray reply;
    const int result = transact(request, &reply, timeouts.memoryReply);
    if (result != 0)
        return result;
    // A write reply is checked with an expected payload size of 0.
    const DiagMemory::ReplyCheck check = DiagMemory::checkReply(reply, sn, quint32(count), 0);
    if (check.reportStatus)
        logger.error("write error %s", qUtf8Printable(diagErrorText(check.status)));
    return check.result;
}
