#pragma once

#include <QStringList>

// NV items between a live target and a local file; only the diag links
// carry them.
int cmdReadnv(const QStringList& args);
int cmdWritenv(const QStringList& args);
