/*
 * trigger_expand_fuzz.cpp - libFuzzer target: arbitrary 528-byte records
 * (short inputs are padded with zeros) expanded against a few fixed templates
 * and one taken from the input's tail. The record sits in a heap block of
 * exactly its size, so any read outside it is caught; every command line must
 * be NUL-terminated within 256 bytes, and each result one of the five codes.
 *
 * The same input also makes a template of quotes, backslashes, blanks, ;, $,
 * * and # around %1 references, and a string argument of any bytes. A shell's
 * reading of the expanded line (below, written for this check alone) must
 * match its reading of the template with the argument put in as plain
 * characters: the argument adds no word, operator, expansion or pattern.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dodarir.h"
#include "trigger_expand.h"

namespace
{

const char *const templates[] = {
    "echo %1 %2 %3",
    "x%9y%1%2%3%4%5%6%7%8",
    "%1%1%1%1%1%1%1%1%1%1%1%1",
    "run %4 %12 %16",
    "%%",
    "tail %",
    "plain text",
    "a \"%1\" '%2' `%3` $(x %4) ${y:-%5} $((%6))",
};

bool known_code(int rc)
{
    return rc == 0 || rc == DODARIR_EXPAND_BAD_ARG || rc == DODARIR_EXPAND_TOO_LONG ||
           rc == DODARIR_EXPAND_UNSAFE_ARG || rc == DODARIR_EXPAND_UNCLOSED;
}

int expand(const char *tmpl, const raslog_msg_t *msg, char *line)
{
    char out[DODARIR_TRIGGER_CMD_LEN + 16];
    memset(out, 0x5a, sizeof(out));
    int k = -1;
    int rc = dodarir_support_expand(tmpl, msg, out, &k);
    if (!known_code(rc))
        abort();
    if (memchr(out, '\0', DODARIR_TRIGGER_CMD_LEN) == nullptr)
        abort(); /* a line over 255 characters */
    for (size_t i = DODARIR_TRIGGER_CMD_LEN; i < sizeof(out); i++)
        if (out[i] != 0x5a)
            abort(); /* written past the line's buffer */
    if ((rc == DODARIR_EXPAND_BAD_ARG || rc == DODARIR_EXPAND_UNSAFE_ARG) && (k < 0 || k > 9))
        abort();
    if (line != nullptr)
        memcpy(line, out, DODARIR_TRIGGER_CMD_LEN);
    return rc;
}

/* ---- a shell's reading, for the check ------------------------------------ */

/* What the reading yields: a character taken as it is (0..255), or an event. */
enum : int {
    WORD = 256,       /* a word starts */
    OPERATOR = 512,   /* + the character: ; & | < > ( ) newline */
    EXPANSION = 1024, /* + the character after $, or ` */
    PATTERN = 2048,   /* + * ? [ { */
    COMMENT = 4096,
    TILDE,
    OPEN_QUOTE,
};

bool name_start(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool name_char(char c)
{
    return name_start(c) || (c >= '0' && c <= '9');
}

/* $ at s[i] outside single quotes: an expansion with its name, or a plain $. */
size_t read_dollar(const std::string &s, size_t i, std::vector<int> *out)
{
    char n = i + 1 < s.size() ? s[i + 1] : '\0';
    if (name_start(n)) {
        out->push_back(EXPANSION + n);
        size_t j = i + 2;
        while (j < s.size() && name_char(s[j]))
            out->push_back(EXPANSION + s[j++]);
        return j;
    }
    if (n != '\0' && strchr("0123456789@*#?$!-{(", n) != nullptr) {
        out->push_back(EXPANSION + n);
        return i + 2;
    }
    out->push_back('$');
    return i + 1;
}

/* Reads s as a POSIX shell reads a command line's words and quotes. */
std::vector<int> read_line(const std::string &s)
{
    std::vector<int> out;
    bool in_word = false;
    size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        if (c == ' ' || c == '\t') {
            in_word = false;
            i++;
            continue;
        }
        if (strchr(";&|<>()\n", c) != nullptr) {
            out.push_back(OPERATOR + c);
            in_word = false;
            i++;
            continue;
        }
        bool at_word = !in_word;
        if (!in_word)
            out.push_back(WORD);
        in_word = true;
        if (c == '\\') {
            if (i + 1 >= s.size())
                out.push_back('\\');
            else if (s[i + 1] != '\n')
                out.push_back((unsigned char)s[i + 1]);
            i += 2;
        } else if (c == '\'') {
            size_t end = s.find('\'', i + 1);
            if (end == std::string::npos) {
                out.push_back(OPEN_QUOTE);
                return out;
            }
            for (size_t j = i + 1; j < end; j++)
                out.push_back((unsigned char)s[j]);
            i = end + 1;
        } else if (c == '"') {
            i++;
            for (;;) {
                if (i >= s.size()) {
                    out.push_back(OPEN_QUOTE);
                    return out;
                }
                char d = s[i];
                if (d == '"') {
                    i++;
                    break;
                }
                if (d == '\\' && i + 1 < s.size() && strchr("$`\"\\\n", s[i + 1]) != nullptr) {
                    if (s[i + 1] != '\n')
                        out.push_back((unsigned char)s[i + 1]);
                    i += 2;
                } else if (d == '$') {
                    i = read_dollar(s, i, &out);
                } else if (d == '`') {
                    out.push_back(EXPANSION + '`');
                    i++;
                } else {
                    out.push_back((unsigned char)d);
                    i++;
                }
            }
        } else if (c == '$') {
            i = read_dollar(s, i, &out);
        } else if (c == '`') {
            out.push_back(EXPANSION + '`');
            i++;
        } else if (strchr("*?[{", c) != nullptr) {
            out.push_back(PATTERN + c);
            i++;
        } else if (c == '#' && at_word) {
            out.back() = COMMENT;
            return out;
        } else if (c == '~' && at_word) {
            out.push_back(TILDE);
            i++;
        } else {
            out.push_back((unsigned char)c);
            i++;
        }
    }
    return out;
}

/* The template's pieces; '%' stands for "%1". */
const char alphabet[] = {'a', ' ', '\'', '"', '\\', ';', '$', '*', '#', '%', '%', '%'};

void check_quoting(const uint8_t *data, size_t size)
{
    if (size < 2)
        return;
    size_t n = data[0] % 48;
    if (n > size - 1)
        n = size - 1;
    std::string tmpl, marked; /* marked: each reference as the byte 1 */
    for (size_t i = 0; i < n; i++) {
        char c = alphabet[data[1 + i] % sizeof(alphabet)];
        tmpl += c == '%' ? std::string("%1") : std::string(1, c);
        marked += c == '%' ? '\x01' : c;
    }
    std::string arg;
    for (size_t i = 1 + n; i < size && arg.size() < 150; i++)
        arg += data[i] == 0 ? 'z' : (char)data[i];

    raslog_msg_t msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_def.arg_count = 1;
    msg.msg_def.arg_types = RASLOG_ARG_STR;
    memcpy(msg.arg_data, arg.c_str(), arg.size() + 1);
    char line[DODARIR_TRIGGER_CMD_LEN];
    if (expand(tmpl.c_str(), &msg, line) != 0)
        return;
    std::vector<int> want;
    for (int t : read_line(marked)) {
        if (t != 1) {
            want.push_back(t);
            continue;
        }
        for (char c : arg)
            want.push_back((unsigned char)c);
    }
    if (read_line(line) != want)
        abort(); /* the argument changed the reading of the line */
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    auto msg = std::make_unique<raslog_msg_t>();
    memset(msg.get(), 0, sizeof(raslog_msg_t));
    memcpy(msg.get(), data, size < sizeof(raslog_msg_t) ? size : sizeof(raslog_msg_t));
    for (const char *t : templates)
        expand(t, msg.get(), nullptr);
    if (size > sizeof(raslog_msg_t)) {
        char tmpl[DODARIR_TRIGGER_CMD_LEN] = {};
        size_t n = size - sizeof(raslog_msg_t);
        memcpy(tmpl, data + sizeof(raslog_msg_t), n < sizeof(tmpl) - 1 ? n : sizeof(tmpl) - 1);
        expand(tmpl, msg.get(), nullptr);
    }
    check_quoting(data, size);
    return 0;
}
