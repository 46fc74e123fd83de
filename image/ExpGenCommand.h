/*
 * Declares the expgen command's entry point, which takes its argument list.
 */
#pragma once

#include <QStringList>

int cmdExpgen(const QStringList& args);
