#pragma once

#include <QStringList>

// get_param and set_param of the app image running from flash (fileImage
// false) or loaded from a file (fileImage true).
int imgGetParamCommand(const QStringList& args, bool fileImage);
int imgSetParamCommand(const QStringList& args, bool fileImage);

int cmdFlashimgget(const QStringList& args);
int cmdFlashimgset(const QStringList& args);
int cmdFileimgget(const QStringList& args);
int cmdFileimgset(const QStringList& args);
