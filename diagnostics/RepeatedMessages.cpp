/*
 * Keeps, per message kind, a period start, a held-back count and the latest text: error logs a new
 * kind and starts its period, then only counts; flush, or the first error after the period, logs
 * the count line through summarise, and a kind whose period passed with nothing held back is
 * forgotten.
 */
#include "RepeatedMessages.h"

RepeatedMessages::RepeatedMessages(const Logger& logger, const QByteArray& peer, qint64 periodMs)
    : logger(logger), peer(peer), period(periodMs)
{
}

void RepeatedMessages::error(const char* kind, const QByteArray& text, qint64 nowMs)
{
    auto it = kinds.find(kind);
    // After a busy period the count goes out and this message is counted in the new period, not
    // logged.
    if (it != kinds.end() && nowMs - it->second.since >= period) {
        if (it->second.count == 0) {
            // Quiet for a whole period: this one is news again.
            kinds.erase(it);
            it = kinds.end();
        } else {
            summarise(it->second, nowMs);
        }
    }
    if (it == kinds.end()) {
        logger.error("%s", text.constData());
        kinds[kind].since = nowMs;
        return;
    }
    ++it->second.count;
    it->second.last = text;
}

bool RepeatedMessages::flush(qint64 nowMs, bool all)
{
    for (auto it = kinds.begin(); it != kinds.end();) {
        Kind& k = it->second;
        if (all || nowMs - k.since >= period) {
            const bool quiet = k.count == 0;
            summarise(k, nowMs);
            if (all || quiet) {
                it = kinds.erase(it);
                continue;
            }
        }
        ++it;
    }
    return !kinds.empty();
}

void RepeatedMessages::summarise(Kind& kind, qint64 nowMs)
{
    if (kind.count > 0)
        logger.error("repeated %d times from %s in %.1f s: %s", kind.count, peer.constData(),
                     double(nowMs - kind.since) / 1000.0, kind.last.constData());
    kind.since = nowMs;
    kind.count = 0;
    kind.last.clear();
}
