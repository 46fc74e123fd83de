// SerialChannelWorker, its core: the port, packets, listeners and replies.
// Its host memory accesses are in SerialHostAccess.cpp.

#include "SerialChannel.h"

#include <QDateTime>
#include <QDeadlineTimer>

#include "HostMemoryProtocol.h"
#include "WaitScope.h"

SerialChannelWorker::SerialChannelWorker(const Logger& logger, QObject* parent)
    : QObject(parent), logger(logger), port(this), parser(DeviceChannel::Uart), listenerTimer(this), recorder(this)
{
    connect(&port, &QSerialPort::readyRead, this, &SerialChannelWorker::onReadyRead);
    connect(&listenerTimer, &QTimer::timeout, this, &SerialChannelWorker::sendToListener);
}

SerialChannelWorker::~SerialChannelWorker()
{
    closePort();
}

// Qt keeps written bytes in its own buffer until the event loop or a wait
// hands them to the device; closing drops whatever is left. A write that no
// reply follows (a write, a reboot) must still reach the target.
void SerialChannelWorker::closePort()
{
    if (!port.isOpen())
        return;
    while (port.bytesToWrite() > 0 && port.waitForBytesWritten(timeouts.flushOnClose)) {
    }
    port.close();
}

void SerialChannelWorker::open(bool* res, DeviceChannel::DeviceType type, QString name, int baud,
                               QSerialPort::FlowControl flowctrl)
{
    closePort();
    kind = type;
    parser.setKind(type);
    stale = Stale::None;
    port.setPortName(name);
    port.setBaudRate(baud, QSerialPort::AllDirections);
    if (type == DeviceChannel::DebugHost || type == DeviceChannel::DebugUart)
        port.setFlowControl(QSerialPort::SoftwareControl);
    else
        port.setFlowControl(flowctrl);
    *res = port.open(QIODevice::ReadWrite);
    openError = *res ? QString() : port.errorString();
}

void SerialChannelWorker::close() { closePort(); }

void SerialChannelWorker::comBreak()
{
    if (!port.isOpen())
        return;
    port.setBreakEnabled(true);
    QThread::msleep(ulong(qMax(0, timeouts.breakDuration)));
    port.setBreakEnabled(false);
}

void SerialChannelWorker::setLogEnabled(bool enabled) { recorder.setLogEnabled(enabled); }
void SerialChannelWorker::setDumpEnabled(bool enabled) { recorder.setDumpEnabled(enabled); }
void SerialChannelWorker::setLogPattern(QString pattern) { recorder.setLogPattern(pattern); }
void SerialChannelWorker::setDumpPattern(QString pattern) { recorder.setDumpPattern(pattern); }

void SerialChannelWorker::addHostEventListener(ChannelEventListener* listener) { listeners.addHost(listener); }
void SerialChannelWorker::removeHostEventListener(ChannelEventListener* listener) { listeners.removeHost(listener); }

void SerialChannelWorker::addPacketListener(ChannelPacketListener* listener, uchar flowid)
{
    listeners.addPacket(listener, flowid);
}

void SerialChannelWorker::removePacketListener(ChannelPacketListener* listener, uchar flowid)
{
    listeners.removePacket(listener, flowid);
}

void SerialChannelWorker::sendPacket(int* error, QByteArray packet)
{
    if (!port.isOpen()) {
        *error = ChannelError::NotOpen;
        return;
    }
    *error = writePacket(packet);
}

void SerialChannelWorker::sendPacketWithAck(int* error, QByteArray packet, QByteArray* response, int timeout)
{
    if (!port.isOpen()) {
        *error = ChannelError::NotOpen;
        return;
    }
    *error = transact(packet, response, timeout);
}

void SerialChannelWorker::onReadyRead()
{
    if (busy)
        return;
    readAsync();
}

void SerialChannelWorker::receiveBytes()
{
    const QByteArray bytes = port.readAll();
    if (recorder.recording()) {
        recorder.writeDump(bytes, BinaryDataDump::Received, QDateTime::currentMSecsSinceEpoch());
        recorder.writeLog(bytes, BinaryDataDump::Received);
    }
    parser.feed(bytes);
}

void SerialChannelWorker::readAsync()
{
    receiveBytes();
    for (QByteArray packet = parser.takePacket(); !packet.isEmpty(); packet = parser.takePacket())
        queueAsync(packet);
}

// Packets that came in behind the awaited reply stay in the parser; hand
// them to the listeners now rather than with the next traffic, which may
// never come.
void SerialChannelWorker::settle()
{
    for (QByteArray packet = parser.takePacket(); !packet.isEmpty(); packet = parser.takePacket())
        queueAsync(packet);
}

void SerialChannelWorker::queueAsync(const QByteArray& packet)
{
    // Between the reads of a series, a reply of the chunk left open is its
    // surplus: the next read takes it up.
    if (openChunk.listener && packet.size() >= 6 && quint8(packet[3]) == HostMemory::UartFlow &&
        quint8(packet[4]) == openChunk.rid) {
        openChunk.surplus = true;
        return;
    }
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (isHostEvent(packet))
        eventQueue.append({now, hostEventWord(packet)});
    else
        packetQueue.append({now, packet});
    listenerTimer.start(0);
}

void SerialChannelWorker::sendToListener()
{
    // Take the queues first: a listener must not see an entry twice even if
    // more traffic is queued while it runs.
    const QList<QueuedEvent> events = std::move(eventQueue);
    const QList<QueuedPacket> packets = std::move(packetQueue);
    eventQueue.clear();
    packetQueue.clear();
    listenerTimer.stop();
    for (const QueuedEvent& e : events) {
        const QList<ChannelEventListener*> current = listeners.host;
        for (ChannelEventListener* l : current)
            l->onHostEvent(e.msecs, e.event);
    }
    for (const QueuedPacket& p : packets) {
        const QList<ChannelPacketListener*> current = listeners.packets.value(quint8(p.packet[3]));
        for (ChannelPacketListener* l : current)
            l->onPacket(p.msecs, p.packet);
    }
}

// A failed exchange leaves the input suspect: the head of a packet that
// will never be whole, a start byte found inside data, and replies still on
// the way. Kept, they would swallow the replies of the next request, and
// since target memory does not change, every retry the same way.
void SerialChannelWorker::markStale(Stale what, quint8 flow)
{
    if (what > stale)
        stale = what;
    staleFlow = flow;
}

// Before the next request: after a bad reply, throw away what still comes
// until the line is quiet (other flows still reach their listeners); after
// a silent wait only the partial packet. The next replies then start on a
// clean buffer.
void SerialChannelWorker::resync()
{
    if (stale == Stale::None)
        return;
    if (stale == Stale::Replies && port.isOpen()) {
        QDeadlineTimer limit(qMax(0, timeouts.drainLimit));
        while (!quit) {
            receiveBytes();
            for (QByteArray packet = parser.takePacket(); !packet.isEmpty(); packet = parser.takePacket()) {
                if (isHostEvent(packet) || (!isHostNak(packet) && quint8(packet[3]) != staleFlow))
                    queueAsync(packet);
            }
            const qint64 left = limit.remainingTime();
            if (left == 0 || !port.waitForReadyRead(int(qMin<qint64>(timeouts.drain, left))))
                break;
        }
    }
    parser.dropPartial();
    stale = Stale::None;
}

int SerialChannelWorker::writePacket(const QByteArray& packet)
{
    // Other traffic ends a series of block reads.
    openChunk = OpenChunk();
    resync();
    readAsync();
    transmit(packet);
    return 0;
}

void SerialChannelWorker::transmit(const QByteArray& packet)
{
    if (kind == DeviceChannel::DebugHost || kind == DeviceChannel::DebugUart)
        port.write(escapeHostPacket(packet));
    else
        port.write(packet);
    port.flush();
    if (recorder.recording()) {
        recorder.writeDump(packet, BinaryDataDump::Sent, QDateTime::currentMSecsSinceEpoch());
        recorder.writeLog(packet, BinaryDataDump::Sent);
    }
}

int SerialChannelWorker::transact(const QByteArray& request, QByteArray* reply, int timeout)
{
    WaitScope scope(this);
    const quint8 flow = request.size() > 3 ? quint8(request[3]) : 0;
    if (port.isOpen())
        writePacket(request);
    *reply = waitReply(flow, timeout);
    if (reply->isEmpty()) {
        markStale(Stale::Partial, flow);
        return ChannelError::Timeout;
    }
    // The caller judges the reply; a broken one means more may be broken.
    if (quint8(reply->at(reply->size() - 1)) != hostPacketChecksum(*reply))
        markStale(Stale::Replies, flow);
    return 0;
}

QByteArray SerialChannelWorker::waitReply(quint8 flow, int timeout)
{
    QDeadlineTimer deadline(qMax(0, timeout));
    for (;;) {
        receiveBytes();
        for (QByteArray packet = parser.takePacket(); !packet.isEmpty(); packet = parser.takePacket()) {
            if (isHostNak(packet))
                return packet;
            // Host events share flow 0xFF with the i8 and DebugHost replies;
            // they are never a reply.
            if (quint8(packet[3]) == flow && !isHostEvent(packet))
                return packet;
            queueAsync(packet);
        }
        if (deadline.hasExpired() || quit)
            return QByteArray();
        if (!port.waitForReadyRead(qMax(0, timeout)) || quit)
            return QByteArray();
    }
}
