/*
 * Declares the entry points of the memdump and memwrite commands, each of which takes its argument
 * list.
 */
#pragma once

#include <QStringList>

int cmdMemdump(const QStringList& args);
int cmdMemwrite(const QStringList& args);
