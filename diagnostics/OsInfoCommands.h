#pragma once

#include <QStringList>

// Reports of the lists the target OS keeps.
int cmdPmdump(const QStringList& args);
int cmdHeapinfo(const QStringList& args);
int cmdIrqinfo(const QStringList& args);
