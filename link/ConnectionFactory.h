#pragma once

#include "BaseConnection.h"
#include "DeviceChannel.h"
#include "Logger.h"

#include <QCommandLineParser>
#include <QSharedPointer>
#include <QString>

// Link selection: the link options of a remote command, or else the
// environment variable KORVEX_DEVICE ("<type word>:<the option's value>"),
// become an opened DeviceChannel wrapped in the BaseConnection of its kind.

// uart, debughost, debuguart, brelink, diagport, channelserver.
void addChannelOptions(QCommandLineParser& parser);
// The same and cmm (offline image from a TRACE32 script) with mips.
void addOfflineChannelOptions(QCommandLineParser& parser);

// A connection whose handshake passed (the offline image has none), owned
// by the caller, or null after logging why.
BaseConnection* createConnection(const Logger& logger, const QCommandLineParser& parser);
BaseConnection* createOnlineConnection(const Logger& logger, const QCommandLineParser& parser);

DeviceChannel* openChannelFromOptions(const Logger& logger, const QCommandLineParser& parser, bool onlineOnly);
DeviceChannel* openChannelFromEnvironment(const Logger& logger, bool onlineOnly);

// The connection class of the channel's kind around it, or null for a kind
// that has none.
BaseConnection* makeConnection(const Logger& logger, const QSharedPointer<DeviceChannel>& channel);

// Openers: a new, opened channel or null (a channel that failed to open is
// destroyed first). A script that does not load ends with "failed to load
// cmm script <path>" after its reason, in place of "unknown channel type".
DeviceChannel* openSerialChannel(const Logger& logger, DeviceChannel::DeviceType kind, const QString& value);
DeviceChannel* openSimulateChannel(const Logger& logger, const QString& path, bool mips);

// "port,baud" with a baud rate above 0; false for anything else.
bool parsePortAndBaud(const QString& value, QString* port, int* baud);

// The reason a port did not open, from the port's error text (lower case),
// with a word on the group that may open it when this user is not in it.
QString portOpenFailure(const QString& port, const QString& error);
// "failed to open <port> for read and write: <reason>", then the openers'
// own "failed to open port: <port>".
void logPortOpenFailure(const Logger& logger, const QString& port, const QString& error);

// Name of the environment variable.
extern const char* const kDeviceEnvironment;
