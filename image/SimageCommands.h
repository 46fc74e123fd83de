/*
 * Declares the simage command entry points, each given its argument list.
 */
#pragma once

#include <QStringList>

int cmdMksimage(const QStringList& args);
int cmdMknullsimage(const QStringList& args);
int cmdSimageinfo(const QStringList& args);
int cmdSclearsign(const QStringList& args);
