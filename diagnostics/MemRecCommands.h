/*
 * Declares the memrecdump command's entry point, which takes the command's argument list.
 */
#pragma once

#include <QStringList>

int cmdMemrecdump(const QStringList& args);
