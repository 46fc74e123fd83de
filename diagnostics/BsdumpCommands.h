/*
 * Entry points of the bsdump, cmmgen and bscinfo commands.
 */
#pragma once

#include <QStringList>

int cmdBscinfo(const QStringList& args);
int cmdBsdump(const QStringList& args);
int cmdCmmgen(const QStringList& args);
