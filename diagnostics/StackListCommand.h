#pragma once

#include <QStringList>

// Target memory word by word beside the symbol each word points into.
int cmdStacklist(const QStringList& args);
