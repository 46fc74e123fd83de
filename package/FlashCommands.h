#pragma once

#include <QStringList>

// Flash block device and SFFS image commands.
int cmdFbdevgen(const QStringList& args);
int cmdFbdevdump1(const QStringList& args);
int cmdFbdevdump2(const QStringList& args);
int cmdSffsdump(const QStringList& args);
