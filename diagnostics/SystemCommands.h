#pragma once

#include <QStringList>

// Remote system commands: one request each; the exit code tells the outcome.
int cmdPing(const QStringList& args);
int cmdPanic(const QStringList& args);
int cmdReboot(const QStringList& args);
int cmdRebootdnld(const QStringList& args);
int cmdShutdown(const QStringList& args);
int cmdProfilesmode(const QStringList& args);
