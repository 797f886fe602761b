/*
 * trigger_expand_fuzz.cpp - libFuzzer target: arbitrary 528-byte records
 * (short inputs are padded with zeros) expanded against a few fixed templates
 * and one taken from the input's tail. The record sits in a heap block of
 * exactly its size, so any read outside it is caught; every command line must
 * be NUL-terminated within 256 bytes, and each result one of the three codes.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "dodarir.h"
#include "triggers.h"

namespace
{

const char *const templates[] = {
    "echo %1 %2 %3", "x%9y%1%2%3%4%5%6%7%8", "%1%1%1%1%1%1%1%1%1%1%1%1", "run %4 %12 %16", "%%",
    "tail %",        "plain text",
};

void expand(const char *tmpl, const raslog_msg_t *msg)
{
    char out[DODARIR_TRIGGER_CMD_LEN + 16];
    memset(out, 0x5a, sizeof(out));
    int k = -1;
    int rc = dodarir_support_expand(tmpl, msg, out, &k);
    if (rc != 0 && rc != DODARIR_EXPAND_BAD_ARG && rc != DODARIR_EXPAND_TOO_LONG)
        abort();
    if (memchr(out, '\0', DODARIR_TRIGGER_CMD_LEN) == nullptr)
        abort(); /* a line over 255 characters */
    for (size_t i = DODARIR_TRIGGER_CMD_LEN; i < sizeof(out); i++)
        if (out[i] != 0x5a)
            abort(); /* written past the line's buffer */
    if (rc == DODARIR_EXPAND_BAD_ARG && (k < 0 || k > 9))
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    auto msg = std::make_unique<raslog_msg_t>();
    memset(msg.get(), 0, sizeof(raslog_msg_t));
    memcpy(msg.get(), data, size < sizeof(raslog_msg_t) ? size : sizeof(raslog_msg_t));
    for (const char *t : templates)
        expand(t, msg.get());
    if (size > sizeof(raslog_msg_t)) {
        char tmpl[DODARIR_TRIGGER_CMD_LEN] = {};
        size_t n = size - sizeof(raslog_msg_t);
        memcpy(tmpl, data + sizeof(raslog_msg_t), n < sizeof(tmpl) - 1 ? n : sizeof(tmpl) - 1);
        expand(tmpl, msg.get());
    }
    return 0;
}
