#include "LogCapture.h"
#include "RepeatedMessages.h"

#include <gtest/gtest.h>

namespace {

// One step: a message of a kind at a time, or a flush at a time; then the
// lines the log holds so far.
struct RepeatStep
{
    qint64 at;
    const char* kind;   // null: flush
    const char* text;   // for a flush: "all" flushes every kind
    QStringList log;    // everything logged after this step
};

const char* const kKindA = "a";
const char* const kKindB = "b";

}  // namespace

TEST(RepeatedMessages, FirstOfAKindThenOneCountPerPeriod)
{
    const QList<QList<RepeatStep>> cases = {
        // A message alone, and again after a quiet period: both in full.
        {{0, kKindA, "a1", {"a1"}}, {1500, kKindA, "a2", {"a1", "a2"}}},
        // Repeats within the period are held back and told as one line
        // when the flush finds the period over, with the latest text.
        {{0, kKindA, "a1", {"a1"}},
         {100, kKindA, "a2", {"a1"}},
         {200, kKindA, "a3", {"a1"}},
         {900, nullptr, "", {"a1"}},
         {1000, nullptr, "", {"a1", "repeated 2 times from peer:1 in 1.0 s: a3"}}},
        // A flood: one count per period, then nothing once it stops, and
        // the next message is news again.
        {{0, kKindA, "a", {"a"}},
         {500, kKindA, "a", {"a"}},
         {1000, nullptr, "", {"a", "repeated 1 times from peer:1 in 1.0 s: a"}},
         {1500, kKindA, "a", {"a", "repeated 1 times from peer:1 in 1.0 s: a"}},
         {2000, nullptr, "", {"a", "repeated 1 times from peer:1 in 1.0 s: a", "repeated 1 times from peer:1 in 1.0 s: a"}},
         {3000, nullptr, "", {"a", "repeated 1 times from peer:1 in 1.0 s: a", "repeated 1 times from peer:1 in 1.0 s: a"}},
         {3100, kKindA, "a", {"a", "repeated 1 times from peer:1 in 1.0 s: a", "repeated 1 times from peer:1 in 1.0 s: a",
                          "a"}}},
        // Without a flush, the next message after the period tells the
        // count first and is counted itself.
        {{0, kKindA, "a1", {"a1"}},
         {10, kKindA, "a2", {"a1"}},
         {1200, kKindA, "a3", {"a1", "repeated 1 times from peer:1 in 1.2 s: a2"}},
         {1300, nullptr, "all", {"a1", "repeated 1 times from peer:1 in 1.2 s: a2",
                                 "repeated 1 times from peer:1 in 0.1 s: a3"}}},
        // Kinds are counted apart; a final flush tells what is left.
        {{0, kKindA, "a", {"a"}},
         {1, kKindB, "b", {"a", "b"}},
         {2, kKindB, "b", {"a", "b"}},
         {3, kKindA, "a", {"a", "b"}},
         {4, kKindB, "b", {"a", "b"}},
         {500, nullptr, "all", {"a", "b", "repeated 1 times from peer:1 in 0.5 s: a",
                                "repeated 2 times from peer:1 in 0.5 s: b"}}},
    };
    for (int n = 0; n < cases.size(); ++n) {
        RecordingLogger rec;
        RepeatedMessages messages(rec.logger, "peer:1");
        for (const RepeatStep& s : cases[n]) {
            if (s.kind)
                messages.error(s.kind, s.text, s.at);
            else
                messages.flush(s.at, QByteArray(s.text) == "all");
            EXPECT_EQ(*rec.lines, s.log) << "case " << n << " at " << s.at;
        }
    }
}

TEST(RepeatedMessages, FlushSaysWhileAKindIsCounted)
{
    RecordingLogger rec;
    RepeatedMessages messages(rec.logger, "p");
    EXPECT_FALSE(messages.flush(0));
    messages.error(kKindA, "a", 0);
    EXPECT_TRUE(messages.flush(10));     // its period goes on
    EXPECT_FALSE(messages.flush(1000));  // over, and nothing held back
    messages.error(kKindA, "a", 2000);
    messages.error(kKindA, "a", 2001);
    EXPECT_TRUE(messages.flush(3000));   // told, and still counting
    EXPECT_FALSE(messages.flush(4000));
    EXPECT_EQ(rec.lines->size(), 3);
}
