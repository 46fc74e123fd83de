/*
 * Entry points of the pac commands; each parses its own argument list and returns an int status.
 */
#pragma once

#include <QStringList>

// The pac package commands.
int cmdPacinfo(const QStringList& args);
int cmdPacdump(const QStringList& args);
int cmdPacmerge(const QStringList& args);
int cmdPacsubst(const QStringList& args);
int cmdPacstrip(const QStringList& args);
