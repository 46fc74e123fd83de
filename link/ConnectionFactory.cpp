#include "ConnectionFactory.h"

#include "ChannelConnection.h"
#include "DiagConnection.h"
#include "LinkOpeners.h"
#include "SerialChannel.h"
#include "SimulateChannel.h"

#include <QCommandLineOption>
#include <QStringList>

const char* const kDeviceEnvironment = "KORVEX_DEVICE";

namespace {

// One live link kind: its option and KORVEX_DEVICE type word, and its opener.
// The list is in selection order; a new link kind adds one line here and one
// opener function.
using LinkOpener = DeviceChannel* (*)(const Logger& logger, const QString& value);

DeviceChannel* openUartLink(const Logger& logger, const QString& value)
{
    return openSerialChannel(logger, DeviceChannel::Uart, value);
}

DeviceChannel* openDebugUartLink(const Logger& logger, const QString& value)
{
    return openSerialChannel(logger, DeviceChannel::DebugUart, value);
}

DeviceChannel* openDebugHostLink(const Logger& logger, const QString& value)
{
    return openSerialChannel(logger, DeviceChannel::DebugHost, value);
}

struct LinkKind
{
    const char* word;
    LinkOpener open;   // null while the link kind is not built
};

const LinkKind kLinkKinds[] = {
    {"uart", openUartLink},
    {"debuguart", openDebugUartLink},
    {"debughost", openDebugHostLink},
    {"diagport", openDiagChannel},
    {"channelserver", openChannelServerChannel},
    {"brelink", openBrelinkChannel},
};

const char* const kOfflineWord = "cmm";
const char* const kMipsWord = "mips";

DeviceChannel* openLink(const Logger& logger, const LinkKind& kind, const QString& value)
{
    return kind.open ? kind.open(logger, value) : nullptr;
}

BaseConnection* create(const Logger& logger, const QCommandLineParser& parser, bool onlineOnly)
{
    DeviceChannel* opened = openChannelFromOptions(logger, parser, onlineOnly);
    if (!opened)
        opened = openChannelFromEnvironment(logger, onlineOnly);
    if (!opened) {
        logger.error("unknown channel type");
        return nullptr;
    }
    QSharedPointer<DeviceChannel> channel(opened);
    BaseConnection* connection = makeConnection(logger, channel);
    channel.reset();
    if (!connection)
        return nullptr;
    const bool offline = connection->type() == DeviceChannel::Simulate;
    if ((onlineOnly || !offline) && connection->handshake() != 0) {
        delete connection;
        return nullptr;
    }
    return connection;
}

}  // namespace

void addChannelOptions(QCommandLineParser& parser)
{
    parser.addOption(QCommandLineOption("uart", "uart port and baud", "port,baud", QString()));
    parser.addOption(QCommandLineOption("debughost", "debughost port and baud", "port,baud", QString()));
    parser.addOption(QCommandLineOption("debuguart", "debuguart port and baud", "port,baud", QString()));
    parser.addOption(QCommandLineOption("brelink", "brelink socket server, host:port", "host:port", QString()));
    parser.addOption(QCommandLineOption("diagport", "diag uart port and baud", "port,baud", QString()));
    parser.addOption(
        QCommandLineOption("channelserver", "channelserver socket server, host:port", "host:port", QString()));
}

void addOfflineChannelOptions(QCommandLineParser& parser)
{
    addChannelOptions(parser);
    parser.addOption(QCommandLineOption(kOfflineWord, "cmm file for offline mode", "cmm", QString()));
    parser.addOption(QCommandLineOption(kMipsWord, "mips offline mode"));
}

BaseConnection* createConnection(const Logger& logger, const QCommandLineParser& parser)
{
    return create(logger, parser, false);
}

BaseConnection* createOnlineConnection(const Logger& logger, const QCommandLineParser& parser)
{
    return create(logger, parser, true);
}

DeviceChannel* openChannelFromOptions(const Logger& logger, const QCommandLineParser& parser, bool onlineOnly)
{
    for (const LinkKind& kind : kLinkKinds) {
        // The first link option given decides, whether it opens or not.
        if (parser.isSet(kind.word))
            return openLink(logger, kind, parser.value(kind.word));
    }
    if (onlineOnly || !parser.isSet(kOfflineWord))
        return nullptr;
    return openSimulateChannel(logger, parser.value(kOfflineWord), parser.isSet(kMipsWord));
}

DeviceChannel* openChannelFromEnvironment(const Logger& logger, bool onlineOnly)
{
    const QString device = QString::fromLocal8Bit(qgetenv(kDeviceEnvironment));
    QStringList parts = device.split(':');
    const QString word = parts.takeFirst();
    const QString value = parts.join(':');
    for (const LinkKind& kind : kLinkKinds) {
        if (word == QLatin1String(kind.word))
            return openLink(logger, kind, value);
    }
    // The environment cannot ask for the MIPS mask.
    if (!onlineOnly && word == QLatin1String(kOfflineWord))
        return openSimulateChannel(logger, value, false);
    return nullptr;
}

BaseConnection* makeConnection(const Logger& logger, const QSharedPointer<DeviceChannel>& channel)
{
    switch (channel->type()) {
    case DeviceChannel::DebugHost:
    case DeviceChannel::DebugUart:
    case DeviceChannel::Uart:
    case DeviceChannel::Brelink:
    case DeviceChannel::Simulate:
        return new ChannelConnection(logger, channel);
    case DeviceChannel::Diag:
    case DeviceChannel::ChannelServer:
        return new DiagConnection(logger, channel);
    default:
        return nullptr;
    }
}

bool parsePortAndBaud(const QString& value, QString* port, int* baud)
{
    const QStringList parts = value.split(',');
    if (parts.size() != 2)
        return false;
    bool ok = false;
    const int rate = parts.at(1).toInt(&ok, 10);
    // A rate of 0 or no number at all is a malformed value, not a port to open.
    if (!ok || rate <= 0)
        return false;
    *port = parts.at(0);
    *baud = rate;
    return true;
}

DeviceChannel* openSerialChannel(const Logger& logger, DeviceChannel::DeviceType kind, const QString& value)
{
    QString name;
    int baud = 0;
    if (!parsePortAndBaud(value, &name, &baud))
        return nullptr;
    auto* channel = new SerialChannel(logger);
    const QSerialPort::FlowControl flow =
        kind == DeviceChannel::Uart ? QSerialPort::NoFlowControl : QSerialPort::SoftwareControl;
    if (!channel->open(kind, name, baud, flow)) {
        logger.error("failed to open port: %s", name.toUtf8().constData());
        delete static_cast<DeviceChannel*>(channel);
        return nullptr;
    }
    emit channel->callSetLogEnabled(false);
    return channel;
}

DeviceChannel* openSimulateChannel(const Logger& logger, const QString& path, bool mips)
{
    auto* channel = new SimulateChannel(logger, mips);
    if (!channel->memoryImage().loadCmm(path)) {
        delete static_cast<DeviceChannel*>(channel);
        return nullptr;
    }
    return channel;
}
