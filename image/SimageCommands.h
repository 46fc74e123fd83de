#pragma once

#include <QStringList>

int cmdMknullsimage(const QStringList& args);
int cmdSimageinfo(const QStringList& args);
int cmdSclearsign(const QStringList& args);
