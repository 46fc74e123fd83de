/*
 * Opens a TCP link to a channel server, sends a login packet and registers three packet types,
 * then writes diag packets and waits for replies matched by serial number on that socket. The
 * channel's constructor connects callOpen to openTcp as a blocking queued connection and starts
 * the thread, so whoever emits callOpen gets the result through `res` once the slot has run. The
 * socket pointer is the state every method shares: while it is null, writes give NotOpen, waits
 * give an empty reply and reads do nothing.
 */
#include "ChannelServerChannel.h"

ChannelServerChannel::ChannelServerChannel(const Logger& logger, QObject* parent)
    : DiagLinkChannel(logger, new ChannelServerWorker(logger), parent)
{
    auto* w = static_cast<ChannelServerWorker*>(worker);
    // Blocking: the emitter waits for openTcp to return, so `res` is written before the emit
    // returns.
    connect(this, &ChannelServerChannel::callOpen, w, &ChannelServerWorker::openTcp, Qt::BlockingQueuedConnection);
    thread.start();
}

ChannelServerWorker::ChannelServerWorker(const Logger& logger, QObject* parent)
    : DiagChannelWorker(logger, DeviceChannel::ChannelServer, parent)
{
}

ChannelServerWorker::~ChannelServerWorker() { dropSocket(); }

void ChannelServerWorker::dropSocket()
{
    if (!socket)
        return;
    flushAndClose(socket);
    delete socket;
    socket = nullptr;
}

QByteArray ChannelServerWorker::loginPacket()
{
    QByteArray packet = diagPacket(DiagType::Login, 0x64);
    packet.append(4, '\0');
    QByteArray name("korvex_win (qt)");
    // Pads the 15-byte name with 17 zero bytes to a fixed 32.
    name.append(QByteArray(32 - name.size(), '\0'));
    packet.append(name);
    // Set last, so the length covers the 4 zero bytes and the name too.
    setDiagPacketLength(&packet);
    return packet;
}

void ChannelServerWorker::openTcp(bool* res, QString name, ushort port)
{
    // An open link is kept as it is, even when another host or port is asked for.
    if (socket) {
        *res = true;
        return;
    }
    // Cleared so bytes left from an earlier socket are not parsed with the new stream.
    parser.clear();
    stale = false;
    hostName = name;
    hostPort = port;
    socket = new QTcpSocket(this);
    socket->connectToHost(hostName, hostPort, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
    if (!socket->waitForConnected(timeouts.connect)) {
        logger.error("failed to connect to channel server %s:%u, %s", qUtf8Printable(hostName), unsigned(hostPort),
                     qUtf8Printable(socket->errorString()));
        delete socket;
        socket = nullptr;
        *res = false;
        return;
    }
    connect(socket, &QTcpSocket::readyRead, this, &ChannelServerWorker::onReadyRead);
    sendLogin();
    // A refused or unanswered registration is only logged; the link stays.
    for (quint8 type : {quint8(0xFF), quint8(0xFE), quint8(DiagType::Command)})
        registerFlow(type);
    *res = true;
}

void ChannelServerWorker::close() { dropSocket(); }

void ChannelServerWorker::sendLogin() { writePacket(loginPacket()); }

int ChannelServerWorker::registerFlow(quint8 type)
{
    const QByteArray request = diagPacket(DiagType::Register, type);
    // Kept to match the reply to this request.
    const quint32 sn = DiagPacketHeader::read(request).sn;
    QByteArray reply;
    const int result = transact(request, &reply, timeouts.registerReply);
    if (result != 0)
        return result;
    bool ok = false;
    const DiagPacketHeader h = DiagPacketHeader::read(reply, &ok);
    // The reply must be one whole packet carrying the request's serial number.
    if (!ok || h.len != reply.size() || h.sn != sn)
        return ChannelError::BadReply;
    // Only a Register reply with subcmd 1 counts as accepted.
    if (h.type != DiagType::Register || h.subcmd != 1) {
        logger.error("register cmd failed");
        return ChannelError::RegisterFailed;
    }
    return 0;
}

bool ChannelServerWorker::isOpen() { return socket != nullptr; }

int ChannelServerWorker::writePacket(const QByteArray& packet)
{
    if (!socket)
        return ChannelError::NotOpen;
    readAsync();
    writeTo(socket, packet);
    return 0;
}

void ChannelServerWorker::readAsync()
{
    if (socket)
        readAsyncFrom(socket, "CS: ");
}

QByteArray ChannelServerWorker::waitReply(quint32 sn, int timeout)
{
    if (!socket)
        return QByteArray();
    return waitReplyOn(socket, sn, timeout);
}
