#pragma once

#include <QByteArray>
#include <QString>

// Text from a crash file, a settings file or a target on its way into a
// generated script or header: control characters and line separators
// become '?', so that one line stays one line and cannot start another
// command.
QString lineText(const QString& text);
// The same for a log line, where the reader should see what the text
// held: every byte below 0x20 and 0x7F is shown as an escape (\t, \n, \r,
// else \xNN), and a C1 control or line separator in UTF-8 as \uNNNN, so
// that a tab in a field reads as one.
QByteArray lineText(const QByteArray& text);
