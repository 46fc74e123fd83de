#pragma once

#include "Logger.h"

#include <QByteArray>
#include <QtGlobal>

#include <map>

// The error messages about one peer (a debugger connection): the first of
// each kind (one message format) is logged as it comes; the ones that follow
// within a period are counted, and the count goes out as one line when the
// period is over. A peer that repeats one fault as fast as it can so grows
// the log by about one line per kind and period, not one per fault.
class RepeatedMessages
{
public:
    RepeatedMessages() = default;
    RepeatedMessages(const Logger& logger, const QByteArray& peer, qint64 periodMs = 1000);

    // `kind` is the message's format: a string literal, compared by address.
    void error(const char* kind, const QByteArray& text, qint64 nowMs);
    // Logs the counts of the kinds whose period has ended by `nowMs` (of
    // every kind with `all`, which also forgets them); true while a kind is
    // still being counted.
    bool flush(qint64 nowMs, bool all = false);

private:
    struct Kind
    {
        qint64 since = 0;   // start of the period
        int count = 0;      // messages held back in it
        QByteArray last;    // the latest of them
    };
    void summarise(Kind& kind, qint64 nowMs);

    Logger logger;
    QByteArray peer;
    qint64 period = 1000;
    std::map<const char*, Kind> kinds;
};
