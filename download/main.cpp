// download: drives the ASR vendor download libraries for an outside script.
// One request per line on standard input, one framed reply per line on
// standard error.

#include "Bridge.h"
#include "Reply.h"
#include "RequestParser.h"

#include <csignal>
#include <cstdio>
#include <vector>

namespace {

enum class LineRead { Line, TooLong, End };

// Reads one line without its newline; a CR right before the LF is dropped
// too. A line that does not fit the buffer is read to its end and reported
// as too long, so the next read starts at the next line.
LineRead readLine(std::FILE* in, char* buffer, uint32_t capacity, uint32_t& length)
{
    length = 0;
    bool overflow = false;
    bool pendingCr = false;
    bool any = false;
    auto store = [&](char c) {
        if (length + 1 < capacity)
            buffer[length++] = c;
        else
            overflow = true;
    };
    for (;;) {
        int c = std::getc(in);
        if (c == EOF) {
            if (!any)
                return LineRead::End;
            if (pendingCr)
                store('\r');
            break;
        }
        any = true;
        if (c == '\n')
            break;
        if (pendingCr) {
            store('\r');
            pendingCr = false;
        }
        if (c == '\r') {
            pendingCr = true;
            continue;
        }
        store(static_cast<char>(c));
    }
    buffer[length] = '\0';
    return overflow ? LineRead::TooLong : LineRead::Line;
}

} // namespace

int main()
{
    // A reader that closed standard error must not end the bridge: its
    // writes just fail.
    std::signal(SIGPIPE, SIG_IGN);

    std::vector<char> line(kLineBufferSize);
    RequestField fields[kMaxRequestFields] = {};
    BridgeState& bridge = bridgeState();

    for (;;) {
        uint32_t length = 0;
        const LineRead read = readLine(stdin, line.data(), kLineBufferSize, length);
        if (read == LineRead::End)
            break;
        if (read == LineRead::TooLong) {
            replyError(ResultMalformed);
            continue;
        }

        uint8_t count = 0;
        if (tokenizeRequest(line.data(), 0, length, fields, count) != 0) {
            replyError(ResultMalformed);
            continue;
        }
        const Request request(fields, count);
        uint32_t number = 0;
        if (parseNumber(request.field(0), number, 8) != 0) {
            replyError(ResultMalformed);
            continue;
        }

        switch (number) {
        case 0:
            // The vendor libraries are neither stopped nor unloaded.
            return 0;
        case 1:
            writeReply("result", {int32_t(ResultDone), bridge.state});
            break;
        case 2:
            loadVendorLibraries(bridge);
            break;
        case 3:
            readBlf(bridge, request);
            break;
        case 4:
            prepareUpload(bridge, request);
            break;
        case 5:
            initializeBl(bridge);
            break;
        case 6:
            abootOperation(bridge, request);
            break;
        case 7:
            bridge.state = StateIdle;
            replyResult(ResultDone);
            break;
        case 8:
            unloadVendorLibraries(bridge);
            break;
        }
    }
    return 0;
}
