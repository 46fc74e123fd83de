#pragma once

#include "Format.h"

#include <QString>

class Logger;

// Checks of what the image commands take from their command line.

// True when both names reach the same file once written: the part of each
// that exists resolved by the kernel (see resolvedPath).
bool sameTarget(const QString& a, const QString& b);
