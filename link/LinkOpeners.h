#pragma once

#include "DeviceChannel.h"
#include "Logger.h"

#include <QString>

// Openers of the diag port ("port,baud"), the channel server and the
// Brelink server ("host:port"): a new, opened channel or null (a channel
// that failed to open is destroyed first).
DeviceChannel* openDiagChannel(const Logger& logger, const QString& value);
DeviceChannel* openChannelServerChannel(const Logger& logger, const QString& value);
DeviceChannel* openBrelinkChannel(const Logger& logger, const QString& value);

// Host and port of a "host:port" value; a missing port gives 65535.
void parseHostAndPort(const QString& value, QString* host, quint16* port);
