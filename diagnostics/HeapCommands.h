/*
 * Declares the entry point of the heapreport command.
 */
#pragma once

#include <QStringList>

int cmdHeapreport(const QStringList& args);
