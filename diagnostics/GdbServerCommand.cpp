#include "GdbServerCommand.h"

#include "GdbServer.h"
#include "RemoteCommand.h"

#include <QCoreApplication>
#include <QProcess>

const EnumNameTable gdbServerModeTable = {
    {1, "6120AP"},        {2, "6120CP"},        {3, "6120APLive"},   {4, "6120CPLive"},
    {5, "7120"},          {6, "7120Live"},      {7, "5140Xcpu"},     {8, "5140Bcpu"},
    {9, "5140XcpuRom"},   {10, "5140XcpuLive"}, {11, "5140BcpuLive"}, {12, "5190Xcpu"},
    {13, "5190Bcpu"},     {14, "5190XcpuRom"},  {15, "5190XcpuLive"}, {16, "5190BcpuLive"},
};

int gdbServerModeFromName(const QString& name)
{
    return enumValue(name, gdbServerModeTable);
}

QStringList gdbServerModeNames()
{
    return enumNames(gdbServerModeTable);
}

bool parseGdbListen(const QString& text, QHostAddress* address, quint16* port)
{
    QString portText = text;
    *address = QHostAddress::Any;
    const int colon = text.lastIndexOf(':');
    if (colon >= 0) {
        QString host = text.left(colon);
        if (host.startsWith('[') && host.endsWith(']'))
            host = host.mid(1, host.size() - 2);
        if (!address->setAddress(host))
            return false;
        portText = text.mid(colon + 1);
    }
    *port = quint16(portText.toUInt(nullptr, 10) & 0xFFFF);
    return true;
}

namespace {

// Where a debugger on this machine reaches the server.
QString debuggerHost(const QHostAddress& address)
{
    if (address == QHostAddress::Any || address == QHostAddress::AnyIPv4 || address == QHostAddress::AnyIPv6)
        return "127.0.0.1";
    const QString host = address.toString();
    return address.protocol() == QAbstractSocket::IPv6Protocol ? "[" + host + "]" : host;
}

}  // namespace

int cmdGdbserver(const QStringList& args)
{
    RemoteCommand cmd(args, "gdbserver", "gdb server", RemoteCommand::OfflineLinks,
                      "\nThis is the gdb server. Optionally, it can launch gdb. To launch gdb\n"
                      "manually:\n"
                      "    gdb -ex \"target remote <host>:<port>\" <elf>");
    QCommandLineOption nothread("nothread", "not parsing threads");
    QCommandLineOption listen("listen", "listen TCP socket port", "listen", "26331");
    QCommandLineOption mode("mode", "GDB server mode", "mode", "");
    QCommandLineOption launch("launch", "launch gdb executable", "gdb/insight", "");
    QCommandLineOption symbol("symbol", "additional symbols", "sym=value", "");
    cmd.addOption(nothread);
    cmd.addOption(listen);
    cmd.addOption(mode);
    cmd.addOption(launch);
    cmd.addOption(symbol);
    cmd.addPositional("elf", "elf file name");
    cmd.process();
    if (cmd.answerLists({{&mode, "supported modes:", gdbServerModeNames()}}))
        return 0;
    cmd.checkCount(2);

    const Logger& log = cmd.logger();
    // The server's logs and the port it reports reach a pipe at once.
    makeStdoutLineBuffered();
    QHostAddress address;
    quint16 port = 0;
    if (!parseGdbListen(cmd.value(listen), &address, &port)) {
        log.error("invalid listen address: %s", cmd.value(listen).toUtf8().constData());
        return -1;
    }
    const QString elfFile = cmd.positional(0);
    const int modeNumber = gdbServerModeFromName(cmd.value(mode));
    if (modeNumber < 0) {
        log.info("invalid gdb server mode");
        return -1;
    }

    QSharedPointer<BaseConnection> connection = cmd.connection();
    if (!connection)
        return -1;

    GdbServer server(log);
    for (const QString& value : cmd.parser().values(symbol)) {
        const QStringList parts = value.split('=');
        if (parts.size() != 2) {
            log.error("invalid symbol option: %s", value.toUtf8().constData());
            return -1;
        }
        server.elf->symbolOverrides[parts[0].toUtf8()] = parseNumber(parts[1]);
    }
    if (!server.start(connection, elfFile, uint(modeNumber), cmd.isSet(nothread), port, address))
        return -1;
    // Port 0 lets the system choose: tell which one it chose.
    const quint16 served = server.serverPort();
    if (port == 0)
        log.info("listening on port %d", int(served));

    const QString debugger = cmd.value(launch);
    if (!debugger.isEmpty()) {
        const QStringList gdbArgs{"-ex", QString("target remote %1:%2").arg(debuggerHost(address)).arg(served),
                                  elfFile};
        if (!QProcess::startDetached(debugger, gdbArgs)) {
            log.error("failed to launch gdb");
            return -1;
        }
    }

    QObject::connect(&server, &GdbServer::finished, QCoreApplication::instance(), &QCoreApplication::quit);
    QCoreApplication::exec();
    return 0;
}
