#pragma once

#include <QStringList>

// C headers and CMSIS-SVD from a hardware-description XML.
int cmdHwcgen(const QStringList& args);
int cmdHwsvdgen(const QStringList& args);
