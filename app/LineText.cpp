#include "LineText.h"

QString lineText(const QString& text)
{
    QString out = text;
    for (QChar& c : out) {
        const QChar::Category kind = c.category();
        if (kind == QChar::Other_Control || kind == QChar::Separator_Line || kind == QChar::Separator_Paragraph)
            c = QLatin1Char('?');
    }
    return out;
}

QByteArray lineText(const QByteArray& text)
{
    QByteArray out = text;
    for (char& c : out) {
        if (quint8(c) < 0x20 || quint8(c) == 0x7F)
            c = '?';
    }
    return out;
}
