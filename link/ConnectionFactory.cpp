#include "ConnectionFactory.h"

#include "ChannelConnection.h"
#include "DiagConnection.h"
#include "Format.h"
#include "LinkOpeners.h"
#include "SerialChannel.h"
#include "SimulateChannel.h"

#include <QCommandLineOption>
#include <QFile>
#include <QStringList>
#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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
    LinkOpener open;    // null while the link kind is not built
    bool portAndBaud;   // the value is "port,baud", else "host:port"
};

const LinkKind kLinkKinds[] = {
    {"uart", openUartLink, true},
    {"debuguart", openDebugUartLink, true},
    {"debughost", openDebugHostLink, true},
    {"diagport", openDiagChannel, true},
    {"channelserver", openChannelServerChannel, false},
    {"brelink", openBrelinkChannel, false},
};

const char* const kOfflineWord = "cmm";
const char* const kMipsWord = "mips";

// The openers of "port,baud" links refuse a malformed value without a word;
// this says what is wrong with it, naming where it came from (`source` and
// the text as the user wrote it there).
bool checkPortAndBaud(const Logger& logger, const char* source, const QString& shown, const QString& value)
{
    QString port;
    int baud = 0;
    if (parsePortAndBaud(value, &port, &baud) && !port.isEmpty())
        return true;
    const QStringList parts = value.split(',');
    const char* why = "port,baud expected";
    if (parts.size() == 1)
        why = "port,baud expected: the baud rate is missing";
    else if (parts.size() == 2 && parts.at(0).isEmpty())
        why = "port,baud expected: the port name is missing";
    else if (parts.size() == 2)
        why = "port,baud expected: the baud rate is no decimal number above 0";
    logger.error("invalid %s %s, %s", source, shown.toUtf8().constData(), why);
    return false;
}

// The TCP openers take a missing port for 65535; a value without a host or
// a port is refused here with what it lacks.
bool checkHostAndPort(const Logger& logger, const char* source, const QString& shown, const QString& value)
{
    const QUrl url(QStringLiteral("tcp://%1").arg(value), QUrl::StrictMode);
    const char* why = nullptr;
    if (!url.isValid() || url.host().isEmpty() || !url.path().isEmpty())
        why = "host:port expected";
    else if (url.port(-1) < 0)
        why = "host:port expected: the port is missing";
    else if (url.port() == 0)
        why = "host:port expected: the port is no number from 1 to 65535";
    if (!why)
        return true;
    logger.error("invalid %s %s, %s", source, shown.toUtf8().constData(), why);
    return false;
}

bool checkValue(const Logger& logger, const LinkKind& kind, const char* source, const QString& shown,
                const QString& value)
{
    return kind.portAndBaud ? checkPortAndBaud(logger, source, shown, value)
                            : checkHostAndPort(logger, source, shown, value);
}

DeviceChannel* openLink(const Logger& logger, const LinkKind& kind, const QString& value)
{
    return kind.open ? kind.open(logger, value) : nullptr;
}

// The words a user may give, for the message that none was.
QString linkChoices(bool onlineOnly)
{
    QStringList options;
    for (const LinkKind& kind : kLinkKinds)
        options << QStringLiteral("--%1").arg(QLatin1String(kind.word));
    if (!onlineOnly)
        options << QStringLiteral("--%1").arg(QLatin1String(kOfflineWord));
    return options.join(", ");
}

QString environmentWords(bool onlineOnly)
{
    QStringList words;
    for (const LinkKind& kind : kLinkKinds)
        words << QLatin1String(kind.word);
    if (!onlineOnly)
        words << QLatin1String(kOfflineWord);
    return words.join(", ");
}

bool anyLiveLinkOption(const QCommandLineParser& parser)
{
    for (const LinkKind& kind : kLinkKinds) {
        if (parser.isSet(kind.word))
            return true;
    }
    return false;
}

bool anyLinkOption(const QCommandLineParser& parser, bool onlineOnly)
{
    return anyLiveLinkOption(parser) || (!onlineOnly && parser.isSet(kOfflineWord));
}

// Whether the last link tried was an offline script: KORVEX_DEVICE's, when
// it is set, else the options' one.
bool lastTriedScript(const QCommandLineParser& parser, bool onlineOnly)
{
    if (onlineOnly)
        return false;
    const QString device = QString::fromLocal8Bit(qgetenv(kDeviceEnvironment));
    if (!device.isEmpty())
        return device.section(':', 0, 0) == QLatin1String(kOfflineWord);
    return !anyLiveLinkOption(parser) && parser.isSet(kOfflineWord);
}

// The port or server of the link that opened, for the line that says why
// its handshake failed: from the options when they gave it, else from
// KORVEX_DEVICE.
QString openedLinkName(const QCommandLineParser& parser, bool fromOptions)
{
    const LinkKind* chosen = nullptr;
    QString value;
    if (fromOptions) {
        for (const LinkKind& kind : kLinkKinds) {
            if (parser.isSet(kind.word)) {
                chosen = &kind;
                value = parser.value(kind.word);
                break;
            }
        }
    } else {
        QStringList parts = QString::fromLocal8Bit(qgetenv(kDeviceEnvironment)).split(':');
        const QString word = parts.takeFirst();
        value = parts.join(':');
        for (const LinkKind& kind : kLinkKinds) {
            if (word == QLatin1String(kind.word))
                chosen = &kind;
        }
    }
    return chosen && chosen->portAndBaud ? value.section(',', 0, 0) : value;
}

BaseConnection* create(const Logger& logger, const QCommandLineParser& parser, bool onlineOnly)
{
    DeviceChannel* opened = openChannelFromOptions(logger, parser, onlineOnly);
    const bool fromOptions = opened != nullptr;
    if (!opened)
        opened = openChannelFromEnvironment(logger, onlineOnly);
    if (!opened) {
        // Each failed opener has said why; a command line without any link
        // says what it lacks.
        if (!anyLinkOption(parser, onlineOnly) && qEnvironmentVariableIsEmpty(kDeviceEnvironment))
            logger.error("no link given: one of %s, or %s=type:value", qUtf8Printable(linkChoices(onlineOnly)),
                         kDeviceEnvironment);
        // A script that was found but not loaded has said so: its type was
        // known.
        if (!lastTriedScript(parser, onlineOnly))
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
        // The command's own line says only that there is no channel.
        logger.error("%s: %s", qUtf8Printable(openedLinkName(parser, fromOptions)),
                     qUtf8Printable(connection->lastFailure()));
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
        if (parser.isSet(kind.word)) {
            const QString value = parser.value(kind.word);
            const QByteArray option = QByteArray("--") + kind.word;
            if (!checkValue(logger, kind, option.constData(), value, value))
                return nullptr;
            return openLink(logger, kind, value);
        }
    }
    if (onlineOnly || !parser.isSet(kOfflineWord))
        return nullptr;
    return openSimulateChannel(logger, parser.value(kOfflineWord), parser.isSet(kMipsWord));
}

DeviceChannel* openChannelFromEnvironment(const Logger& logger, bool onlineOnly)
{
    const QString device = QString::fromLocal8Bit(qgetenv(kDeviceEnvironment));
    if (device.isEmpty())
        return nullptr;
    QStringList parts = device.split(':');
    const QString word = parts.takeFirst();
    const QString value = parts.join(':');
    for (const LinkKind& kind : kLinkKinds) {
        if (word == QLatin1String(kind.word)) {
            if (!checkValue(logger, kind, kDeviceEnvironment, device, value))
                return nullptr;
            return openLink(logger, kind, value);
        }
    }
    // The environment cannot ask for the MIPS mask.
    if (!onlineOnly && word == QLatin1String(kOfflineWord))
        return openSimulateChannel(logger, value, false);
    if (word == QLatin1String(kOfflineWord))
        logger.error("invalid %s %s, this command takes no offline image", kDeviceEnvironment, qUtf8Printable(device));
    else
        logger.error("invalid %s %s, type:value expected with a type of %s", kDeviceEnvironment,
                     qUtf8Printable(device), qUtf8Printable(environmentWords(onlineOnly)));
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
    // Read with base 10: a rate of 0, or no number at all, is a malformed
    // value, not a port to open.
    quint64 rate = 0;
    if (readWholeNumber(parts.at(1), Notation::Decimal, 1, 0x7FFFFFFF, &rate) != NumberRead::Good)
        return false;
    *port = parts.at(0);
    *baud = int(rate);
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
        logPortOpenFailure(logger, name, channel->openError());
        delete static_cast<DeviceChannel*>(channel);
        return nullptr;
    }
    emit channel->callSetLogEnabled(false);
    return channel;
}

void logPortOpenFailure(const Logger& logger, const QString& port, const QString& error)
{
    logger.error("failed to open %s for read and write: %s", qUtf8Printable(port),
                 qUtf8Printable(portOpenFailure(port, error)));
    logger.error("failed to open port: %s", qUtf8Printable(port));
}

QString portOpenFailure(const QString& port, const QString& error)
{
    QString text = error.isEmpty() ? QStringLiteral("the port does not open") : error;
    // The system's text, lower case as every cause is ("No such file or
    // directory"); a word in capitals ("I/O error") stays.
    if (text.size() > 1 && text.at(0).isUpper() && text.at(1).isLower())
        text[0] = text.at(0).toLower();
    // Serial devices usually belong to a group (dialout) whose members may
    // open them: say so when that is what stands in the way.
    const QByteArray path = QFile::encodeName(port.startsWith('/') ? port : "/dev/" + port);
    struct stat st;
    if (::stat(path.constData(), &st) != 0 || faccessat(AT_FDCWD, path.constData(), R_OK | W_OK, AT_EACCESS) == 0 ||
        errno != EACCES)
        return text;
    if ((st.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP))
        return text;
    const int count = getgroups(0, nullptr);
    std::vector<gid_t> mine(size_t(qMax(count, 0)));
    if (count > 0 && getgroups(count, mine.data()) != count)
        return text;
    if (st.st_gid == getegid() || std::find(mine.begin(), mine.end(), st.st_gid) != mine.end())
        return text;
    const struct group* owner = getgrgid(st.st_gid);
    const QString name = owner ? QString::fromLocal8Bit(owner->gr_name) : QString::number(st.st_gid);
    return text + QStringLiteral(" (members of group %1 may open it; this user is not one)").arg(name);
}

DeviceChannel* openSimulateChannel(const Logger& logger, const QString& path, bool mips)
{
    auto* channel = new SimulateChannel(logger, mips);
    if (!channel->memoryImage().loadCmm(path)) {
        logger.error("failed to load cmm script %s", path.toUtf8().constData());
        delete static_cast<DeviceChannel*>(channel);
        return nullptr;
    }
    return channel;
}
