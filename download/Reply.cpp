#include "Reply.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace {

std::mutex& replyLock()
{
    // Never destroyed: callbacks may run on vendor threads during exit.
    static std::mutex* lock = new std::mutex;
    return *lock;
}

} // namespace

void writeReply(const char* tag, std::initializer_list<ReplyValue> values)
{
    std::string line;
    line.push_back('\xFF');
    line += tag;
    line.push_back('\xFC');
    bool first = true;
    for (const ReplyValue& value : values) {
        if (!first)
            line.push_back('\xFD');
        line += value.text();
        first = false;
    }
    line.push_back('\xFE');
    line.push_back('\n');

    // One write(2) loop straight to the descriptor: nothing is buffered
    // between lines, and no stdio state is needed during exit.
    std::lock_guard<std::mutex> guard(replyLock());
    const char* data = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, data, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;   // the reader has gone; the request loop goes on until end of input
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
}
