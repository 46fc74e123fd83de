#pragma once

#include <QStringList>

int cmdBsdump(const QStringList& args);
int cmdCmmgen(const QStringList& args);
