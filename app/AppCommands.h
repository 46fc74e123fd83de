/*
 * Declares the lcrc handler, which prints a local file's CRC-32.
 */
#pragma once

#include <QStringList>

int cmdLcrc(const QStringList& args);
