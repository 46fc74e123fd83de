/*
 * Signing command entry points, each returning 0 on success or -1 otherwise.
 */
#pragma once

#include <QStringList>

int cmdSsign(const QStringList& args);
int cmdSsigndebug(const QStringList& args);
int cmdSsigndevel(const QStringList& args);
int cmdSsignall(const QStringList& args);
