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

// The --listen value: a port ("26331": decimal, low 16 bits, no number gives
// 0) on every address, or "host:port" ("[v6]:port") on that address only.
// False for a host that is no address.
bool parseGdbListen(const QString& text, QHostAddress* address, quint16* port);

int cmdGdbserver(const QStringList& args);
