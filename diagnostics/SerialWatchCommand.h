#pragma once

#include <QStringList>

// Watches a serial port until the process is ended.
int cmdComdump(const QStringList& args);
