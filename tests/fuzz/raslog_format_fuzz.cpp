/*
 * raslog_format_fuzz.cpp - arbitrary 528-byte records through the message
 * line and the filter check. The record is a heap copy of exactly 528 bytes
 * and the text buffer is sized from the input, so any read or write outside
 * either fails under the address sanitizer; the text must end in a NUL
 * within the buffer, hold no line break, and be byte for byte the line of
 * the reference written from the documented layout, which shares no code
 * with the formatter (tests/message_line_reference.h).
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "raslog.h"

#include "../message_line_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < sizeof(raslog_msg_t))
        return 0;
    std::unique_ptr<raslog_msg_t> msg(new raslog_msg_t);
    memcpy(msg.get(), data, sizeof(raslog_msg_t));

    /* bytes past the record choose the buffer length (1..512) and an entry */
    size_t extra = size - sizeof(raslog_msg_t);
    const uint8_t *tail = data + sizeof(raslog_msg_t);
    int len = 512;
    if (extra >= 2)
        len = 1 + ((tail[0] << 8 | tail[1]) % 512);
    std::unique_ptr<char[]> buf(new char[(size_t)len]);
    int n = raslogm_msg2str_full_int(msg.get(), buf.get(), len, 0, 0);
    if (n < 0 || n >= len || buf[(size_t)n] != '\0' || strlen(buf.get()) != (size_t)n ||
        memchr(buf.get(), '\n', (size_t)n) != nullptr)
        abort();
    std::string want = line_reference::line(*msg, len);
    if (want != std::string(buf.get(), (size_t)n)) {
        fprintf(stderr,
                "the line in a buffer of %d differs from the reference:\n got [%s]\nwant [%s]\n",
                len, buf.get(), want.c_str());
        abort();
    }

    raslog_filter_t entry{4, 0, -1};
    if (extra >= 2 + sizeof entry)
        memcpy(&entry, tail + 2, sizeof entry);
    (void)raslogm_filter_check(msg.get(), &entry);
    return 0;
}
