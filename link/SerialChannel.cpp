/*
 * Puts the DeviceChannel interface in front of a worker object that runs on a thread of its own.
 * Each public operation emits a signal connected with Qt::BlockingQueuedConnection, so the calling
 * thread sleeps until the worker slot has run and filled the result it was handed by pointer.
 * Settings that have no signal (timeouts, block-read failure limit) run a lambda on the worker
 * thread in the same blocking way. The destructor raises the worker's quit flag, stops the thread
 * and waits for it, and the worker is deleted on its own thread as that thread finishes.
 */
#include "SerialChannel.h"

SerialChannel::SerialChannel(const Logger& logger, QObject* parent) : QObject(parent), logger(logger)
{
    // Created without a parent because Qt cannot move an object that has one to another thread;
    // deletion comes from the finished connection below instead.
    worker = new SerialChannelWorker(logger);
    worker->moveToThread(&thread);
    connect(&thread, &QThread::finished, worker, &QObject::deleteLater);

    // Blocking makes it valid to pass addresses of the caller's stack locals (`ok`, `error`, out
    // values), since the caller waits until the slot has written them.
    const auto bq = Qt::BlockingQueuedConnection;
    connect(this, &SerialChannel::callOpen, worker, &SerialChannelWorker::open, bq);
    connect(this, &SerialChannel::callClose, worker, &SerialChannelWorker::close, bq);
    connect(this, &SerialChannel::callComBreak, worker, &SerialChannelWorker::comBreak, bq);
    connect(this, &SerialChannel::callSetLogEnabled, worker, &SerialChannelWorker::setLogEnabled, bq);
    connect(this, &SerialChannel::callSetDumpEnabled, worker, &SerialChannelWorker::setDumpEnabled, bq);
    connect(this, &SerialChannel::callSetLogPattern, worker, &SerialChannelWorker::setLogPattern, bq);
    connect(this, &SerialChannel::callSetDumpPattern, worker, &SerialChannelWorker::setDumpPattern, bq);
    connect(this, &SerialChannel::callAddHostEventListener, worker, &SerialChannelWorker::addHostEventListener, bq);
    connect(this, &SerialChannel::callRemoveHostEventListener, worker,
            &SerialChannelWorker::removeHostEventListener, bq);
    connect(this, &SerialChannel::callAddPacketListener, worker, &SerialChannelWorker::addPacketListener, bq);
    connect(this, &SerialChannel::callRemovePacketListener, worker, &SerialChannelWorker::removePacketListener, bq);
    connect(this, &SerialChannel::callSendPacket, worker, &SerialChannelWorker::sendPacket, bq);
    connect(this, &SerialChannel::callSendPacketWithAck, worker, &SerialChannelWorker::sendPacketWithAck, bq);
    connect(this, &SerialChannel::callReadi8, worker, &SerialChannelWorker::readi8, bq);
    connect(this, &SerialChannel::callRead8, worker, &SerialChannelWorker::read8, bq);
    connect(this, &SerialChannel::callRead16, worker, &SerialChannelWorker::read16, bq);
    connect(this, &SerialChannel::callRead32, worker, &SerialChannelWorker::read32, bq);
    connect(this, &SerialChannel::callReadBlock, worker, &SerialChannelWorker::readBlock, bq);
    connect(this, &SerialChannel::callReadSpecial32, worker, &SerialChannelWorker::readSpecial32, bq);
    connect(this, &SerialChannel::callReadSpecialBlock, worker, &SerialChannelWorker::readSpecialBlock, bq);
    connect(this, &SerialChannel::callWritei8, worker, &SerialChannelWorker::writei8, bq);
    connect(this, &SerialChannel::callWrite8, worker, &SerialChannelWorker::write8, bq);
    connect(this, &SerialChannel::callWrite16, worker, &SerialChannelWorker::write16, bq);
    connect(this, &SerialChannel::callWrite32, worker, &SerialChannelWorker::write32, bq);
    connect(this, &SerialChannel::callwriteBlock, worker, &SerialChannelWorker::writeBlock, bq);
    connect(this, &SerialChannel::callwriteSpecial32, worker, &SerialChannelWorker::writeSpecial32, bq);
    connect(this, &SerialChannel::callwriteSpecialBlock, worker, &SerialChannelWorker::writeSpecialBlock, bq);

    // Started only after every connection exists; the worker's slots then run on this thread's
    // event loop.
    thread.start();
}

SerialChannel::~SerialChannel()
{
    // The worker flushes and closes the port when the thread finishes and
    // deletes it.
    worker->quit = true;
    // The quit flag is set first so a wait inside a running slot ends and the event loop can reach
    // the quit request; wait() then joins the thread.
    thread.quit();
    thread.wait();
}

bool SerialChannel::open(DeviceType type, const QString& name, int baud, QSerialPort::FlowControl flowctrl)
{
    // Stored on the caller's side before the open, so type() reports the requested kind even when
    // the open fails.
    kind = type;
    bool ok = false;
    // `ok` stays false unless the worker slot writes true.
    emit callOpen(&ok, type, name, baud, flowctrl);
    return ok;
}

QString SerialChannel::openError() const
{
    // Read directly, not through the worker thread; it holds the last open's result because
    // callOpen has already returned by the time a caller can ask.
    return worker->openError;
}

void SerialChannel::setTimeouts(const SerialTimeouts& t)
{
    SerialChannelWorker* w = worker;
    // `t` is copied into the lambda, and the blocking call means a change lands between
    // operations, never during one.
    QMetaObject::invokeMethod(worker, [w, t] { w->timeouts = t; }, Qt::BlockingQueuedConnection);
}

SerialTimeouts SerialChannel::timeouts() const
{
    SerialTimeouts t;
    SerialChannelWorker* w = worker;
    // Capturing `t` by reference is valid only because the call blocks until the lambda has run.
    QMetaObject::invokeMethod(worker, [w, &t] { t = w->timeouts; }, Qt::BlockingQueuedConnection);
    return t;
}

void SerialChannel::setBlockReadFailureLimit(int limit)
{
    SerialChannelWorker* w = worker;
    QMetaObject::invokeMethod(worker, [w, limit] { w->blockReadFailureLimit = limit; },
                              Qt::BlockingQueuedConnection);
}

void SerialChannel::comBreak() { emit callComBreak(); }

int SerialChannel::readi8(quint32 address, quint8* val)
{
    int error = 0;
    // `error` reads 0 to the caller unless the worker slot writes a code into it.
    emit callReadi8(&error, address, val);
    return error;
}

int SerialChannel::read8(quint32 address, quint8* val)
{
    int error = 0;
    emit callRead8(&error, address, val);
    return error;
}

int SerialChannel::read16(quint32 address, quint16* val)
{
    int error = 0;
    emit callRead16(&error, address, val);
    return error;
}

int SerialChannel::read32(quint32 address, quint32* val)
{
    int error = 0;
    emit callRead32(&error, address, val);
    return error;
}

int SerialChannel::readBlock(quint32 address, void* val, int size, ChannelReadProgressListener* listener)
{
    int error = 0;
    emit callReadBlock(&error, address, val, size, listener);
    return error;
}

int SerialChannel::readSpecial32(quint32 address, quint32* val)
{
    int error = 0;
    emit callReadSpecial32(&error, address, val);
    return error;
}

int SerialChannel::readSpecialBlock(quint32 address, void* val, int size, ChannelReadProgressListener* listener)
{
    int error = 0;
    emit callReadSpecialBlock(&error, address, val, size, listener);
    return error;
}

int SerialChannel::writei8(quint32 address, quint8 val)
{
    int error = 0;
    emit callWritei8(&error, address, val);
    return error;
}

int SerialChannel::write8(quint32 address, quint8 val)
{
    int error = 0;
    emit callWrite8(&error, address, val);
    return error;
}

int SerialChannel::write16(quint32 address, quint16 val)
{
    int error = 0;
    emit callWrite16(&error, address, val);
    return error;
}

int SerialChannel::write32(quint32 address, quint32 val)
{
    int error = 0;
    emit callWrite32(&error, address, val);
    return error;
}

int SerialChannel::writeBlock(quint32 address, const void* data, int size)
{
    int error = 0;
    emit callwriteBlock(&error, address, data, size);
    return error;
}

// The special writes go out as plain writes on this channel.
int SerialChannel::writeSpecial32(quint32 address, quint32 val)
{
    int error = 0;
    emit callWrite32(&error, address, val);
    return error;
}

int SerialChannel::writeSpecialBlock(quint32 address, const void* data, int size)
{
    int error = 0;
    emit callwriteBlock(&error, address, data, size);
    return error;
}

// Listener registration blocks too, so it is ordered with the operations around it on the worker
// thread.
void SerialChannel::addHostEventListener(ChannelEventListener* listener) { emit callAddHostEventListener(listener); }

void SerialChannel::removeHostEventListener(ChannelEventListener* listener)
{
    emit callRemoveHostEventListener(listener);
}

void SerialChannel::addPacketListener(ChannelPacketListener* listener, quint8 flowid)
{
    emit callAddPacketListener(listener, flowid);
}

void SerialChannel::removePacketListener(ChannelPacketListener* listener, quint8 flowid)
{
    emit callRemovePacketListener(listener, flowid);
}

int SerialChannel::sendPacket(const QByteArray& packet)
{
    int error = 0;
    // A queued connection copies its arguments, so the worker gets its own copy of the packet.
    emit callSendPacket(&error, packet);
    return error;
}

int SerialChannel::sendPacketWithAck(const QByteArray& packet, QByteArray* response, int timeout)
{
    int error = 0;
    // `response` is filled by the worker before the call returns; `timeout` is handed on
    // unchanged.
    emit callSendPacketWithAck(&error, packet, response, timeout);
    return error;
}
