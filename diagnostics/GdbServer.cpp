#include "GdbServer.h"

#include "Format.h"
#include "GdbProtocol.h"
#include "LineText.h"

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

namespace {

// Registers of a debugger's MIPS layout: 38 in the block, then f0-f31, fsr,
// fir and the embedded ones up to 89.
const quint32 kMipsDebuggerRegisters = 90;

// C strtoul with base 16, cut to 32 bits ("-1" gives all ones).
quint32 hexNumber(const QByteArray& text)
{
    return quint32(std::strtoul(text.constData(), nullptr, 16));
}

// Hexadecimal digits only, at least one, with a value that fits 32 bits.
bool strictHex32(const QByteArray& text, quint32* value)
{
    if (text.isEmpty())
        return false;
    quint64 v = 0;
    for (char c : text) {
        const int d = hexByte('0', c);   // the digit alone
        if (d < 0)
            return false;
        v = (v << 4) | quint64(d);
        if (v > 0xFFFFFFFFu)
            return false;
    }
    *value = quint32(v);
    return true;
}

// A thread id of an H or T packet: "-1" (all threads) or hexadecimal.
bool threadId(const QByteArray& text, int* id)
{
    if (text == "-1") {
        *id = -1;
        return true;
    }
    quint32 v = 0;
    if (!strictHex32(text, &v))
        return false;
    *id = int(v);
    return true;
}

// Address as a peer writes it before ":port".
QByteArray hostText(const QHostAddress& address)
{
    const QByteArray host = address.toString().toUtf8();
    return address.protocol() == QAbstractSocket::IPv6Protocol ? "[" + host + "]" : host;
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
    clock.start();
    repeatTimer = new QTimer(this);
    repeatTimer->setInterval(1000);
    connect(repeatTimer, &QTimer::timeout, this, &GdbServerWorker::tellRepeats);
    connect(tcpServer, &QTcpServer::newConnection, this, &GdbServerWorker::onNewConnection);
    if (mode > 16)
        return;
    backend->mode = mode;
    backend->noThreads = nothread;
    if (mode == 0 || !backend->loadRegisters())
        return;
    if (!tcpServer->listen(address, port)) {
        logger.error("failed to listen on %s:%d, %s", hostText(address).constData(), int(port),
                     tcpServer->errorString().toUtf8().constData());
        return;
    }
    listeningPort = tcpServer->serverPort();
    logger.info("listening on %s:%d", hostText(address).constData(), int(listeningPort));
    *result = true;
}

void GdbServerWorker::onNewConnection()
{
    QTcpSocket* socket = tcpServer->nextPendingConnection();
    if (!socket)
        return;
    const QByteArray peer = socket->peerAddress().toString().toUtf8() + ":" + QByteArray::number(socket->peerPort());
    logger.info("connection from %s", peer.constData());
    inputBuffers.insert(socket, GdbInputBuffer());
    peerMessages.insert(socket, RepeatedMessages(logger, peer));
    // What the socket keeps unread is bounded too: a peer that sends faster
    // than packets are served waits in its own TCP window.
    socket->setReadBufferSize(kGdbInputCapacity);
    connect(socket, &QTcpSocket::readyRead, this, &GdbServerWorker::onReadyRead);
    connect(socket, &QTcpSocket::bytesWritten, this, &GdbServerWorker::onBytesWritten);
    connect(socket, &QTcpSocket::disconnected, this, &GdbServerWorker::onDisconnect);
}

void GdbServerWorker::onDisconnect()
{
    QTcpSocket* socket = qobject_cast<QTcpSocket*>(sender());
    if (!socket)
        return;
    // What was counted goes out before the connection's last line.
    auto messages = peerMessages.find(socket);
    if (messages != peerMessages.end()) {
        messages.value().flush(clock.elapsed(), true);
        peerMessages.erase(messages);
    }
    logger.info("disconnection from %s:%d", socket->peerAddress().toString().toUtf8().constData(),
                int(socket->peerPort()));
    inputBuffers.remove(socket);
    scheduled.remove(socket);
    socket->deleteLater();
    if (quitOnLastDisconnect && inputBuffers.isEmpty())
        emit finished();
}

void GdbServerWorker::onReadyRead()
{
    if (QTcpSocket* socket = qobject_cast<QTcpSocket*>(sender()))
        schedule(socket);
}

void GdbServerWorker::onBytesWritten()
{
    QTcpSocket* socket = qobject_cast<QTcpSocket*>(sender());
    if (socket && socket->bytesToWrite() < kGdbUnsentLimit)
        schedule(socket);
}

void GdbServerWorker::peerError(QAbstractSocket* socket, const char* kind, const QByteArray& text)
{
    auto it = peerMessages.find(socket);
    if (it == peerMessages.end()) {
        logger.error("%s", text.constData());
        return;
    }
    it.value().error(kind, text, clock.elapsed());
    if (repeatTimer && !repeatTimer->isActive())
        repeatTimer->start();
}

void GdbServerWorker::tellRepeats()
{
    const qint64 now = clock.elapsed();
    bool counting = false;
    for (auto it = peerMessages.begin(); it != peerMessages.end(); ++it)
        counting = it.value().flush(now) || counting;
    if (!counting)
        repeatTimer->stop();
}

// The connection's next packet is served on a later turn of the event loop:
// the other connections' turns, and the writing of replies, come between.
void GdbServerWorker::schedule(QTcpSocket* socket)
{
    if (!inputBuffers.contains(socket) || scheduled.contains(socket))
        return;
    scheduled.insert(socket);
    const QPointer<QTcpSocket> alive(socket);
    QMetaObject::invokeMethod(
        this,
        [this, alive, socket] {
            scheduled.remove(socket);
            if (alive)
                serveNext(socket);
        },
        Qt::QueuedConnection);
}

void GdbServerWorker::serveNext(QTcpSocket* socket)
{
    // A peer that leaves its replies unread gets no more until they drain
    // (bytesWritten brings it back); meanwhile its input waits in its own
    // TCP window, as the socket keeps no more than its buffer size.
    if (socket->bytesToWrite() >= kGdbUnsentLimit)
        return;
    for (;;) {
        auto it = inputBuffers.find(socket);
        if (it == inputBuffers.end())
            return;
        if (processInput(socket)) {
            schedule(socket);
            return;
        }
        // Never more than the buffer's room at a time; what is served makes room.
        it = inputBuffers.find(socket);
        if (it == inputBuffers.end())
            return;
        const QByteArray bytes = socket->read(it.value().room());
        if (bytes.isEmpty())
            return;
        it.value().bytes.append(bytes);
    }
}

// Works through the socket's buffer up to the first packet with a good
// checksum and serves it; false when the buffer holds none.
bool GdbServerWorker::processInput(QTcpSocket* socket)
{
    for (;;) {
        auto it = inputBuffers.find(socket);
        if (it == inputBuffers.end())
            return false;
        const GdbInput in = takePacket(it.value());
        if (in.kind == GdbInput::NeedMore)
            return false;
        if (in.kind == GdbInput::Restarted) {
            peerError(socket, "incomplete", formatByteArray("incomplete packet dropped, %d bytes", in.raw.size()));
            continue;
        }
        if (in.kind == GdbInput::Overflow) {
            peerError(socket, "overflow", formatByteArray("packet longer than %d bytes dropped", kGdbMaxPacket));
            logger.debug("<- -");
            socket->write("-", 1);
            continue;
        }
        const QByteArray shown = lineText(in.raw);
        logger.debug("-> %.*s", shown.size(), shown.constData());
        if (in.kind == GdbInput::BadDigits || in.kind == GdbInput::Mismatch) {
            if (in.kind == GdbInput::BadDigits)
                peerError(socket, "digits", "invalid crc in command");
            else
                peerError(socket, "mismatch",
                          formatByteArray("command crc mismatch 0x%02x, expected 0x%02x", in.computed, in.received));
            logger.debug("<- -");
            socket->write("-", 1);
            continue;
        }
        logger.debug("<- +");
        socket->write("+", 1);
        handlePacket(socket, in.body);
        return true;
    }
}

void GdbServerWorker::handlePacket(QTcpSocket* socket, const QByteArray& packet)
{
    reply.clear();
    serving = socket;
    const char first = packet.isEmpty() ? '\0' : packet.at(0);
    switch (first) {
    case '?':
        reply = stopReply();
        break;
    case 'c':
    case 'C':
    case 's':
    case 'S':
        // The target stays stopped where it is: every resume ends at once.
        reply = stopReply();
        break;
    case 'D':
    case 'G':
    case 'Z':
    case 'k':
    case 'z':
        // Detach, register writes, breakpoints, kill: acknowledged only.
        reply = "OK";
        break;
    case 'T':
        threadAlive(packet);
        break;
    case 'H':
        selectThread(packet);
        break;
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
    case 'p':
        readRegister(packet);
        break;
    case 'q':
        handleQuery(packet);
        break;
    case 'v':
        if (packet.startsWith("vKill"))
            reply = "OK";
        else if (packet.startsWith("vCont;"))
            resume(packet);
        // vCont? gets the empty reply: no actions are offered, so a debugger
        // resumes with c and s.
        break;
    default:
        break;
    }
    serving = nullptr;
    sendPacket(socket);
}

QByteArray GdbServerWorker::stopReply()
{
    // Naming the running task keeps a debugger from filing the crash
    // registers under whichever thread it would take for the stopped one.
    const int id = backend->currentThreadId;
    if (id < 0)
        return "T05";
    // The debugger now reads registers without selecting that thread first,
    // as if a stop had selected it: it does.
    backend->selectThread(id);
    return formatByteArray("T05thread:%x;", unsigned(id));
}

void GdbServerWorker::resume(const QByteArray& packet)
{
    // Each action is c, C, s or S, with a signal and a thread after it.
    const QList<QByteArray> actions = packet.mid(6).split(';');
    for (const QByteArray& action : actions) {
        if (action.isEmpty() || !QByteArray("cCsS").contains(action.at(0)))
            return;
    }
    reply = stopReply();
}

void GdbServerWorker::selectThread(const QByteArray& packet)
{
    const char op = packet.size() > 1 ? packet.at(1) : '\0';
    if (op != 'g' && op != 'c' && op != 's') {
        reply = "OK";
        return;
    }
    int id = 0;
    if (!threadId(packet.mid(2), &id)) {
        reply = "E01";
        return;
    }
    // 0 (any thread) and -1 (all) keep the current block when no task has that id.
    if (backend->selectThread(id) || id == 0 || id == -1)
        reply = "OK";
    else
        reply = "E01";
}

void GdbServerWorker::threadAlive(const QByteArray& packet)
{
    int id = 0;
    bool known = false;
    if (threadId(packet.mid(1), &id)) {
        // Without tasks the debugger knows one thread, 0 (qC answers QC0).
        known = backend->threads.isEmpty() && id == 0;
        for (const GdbThread& t : backend->threads)
            known = known || t.id == id;
    }
    reply = known ? "OK" : "E01";
}

void GdbServerWorker::readRegister(const QByteArray& packet)
{
    quint32 n = 0;
    if (!strictHex32(packet.mid(1), &n)) {
        appendError();
        return;
    }
    if (4 * quint64(n) + 4 > quint64(backend->registers.size())) {
        // Without a description the debugger uses its own MIPS layout, whose
        // floating-point and embedded registers lie past the block: they are
        // unavailable, not an error, or "info registers" stops at fsr.
        if (backend->targetDescription().isEmpty() && n < kMipsDebuggerRegisters)
            reply += "xxxxxxxx";
        else
            appendError();
        return;
    }
    appendHex(backend->registers.constData() + 4 * n, 4);
}

void GdbServerWorker::readMemory(const QByteArray& packet)
{
    unsigned address = 0;
    unsigned length = 0;
    if (std::sscanf(packet.constData(), "m%X,%X", &address, &length) != 2) {
        appendError();
        return;
    }
    // A reply carries what fits in the packet size announced; the debugger
    // asks for the rest.
    const quint32 count = gdbReadLength(address, length);
    QByteArray data;
    if (backend->connection->readBlock(address, &data, int(count), nullptr) != 0) {
        peerError(serving, "read", formatByteArray("failed to read 0x%x, size 0x%x", address, count));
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
        peerError(serving, "write", formatByteArray("failed to write 0x%x, size 0x%x", address, length));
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
        // The packet size bounds what the debugger sends and asks for at once.
        reply = formatByteArray("PacketSize=%x", unsigned(kGdbPacketSize));
        if (!backend->targetDescription().isEmpty())
            reply += ";qXfer:features:read+";
    } else if (packet.startsWith("qXfer:features:read") && !backend->targetDescription().isEmpty()) {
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
    const QByteArray& doc = backend->targetDescription();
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
    // What the peer's window takes leaves at once: only the rest counts as
    // unsent.
    socket->flush();
}

void GdbServerWorker::appendHex(const char* data, int count)
{
    reply += hexText(data, count);
}

void GdbServerWorker::appendError()
{
    reply += "E00";
}
