#pragma once

#include <QString>
#include <QStringList>

class Logger;

// The FOTA pack commands.
int cmdFotainfo(const QStringList& args);
int cmdFotacreate1(const QStringList& args);
int cmdFotacreate2(const QStringList& args);

// Lists the header and bulks of a pack of either format at info level.
bool printFotaPackInfo(const Logger& logger, const QString& path);
