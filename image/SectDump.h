#pragma once

#include "Logger.h"

#include <QString>

// Writes every loaded section of an ELF file to "<dir>/bin<name>". A
// section whose name could leave the folder is refused before anything is
// written.
bool dumpElfSections(const Logger& logger, const QString& elfPath, const QString& outDir);
