#pragma once

#include "BaseConnection.h"
#include "ElfUtils.h"
#include "GdbProtocol.h"
#include "GdbServerBackend.h"
#include "Logger.h"
#include "RepeatedMessages.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QSharedPointer>
#include <QThread>

class QTcpServer;
class QTcpSocket;
class QTimer;

// Lives on the server's thread: the listener, the debugger connections with
// one input buffer each, and the backend they all share. One packet is
// served at a time, one per turn of the event loop and connection, so that
// connections take turns; every packet with a good checksum gets one reply.
// A connection whose peer leaves its replies unread is not served until
// they drain.
class GdbServerWorker : public QObject
{
    Q_OBJECT
public:
    explicit GdbServerWorker(const Logger& logger) : logger(logger) {}

    Logger logger;
    bool quitOnLastDisconnect = true;
    QTcpServer* tcpServer = nullptr;
    GdbServerBackend* backend = nullptr;
    QMap<QAbstractSocket*, GdbInputBuffer> inputBuffers;
    QByteArray reply;
    quint16 listeningPort = 0;   // the port bound, also when 0 was asked for
    // Connections whose next turn is queued.
    QSet<QAbstractSocket*> scheduled;
    // What each connection's faults have to say, counted when they repeat;
    // the timer tells the counts once their second is over.
    QMap<QAbstractSocket*, RepeatedMessages> peerMessages;
    QAbstractSocket* serving = nullptr;   // whose packet is being handled
    QElapsedTimer clock;
    QTimer* repeatTimer = nullptr;

signals:
    void finished();

public slots:
    void startServer(bool* result, QSharedPointer<BaseConnection>& conn, QSharedPointer<ElfUtils>& elf, uint mode,
                     bool nothread, ushort port, const QHostAddress& address);
    void onReadyRead();
    void onBytesWritten();
    void onDisconnect();
    void onNewConnection();

private:
    void schedule(QTcpSocket* socket);
    // An error about one connection: the first of its kind is logged, its
    // repeats within a second are counted.
    void peerError(QAbstractSocket* socket, const char* kind, const QByteArray& text);
    void tellRepeats();
    void serveNext(QTcpSocket* socket);
    bool processInput(QTcpSocket* socket);
    void handlePacket(QTcpSocket* socket, const QByteArray& packet);
    void handleQuery(const QByteArray& packet);
    void sendPacket(QTcpSocket* socket);
    // "T05", naming the task that was running when there are tasks; that
    // task's registers become the current block.
    QByteArray stopReply();
    void selectThread(const QByteArray& packet);
    void threadAlive(const QByteArray& packet);
    void readRegister(const QByteArray& packet);
    void resume(const QByteArray& packet);
    void appendHex(const char* data, int count);
    void appendError();
    void readMemory(const QByteArray& packet);
    void writeMemory(const QByteArray& packet);
    void readTargetDescription(const QByteArray& packet);
};

// The GDB remote serial protocol server: a worker thread that serves
// debuggers over TCP from the target behind a connection.
class GdbServer : public QObject
{
    Q_OBJECT
public:
    explicit GdbServer(const Logger& logger);
    ~GdbServer() override;

    // Loads the ELF file, builds the register state of `mode` and opens the
    // listener (port 0: one the system picks); blocks until the worker
    // thread has done so.
    bool start(const QSharedPointer<BaseConnection>& connection, const QString& elfFile, uint mode, bool nothread,
               ushort port, const QHostAddress& address = QHostAddress::LocalHost);
    // The port listened on after a successful start.
    quint16 serverPort() const { return worker->listeningPort; }

    // Symbol overrides go in before start.
    QSharedPointer<ElfUtils> elf;

signals:
    void doStartServer(bool* result, QSharedPointer<BaseConnection>& ch, QSharedPointer<ElfUtils>& elf, uint mode,
                       bool nothread, ushort port, const QHostAddress& address);
    // The last debugger connection has closed.
    void finished();

private:
    Logger logger;
    GdbServerWorker* worker = nullptr;
    QThread thread;
};
