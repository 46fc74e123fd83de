/*
 * Declares the profile and bin2prf commands, each taking its argument list.
 */
#pragma once

#include <QStringList>

int cmdProfile(const QStringList& args);
int cmdBin2prf(const QStringList& args);
