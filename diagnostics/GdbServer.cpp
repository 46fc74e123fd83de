#include "GdbServer.h"

#include "Format.h"
#include "GdbProtocol.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <cstdio>
#include <cstdlib>

namespace {

// C strtoul with base 16, cut to 32 bits ("-1" gives all ones).
quint32 hexNumber(const QByteArray& text)
{
    return quint32(std::strtoul(text.constData(), nullptr, 16));
}

}  // namespace

GdbServer::GdbServer(const Logger& logger) : logger(logger)
{
    elf.reset(new ElfUtils(logger));
    worker = new GdbServerWorker(logger);
    worker->moveToThread(&thread);
    connect(worker, &GdbServerWorker::finished, this, &GdbServer::finished);
    connect(&thread, &QThread::finished, worker, &QObject::deleteLater);
    connect(this, &GdbServer::doStartServer, worker, &GdbServerWorker::startServer, Qt::BlockingQueuedConnection);
    thread.start(QThread::InheritPriority);
}

GdbServer::~GdbServer()
{
    thread.quit();
    thread.wait();
}

bool GdbServer::start(const QSharedPointer<BaseConnection>& connection, const QString& elfFile, uint mode,
                      bool nothread, ushort port, const QHostAddress& address)
{
    if (!ElfUtils::initLibrary(logger) || !elf->load(elfFile))
        return false;
    bool result = false;
    QSharedPointer<BaseConnection> ch = connection;
    emit doStartServer(&result, ch, elf, mode, nothread, port, address);
    return result;
}

void GdbServerWorker::startServer(bool* result, QSharedPointer<BaseConnection>& conn, QSharedPointer<ElfUtils>& elf,
                                  uint mode, bool nothread, ushort port, const QHostAddress& address)
{
    *result = false;
    backend = new GdbServerBackend(logger, conn, elf, this);
    tcpServer = new QTcpServer(this);
    connect(tcpServer, &QTcpServer::newConnection, this, &GdbServerWorker::onNewConnection);
    if (mode > 16)
        return;
    backend->mode = mode;
    backend->noThreads = nothread;
    if (mode == 0 || !backend->loadRegisters())
        return;
    *result = tcpServer->listen(address, port);
    if (*result)
        listeningPort = tcpServer->serverPort();
}

void GdbServerWorker::onNewConnection()
{
    QTcpSocket* socket = tcpServer->nextPendingConnection();
    if (!socket)
        return;
    logger.info("connection from %s:%d", socket->peerAddress().toString().toUtf8().constData(),
                int(socket->peerPort()));
    inputBuffers.insert(socket, QByteArray());
    connect(socket, &QTcpSocket::readyRead, this, &GdbServerWorker::onReadyRead);
    connect(socket, &QTcpSocket::disconnected, this, &GdbServerWorker::onDisconnect);
}

void GdbServerWorker::onDisconnect()
{
    QTcpSocket* socket = qobject_cast<QTcpSocket*>(sender());
    if (!socket)
        return;
    logger.info("disconnection from %s:%d", socket->peerAddress().toString().toUtf8().constData(),
                int(socket->peerPort()));
    inputBuffers.remove(socket);
    socket->deleteLater();
    if (quitOnLastDisconnect && inputBuffers.isEmpty())
        emit finished();
}

void GdbServerWorker::onReadyRead()
{
    QTcpSocket* socket = qobject_cast<QTcpSocket*>(sender());
    if (!socket || !inputBuffers.contains(socket))
        return;
    const QByteArray bytes = socket->readAll();
    if (bytes.isEmpty())
        return;
    inputBuffers[socket].append(bytes);
    processInput(socket);
}

void GdbServerWorker::processInput(QTcpSocket* socket)
{
    for (;;) {
        auto it = inputBuffers.find(socket);
        if (it == inputBuffers.end())
            return;
        const GdbInput in = takePacket(it.value());
        if (in.kind == GdbInput::NeedMore)
            return;
        logger.debug("-> %.*s", in.raw.size(), in.raw.constData());
        if (in.kind == GdbInput::BadDigits || in.kind == GdbInput::Mismatch) {
            if (in.kind == GdbInput::BadDigits)
                logger.error("invalid crc in command");
            else
                logger.error("command crc mismatch 0x%02x, expected 0x%02x", in.computed, in.received);
            logger.debug("<- -");
            socket->write("-", 1);
            continue;
        }
        logger.debug("<- +");
        socket->write("+", 1);
        handlePacket(socket, in.body);
    }
}

void GdbServerWorker::handlePacket(QTcpSocket* socket, const QByteArray& packet)
{
    reply.clear();
    const char first = packet.isEmpty() ? '\0' : packet.at(0);
    switch (first) {
    case '?':
        // Naming the running task keeps a debugger from taking the first
        // thread of the list for it (and showing it with the crash registers).
        reply = backend->currentThreadId < 0 ? QByteArray("T05")
                                             : formatByteArray("T05thread:%x;", unsigned(backend->currentThreadId));
        break;
    case 'D':
    case 'G':
    case 'T':
    case 'Z':
    case 'c':
    case 'k':
    case 's':
    case 'z':
        // Detach, register writes, thread-alive, breakpoints, run control: acknowledged only.
        reply = "OK";
        break;
    case 'H': {
        const int id = int(hexNumber(packet.mid(2)));
        const char op = packet.size() > 1 ? packet.at(1) : '\0';
        if (op == 'g' || op == 'c' || op == 's')
            backend->selectThread(id);
        reply = "OK";
        break;
    }
    case 'g':
        if (backend->registers.isEmpty())
            appendError();
        else
            appendHex(backend->registers.constData(), backend->registers.size());
        break;
    case 'm':
        readMemory(packet);
        break;
    case 'M':
        writeMemory(packet);
        break;
    case 'p': {
        const qint64 n = qint32(hexNumber(packet.mid(1)));
        if (n < 0 || 4 * n + 4 > backend->registers.size())
            appendError();
        else
            appendHex(backend->registers.constData() + 4 * n, 4);
        break;
    }
    case 'q':
        handleQuery(packet);
        break;
    case 'v':
        if (packet.startsWith("vKill"))
            reply = "OK";
        else if (packet.startsWith("vCont"))
            reply = "T05";
        break;
    default:
        break;
    }
    sendPacket(socket);
}

void GdbServerWorker::readMemory(const QByteArray& packet)
{
    unsigned address = 0;
    unsigned length = 0;
    if (std::sscanf(packet.constData(), "m%X,%X", &address, &length) != 2 || length > kMaxReadLength) {
        appendError();
        return;
    }
    QByteArray data;
    if (backend->connection->readBlock(address, &data, int(length), nullptr) != 0) {
        logger.error("failed to read 0x%x, size 0x%x", address, length);
        appendError();
        return;
    }
    appendHex(data.constData(), data.size());
}

void GdbServerWorker::writeMemory(const QByteArray& packet)
{
    unsigned address = 0;
    unsigned length = 0;
    const int colon = packet.indexOf(':');
    if (std::sscanf(packet.constData(), "M%X,%X:", &address, &length) != 2 || colon < 0) {
        appendError();
        return;
    }
    const QByteArray text = packet.mid(colon + 1);
    if (qint64(text.size()) != 2 * qint64(length)) {
        appendError();
        return;
    }
    QByteArray data(int(length), '\0');
    for (int i = 0; i < data.size(); ++i) {
        const int b = hexByte(text.at(2 * i), text.at(2 * i + 1));
        if (b < 0) {
            appendError();
            return;
        }
        data[i] = char(b);
    }
    if (backend->connection->writeBlock(address, data) != 0) {
        logger.error("failed to write 0x%x, size 0x%x", address, length);
        appendError();
        return;
    }
    reply = "OK";
}

void GdbServerWorker::handleQuery(const QByteArray& packet)
{
    if (packet == "qC") {
        const int id = backend->currentThreadId;
        reply = id < 0 ? QByteArray("QC0") : formatByteArray("QC%x", unsigned(id));
    } else if (packet.startsWith("qTStatus")) {
    } else if (packet.startsWith("qAttached")) {
        reply = "1";
    } else if (packet == "qOffsets") {
    } else if (packet.startsWith("qSupported:")) {
        if (backend->mode == 1 || backend->mode == 3)
            reply = "qXfer:features:read+";
    } else if (packet.startsWith("qXfer:features:read") && (backend->mode == 1 || backend->mode == 3)) {
        readTargetDescription(packet);
    } else if (packet == "qfThreadInfo") {
        if (backend->currentThreadId < 0 || backend->threads.isEmpty())
            return;
        backend->threadCursor = 1;
        const int id = backend->threads.first().id;
        if (id >= 0)
            reply = formatByteArray("m%x", unsigned(id));
    } else if (packet == "qsThreadInfo") {
        if (backend->threadCursor < 0 || backend->threadCursor >= backend->threads.size()) {
            reply = "l";
            return;
        }
        const int id = backend->threads.at(backend->threadCursor++).id;
        reply = id < 0 ? QByteArray("l") : formatByteArray("m%x", unsigned(id));
    } else if (packet.startsWith("qL")) {
    } else if (packet.startsWith("qThreadExtraInfo,")) {
        const int id = int(hexNumber(packet.mid(packet.indexOf(',') + 1)));
        const QByteArray info = backend->threadInfo(id);
        if (!info.isEmpty())
            appendHex(info.constData(), info.size());
    }
}

void GdbServerWorker::readTargetDescription(const QByteArray& packet)
{
    unsigned offset = 0;
    unsigned length = 0;
    if (std::sscanf(packet.constData(), "qXfer:features:read:target.xml:%x,%x", &offset, &length) != 2)
        return;
    const QByteArray& doc = gdbArmVfpTargetDescription();
    const qint64 size = doc.size();
    if (qint64(offset) > size - 1)
        return;
    qint64 count = length;
    if (qint64(offset) + count >= size + 1)
        count = size - offset;
    reply = qint64(offset) + count < size ? "m" : "l";
    reply += doc.mid(int(offset), int(count));
}

void GdbServerWorker::sendPacket(QTcpSocket* socket)
{
    const QByteArray out = framePacket(reply);
    logger.debug("<- %s", out.constData());
    socket->write(out);
}

void GdbServerWorker::appendHex(const char* data, int count)
{
    reply += hexText(data, count);
}

void GdbServerWorker::appendError()
{
    reply += "E00";
}
