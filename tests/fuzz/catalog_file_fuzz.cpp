/*
 * catalog_file_fuzz.cpp - libFuzzer target: arbitrary bytes as a catalog
 * file, parsed as a load and dodarir-catalog parse one. Every finding names
 * a line and column inside the text, and a file taken without error gives
 * definitions that fit their record: a text id of at most 9 characters, a
 * template of at most 123 bytes that names only declared arguments, at most
 * 16 arguments, ids unique in the file.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "catalog_file.h"

namespace cf = catalog_file;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text((const char *)data, size);
    cf::result r = cf::parse(text);
    int lines = 1;
    for (char c : text)
        lines += c == '\n';
    for (const cf::diagnostic &d : r.diags) {
        if (d.line < 1 || d.line > lines || d.column < 1 || d.text.empty())
            abort();
        (void)cf::format("f", d);
    }
    if (!r.ok())
        return 0;
    std::set<uint32_t> ids;
    for (const cf::message &m : r.mod.messages) {
        rlmc_def_t d = cf::definition(r.mod, m);
        if (m.text_id.size() > 9 || m.tmpl.size() > 123 || m.args.size() > 16)
            abort();
        if (strlen(d.text_id) != m.text_id.size() || strlen(d.tmpl) != m.tmpl.size())
            abort();
        if (!ids.insert(d.msg_id).second || d.severity < 1 || d.severity > 4 || d.msg_class > 31)
            abort();
        for (const cf::piece &p : m.pieces)
            if (p.arg >= (int)m.args.size())
                abort();
    }
    return 0;
}
