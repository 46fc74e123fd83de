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

namespace {

// The length of the control character at `p` (1 for C0 and DEL; 2 for a
// C1 control and 3 for U+2028 or U+2029 in UTF-8, which some terminals
// also act on), or 0.
int controlLength(const char* p, const char* end)
{
    const quint8 c = quint8(*p);
    if (c < 0x20 || c == 0x7F)
        return 1;
    if (c == 0xC2 && end - p >= 2 && quint8(p[1]) >= 0x80 && quint8(p[1]) <= 0x9F)
        return 2;
    if (c == 0xE2 && end - p >= 3 && quint8(p[1]) == 0x80 && (quint8(p[2]) == 0xA8 || quint8(p[2]) == 0xA9))
        return 3;
    return 0;
}

}  // namespace

QByteArray lineText(const QByteArray& text)
{
    // Nearly every message holds none: it goes out as it is.
    const char* const begin = text.constData();
    const char* const end = begin + text.size();
    const char* p = begin;
    while (p < end && !controlLength(p, end))
        ++p;
    if (p == end)
        return text;
    static const char kHex[] = "0123456789abcdef";
    QByteArray out(begin, int(p - begin));
    out.reserve(text.size() + 8);
    while (p < end) {
        const int length = controlLength(p, end);
        if (length == 0) {
            out.append(*p++);
            continue;
        }
        const char c = *p;
        if (c == '\t') {
            out.append("\\t");
        } else if (c == '\n') {
            out.append("\\n");
        } else if (c == '\r') {
            out.append("\\r");
        } else if (length == 1) {
            out.append("\\x");
            out.append(kHex[quint8(c) >> 4]);
            out.append(kHex[quint8(c) & 15]);
        } else {
            // The code point, as \u0085 or \u2028.
            const uint code = length == 2 ? quint8(p[1]) : 0x2000u + quint8(p[2]) - 0x80u;
            out.append("\\u");
            out.append(QByteArray::number(code, 16).rightJustified(4, '0'));
        }
        p += length;
    }
    return out;
}
