/*
 * Runs the gdbserver command. It checks every option before opening the target link: the listen
 * address and port, the mode name and the symbol overrides. Any bad option stops the command with
 * -1 before anything is opened. It then starts the server with the overrides already on its ELF
 * reader, and optionally launches a debugger pointed at the bound port. Finally it runs the event
 * loop until the server reports that its last debugger connection closed.
 */
#include "GdbServerCommand.h"

#include "BsdumpProfile.h"
#include "FileIo.h"
#include "Format.h"
#include "GdbServer.h"
#include "RemoteCommand.h"

#include <QCoreApplication>
#include <QProcess>

// The numbers are the modes that GdbServerBackend::loadRegisters switches on.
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

GdbListenError parseGdbListen(const QString& text, QHostAddress* address, quint16* port)
{
    QString portText = text;
    // A server that can write a live target's memory answers this machine
    // only, unless a host says otherwise.
    *address = QHostAddress::LocalHost;
    // The last colon splits host from port, so "[::1]:26331" gives host ::1 and port 26331; text
    // with no colon is a port alone on the loopback address.
    const int colon = text.lastIndexOf(':');
    if (colon >= 0) {
        QString host = text.left(colon);
        // Brackets are stripped so an IPv6 literal parses; a bare "::1" splits at its last colon,
        // leaving ":" as the host, which fails.
        if (host.startsWith('[') && host.endsWith(']'))
            host = host.mid(1, host.size() - 2);
        if (!address->setAddress(host))
            return GdbListenError::Host;
        portText = text.mid(colon + 1);
    }
    // Decimal, leading zeros included ("026401" is 26401).
    quint64 value = 0;
    // The lowest accepted port is 1, so asking for port 0, a port the system picks, is rejected
    // here as a port error.
    if (readWholeNumber(portText, Notation::Decimal, 1, 65535, &value) != NumberRead::Good)
        return GdbListenError::Port;
    *port = quint16(value);
    return GdbListenError::None;
}

namespace {

// Where a debugger on this machine reaches the server.
QString debuggerHost(const QHostAddress& address)
{
    // A wildcard address cannot be dialled, so a local debugger is sent to loopback instead.
    if (address == QHostAddress::Any || address == QHostAddress::AnyIPv4 || address == QHostAddress::AnyIPv6)
        return "127.0.0.1";
    const QString host = address.toString();
    // IPv6 literals are bracketed so the "host:port" the debugger is given still splits correctly,
    // as in "[::1]:26331".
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
    QCommandLineOption listen("listen",
                              "listen TCP socket port, on the loopback address only; HOST:PORT listens on that "
                              "address instead (0.0.0.0:26331 opens the target to the network)",
                              "listen", "26331");
    QCommandLineOption mode("mode", "GDB server mode, required; list to show the modes", "mode", "");
    QCommandLineOption launch("launch", "launch gdb executable", "gdb/insight", "");
    QCommandLineOption symbol("symbol", "additional symbols", "sym=value", "");
    cmd.addOption(nothread);
    cmd.addOption(listen);
    cmd.addOption(mode);
    cmd.addOption(launch);
    cmd.addOption(symbol);
    cmd.addListAnswer(mode, "supported modes:", gdbServerModeNames());
    cmd.addPositional("elf", "elf file name");
    cmd.parse();
    // The crash modes read the blue screen settings during the session.
    noteInputPaths({bsdumpConfigPath()});

    const Logger& log = cmd.logger();
    // The server's logs and the port it reports reach a pipe at once.
    makeStdoutLineBuffered();
    QHostAddress address;
    quint16 port = 0;
    const QByteArray listenText = cmd.value(listen).toUtf8();
    switch (parseGdbListen(cmd.value(listen), &address, &port)) {
    case GdbListenError::None: break;
    case GdbListenError::Host:
        log.error("invalid --listen %s, an IP address before the port expected", listenText.constData());
        return -1;
    case GdbListenError::Port:
        log.error("invalid --listen %s, a port from 1 to 65535 expected", listenText.constData());
        return -1;
    }
    const QString elfFile = cmd.positional(0);
    const int modeNumber = gdbServerModeFromName(cmd.value(mode));
    // An unset --mode is an empty name that matches no entry, so both cases land here and are told
    // apart only for the message.
    if (modeNumber < 0) {
        if (!cmd.isSet(mode))
            log.info("missing option --mode");
        else
            log.info("invalid --mode %s, a name that --mode list shows expected", cmd.value(mode).toUtf8().constData());
        log.info("invalid gdb server mode");
        return -1;
    }

    // Symbols are read before the link is made: a mistyped value would send
    // the debugger to some other address.
    QList<QPair<QByteArray, quint32>> symbols;
    for (const QString& value : cmd.parser().values(symbol)) {
        // Exactly one '=' is accepted: "a=b=c" and "a" are both rejected.
        const QStringList parts = value.split('=');
        quint32 address = 0;
        if (parts.size() != 2) {
            log.error("invalid --symbol %s, sym=value expected", value.toUtf8().constData());
            log.error("invalid symbol option: %s", value.toUtf8().constData());
            return -1;
        }
        if (!readNumberText(log, "symbol value", parts[1], address)) {
            log.error("invalid symbol option: %s", value.toUtf8().constData());
            return -1;
        }
        symbols.append(qMakePair(parts[0].toUtf8(), address));
    }

    QSharedPointer<BaseConnection> connection = cmd.connection();
    if (!connection)
        return -1;

    GdbServer server(log);
    // Overrides are set before start, which loads the ELF file and looks up symbols.
    for (const auto& s : symbols)
        server.elf->symbolOverrides[s.first] = s.second;
    if (!server.start(connection, elfFile, uint(modeNumber), cmd.isSet(nothread), port, address))
        return -1;
    const quint16 served = server.serverPort();

    const QString debugger = cmd.value(launch);
    if (!debugger.isEmpty()) {
        // The debugger is given the port actually bound, as reported after start.
        const QStringList gdbArgs{"-ex", QString("target remote %1:%2").arg(debuggerHost(address)).arg(served),
                                  elfFile};
        // Detached, so the server never waits on the debugger process.
        if (!QProcess::startDetached(debugger, gdbArgs)) {
            log.error("failed to launch gdb");
            return -1;
        }
    }

    // exec returns only once the server reports its last connection closed; the command then
    // returns 0 whatever the session did.
    QObject::connect(&server, &GdbServer::finished, QCoreApplication::instance(), &QCoreApplication::quit);
    QCoreApplication::exec();
    return 0;
}
