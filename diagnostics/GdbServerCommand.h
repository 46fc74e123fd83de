#pragma once

#include "Format.h"

#include <QHostAddress>
#include <QString>
#include <QStringList>

// Target modes of the GDB server, 1 to 16.
extern const EnumNameTable gdbServerModeTable;

// Mode of the first name that equals `name` exactly, or -1.
int gdbServerModeFromName(const QString& name);
QStringList gdbServerModeNames();

// The --listen value: "PORT" on the loopback address only, or "HOST:PORT"
// ("[v6]:PORT") on that address, e.g. 0.0.0.0:26331 for every interface.
// The port is a decimal number from 1 to 65535.
enum class GdbListenError { None, Host, Port };
GdbListenError parseGdbListen(const QString& text, QHostAddress* address, quint16* port);

int cmdGdbserver(const QStringList& args);
