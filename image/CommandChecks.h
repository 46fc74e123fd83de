#pragma once

#include "Format.h"

#include <QString>

class Logger;

// Checks of what the image commands take from their command line.

// The path a file name will have once written: symlinks, "." and ".." of the
// part that exists are resolved, so two texts for one file compare equal.
QString canonicalTarget(const QString& path);

// True when both names reach the same file once written.
bool sameTarget(const QString& a, const QString& b);
