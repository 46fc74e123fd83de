/*
 * Command entry points: key pair generation and a public key's SHA-256 hash.
 */
#pragma once

#include <QStringList>

int cmdSkeygen(const QStringList& args);
int cmdSpubkeyhash(const QStringList& args);
