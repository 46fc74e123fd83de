#pragma once

#include <QByteArray>
#include <QString>

// Text from a crash file, a settings file or a target on its way into a
// generated script or a log line: control characters and line separators
// become '?', so that one line stays one line and cannot start another
// command.
QString lineText(const QString& text);
// The same for bytes: every byte below 0x20 and 0x7F.
QByteArray lineText(const QByteArray& text);
