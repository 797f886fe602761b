/*
 * dodarir-catalog - the catalog tool: checks a module's catalog file with
 * exact diagnostics (file:line:column) and writes from it the C header of
 * typed log calls, the message reference (a Markdown page, a man page of
 * section 7) and the checked copy that the catalog directory holds; shows
 * what a load of the catalog directory takes and refuses; writes the rules
 * that parse a collector's records back into their fields (docs/fleet.md).
 * Usage and exit statuses: docs/catalog-format.md, dodarir-catalog(1).
 *
 * Every output is made from the parse of the same code that loads catalogs
 * at run time, and nothing is written from a file that has an error. An
 * output file is written beside its place and renamed into it, so a build
 * never sees half of one.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "catalog_file.h"
#include "dodarir_version.h"
#include "raslog_catalog.h"
#include "raslog_client.h"

namespace cf = catalog_file;

namespace
{

constexpr int EXIT_INVALID = 1; /* a file has errors, or a load refused one */
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_IO = 3; /* a file could not be read or written */

const char usage_text[] =
    "usage: dodarir-catalog check FILE...\n"
    "       dodarir-catalog header FILE [-o OUT]\n"
    "       dodarir-catalog markdown FILE [-o OUT]\n"
    "       dodarir-catalog man FILE [-o OUT] [--date YYYY-MM-DD]\n"
    "       dodarir-catalog copy FILE -o OUT\n"
    "       dodarir-catalog loaded\n"
    "       dodarir-catalog rulebase [FILE...] [-o OUT]\n"
    "       dodarir-catalog -h|--help | -V|--version\n"
    "\n"
    "check     checks each catalog file; errors and warnings as FILE:LINE:COLUMN\n"
    "header    the C header (C99 and C++) of typed log calls, one per message\n"
    "markdown  the module's message reference as a Markdown page\n"
    "man       the same as a man page of section 7, named raslog-<module>(7)\n"
    "copy      the file itself, checked: what the catalog directory holds\n"
    "loaded    loads the catalog directory as the daemon does and lists what it\n"
    "          takes and what it refuses\n"
    "rulebase  the rules that parse each message's text back into its arguments,\n"
    "          for a collector's mmnormalize: of the files, or with none of the\n"
    "          catalogs the catalog directory holds\n"
    "Output goes to standard output, or replaces OUT whole. Nothing is written\n"
    "from a file with an error. Exit status: 0, 1 errors found, 2 usage,\n"
    "3 a file cannot be read or written. See docs/catalog-format.md.\n";

int usage(const char *why)
{
    if (why != nullptr)
        fprintf(stderr, "dodarir-catalog: %s\n", why);
    fputs(usage_text, stderr);
    return EXIT_USAGE;
}

bool read_file(const std::string &path, std::string *out)
{
    FILE *f = fopen(path.c_str(), "rbe");
    if (f == nullptr)
        return false;
    std::string s;
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        s.append(buf, n);
        if (s.size() > cf::FILE_MAX)
            break; /* the parser names the size */
    }
    bool ok = !ferror(f);
    int err = errno;
    fclose(f);
    errno = err;
    *out = s;
    return ok;
}

/* Writes text to out ("": standard output) whole: beside it, then renamed. */
bool write_output(const std::string &out, const std::string &text)
{
    if (out.empty()) {
        bool ok = fwrite(text.data(), 1, text.size(), stdout) == text.size();
        ok = fflush(stdout) == 0 && ok;
        if (!ok)
            fprintf(stderr, "dodarir-catalog: standard output: %s\n", strerror(errno));
        return ok;
    }
    std::string tmp = out + ".tmp" + std::to_string(getpid());
    FILE *f = fopen(tmp.c_str(), "wbe");
    if (f == nullptr) {
        fprintf(stderr, "dodarir-catalog: %s: %s\n", tmp.c_str(), strerror(errno));
        return false;
    }
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = fclose(f) == 0 && ok;
    if (ok)
        (void)chmod(tmp.c_str(), 0644);
    if (!ok || rename(tmp.c_str(), out.c_str()) != 0) {
        fprintf(stderr, "dodarir-catalog: %s: %s\n", out.c_str(), strerror(errno));
        (void)unlink(tmp.c_str());
        return false;
    }
    return true;
}

/* Reads and checks path: its diagnostics on standard error. The exit status
 * for it (0 when it may be used). */
int load_checked(const std::string &path, std::string *text, cf::result *r)
{
    if (!read_file(path, text)) {
        fprintf(stderr, "dodarir-catalog: %s: %s\n", path.c_str(), strerror(errno));
        return EXIT_IO;
    }
    *r = cf::parse(*text);
    for (const cf::diagnostic &d : r->diags)
        fprintf(stderr, "%s\n", cf::format(path, d).c_str());
    if ((int)r->diags.size() >= cf::DIAG_MAX)
        fprintf(stderr, "%s: stopped after %d findings\n", path.c_str(), cf::DIAG_MAX);
    return r->ok() ? 0 : EXIT_INVALID;
}

std::string base_name(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

/* A checked message's severity as the message line names it. */
const char *severity(int32_t s)
{
    const char *name = raslog_client::severity_name(s);
    return name != nullptr ? name : "?";
}

std::string hex(uint32_t v)
{
    char b[16];
    snprintf(b, sizeof b, "0x%x", (unsigned)v);
    return b;
}

std::string lower(std::string s)
{
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
    return s;
}

std::vector<std::string> paragraphs(const std::string &text)
{
    std::vector<std::string> out;
    size_t from = 0;
    for (;;) {
        size_t at = text.find("\n\n", from);
        out.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos)
            return out;
        from = at + 2;
    }
}

/* ---- the C header ----------------------------------------------------------- */

/* text as a C string literal: quotes, backslashes and '?' (no trigraph can
 * form) escaped, bytes outside printable ASCII as octal escapes. */
std::string c_string(const std::string &text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\' || c == '?') {
            out += '\\';
            out += (char)c;
        } else if (c < 0x20 || c >= 0x7f) {
            char b[8];
            snprintf(b, sizeof b, "\\%03o", c);
            out += b;
        } else {
            out += (char)c;
        }
    }
    return out + "\"";
}

/* text for a C comment: "*" "/" never closes it. */
std::string c_comment(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        if (text[i] == '*' && i + 1 < text.size() && text[i + 1] == '/')
            out += ' ';
    }
    return out;
}

/* Words of text wrapped into comment lines of at most width columns. */
void wrap_comment(std::ostringstream &o, const std::string &text, size_t width = 76)
{
    std::istringstream in(c_comment(text));
    std::string w, line;
    while (in >> w) {
        if (!line.empty() && line.size() + 1 + w.size() > width) {
            o << " * " << line << "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + w;
    }
    if (!line.empty())
        o << " * " << line << "\n";
}

const char *c_type(int type)
{
    switch (type) {
    case RASLOG_ARG_STR:
        return "const char *";
    case RASLOG_ARG_DOUBLE:
        return "double ";
    default:
        return "int32_t ";
    }
}

const char *check_macro(int type)
{
    switch (type) {
    case RASLOG_ARG_STR:
        return "RASLOG_CHECK_STR";
    case RASLOG_ARG_DOUBLE:
        return "RASLOG_CHECK_DOUBLE";
    default:
        return "RASLOG_CHECK_INT";
    }
}

const char *arg_member(int type)
{
    switch (type) {
    case RASLOG_ARG_STR:
        return "s";
    case RASLOG_ARG_DOUBLE:
        return "d";
    default:
        return "i";
    }
}

const char *severity_macro(int32_t s)
{
    static const char *names[] = {"0", "RASLOG_CRITICAL", "RASLOG_ERROR", "RASLOG_WARNING",
                                  "RASLOG_INFO"};
    return s >= 1 && s <= 4 ? names[s] : "0";
}

std::string c_header(const cf::module &mod, const std::string &source)
{
    std::ostringstream o;
    std::string guard = "RASLOG_CATALOG_" + mod.name + "_H";
    o << "/*\n * The RAS log messages of module " << mod.name << " (" << hex(mod.number)
      << "): generated by dodarir-catalog\n * from " << c_comment(base_name(source))
      << "; do not edit.\n *\n"
      << " * One call per message: raslog_<TEXT_ID>(fields, arguments...) sends it with\n"
      << " * its definition (the record carries it, so the daemon formats it as this\n"
      << " * header defines it) and returns what raslog_send_def returns. fields NULL:\n"
      << " * the message's own scope, no instance, no flags, no SEEPROM object; or\n"
      << " * start from <TEXT_ID>_FIELDS. Each argument must have its declared type: an\n"
      << " * integer type for int and int2, any number for double, a pointer to char\n"
      << " * for string. A call with another number of arguments, or an argument of\n"
      << " * another type, does not compile.\n */\n"
      << "#ifndef " << guard << "\n#define " << guard << "\n\n#include <dodarir/raslog.h>\n\n"
      << "#ifndef RASLOG_CHECK_INT\n"
      << "/* An argument's type checked where it is passed; each evaluates x once. */\n"
      << "#ifdef __cplusplus\n"
      << "#define RASLOG_CHECK_INT(x) ((void)sizeof((x) % 1), static_cast<int32_t>(x))\n"
      << "#define RASLOG_CHECK_DOUBLE(x) ((void)sizeof((x)*1.0), static_cast<double>(x))\n"
      << "#else\n"
      << "#define RASLOG_CHECK_INT(x) ((void)sizeof((x) % 1), (int32_t)(x))\n"
      << "#define RASLOG_CHECK_DOUBLE(x) ((void)sizeof((x)*1.0), (double)(x))\n"
      << "#endif\n"
      << "#define RASLOG_CHECK_STR(x) ((void)sizeof(char[2 * (sizeof(*(x)) == 1) - 1]), (x))\n"
      << "#endif\n\n"
      << "#define RASLOG_MODULE_" << mod.name << " " << hex(mod.number) << "u\n";

    for (const cf::message &m : mod.messages) {
        std::string cn = cf::c_name(m.text_id);
        rlmc_def_t def = cf::definition(mod, m);
        int n = (int)m.args.size();
        o << "\n/* " << m.text_id << " (" << hex(def.msg_id) << "), " << severity(m.severity)
          << ", class " << m.msg_class << ", " << (m.scope == 1 ? "switch" : "chassis")
          << "-scoped:\n *   " << c_comment(m.text) << "\n";
        std::vector<std::string> paras = paragraphs(m.description);
        if (!paras.empty() && !paras[0].empty())
            wrap_comment(o, paras[0]);
        o << " */\n#define " << cn << " " << hex(def.msg_id) << "u\n#define " << cn << "_FIELDS {"
          << m.scope << ", -1, 0u, 0u}\n";
        o << "static inline int raslog_" << cn << "(const raslog_fields_t *call_fields_";
        for (const cf::argument &a : m.args)
            o << ", " << c_type(a.type) << a.name;
        o << ")\n{\n    static const rlmc_def_t call_def_ = {" << hex(def.msg_id) << "u, "
          << def.msg_class << "u, " << severity_macro(def.severity) << ", " << c_string(def.text_id)
          << ", " << c_string(def.tmpl) << ", " << hex(def.arg_types) << "u, " << def.arg_count
          << "};\n"
          << "    static const raslog_fields_t call_default_ = " << cn << "_FIELDS;\n";
        if (n > 0) {
            o << "    raslog_arg_t call_args_[" << n << "];\n";
            static const char *const codes[] = {"RASLOG_ARG_STR", "RASLOG_ARG_INT",
                                                "RASLOG_ARG_INT2", "RASLOG_ARG_DOUBLE"};
            for (int i = 0; i < n; ++i)
                o << "    call_args_[" << i << "].type = " << codes[m.args[(size_t)i].type & 3]
                  << ";\n    call_args_[" << i << "].v." << arg_member(m.args[(size_t)i].type)
                  << " = " << m.args[(size_t)i].name << ";\n";
            o << "    return raslog_send_def(&call_def_, call_fields_ ? call_fields_ : "
                 "&call_default_, "
                 "call_args_, "
              << n << ");\n}\n";
        } else {
            o << "    return raslog_send_def(&call_def_, call_fields_ ? call_fields_ : "
                 "&call_default_, 0, "
                 "0);\n}\n";
        }
        o << "#define raslog_" << cn << "(raslog_fields_";
        for (const cf::argument &a : m.args)
            o << ", " << a.name;
        o << ") (raslog_" << cn << ")((raslog_fields_)";
        for (const cf::argument &a : m.args)
            o << ", " << check_macro(a.type) << "(" << a.name << ")";
        o << ")\n";
    }
    o << "\n#endif\n";
    return o.str();
}

/* ---- the Markdown page -------------------------------------------------------- */

std::string md_text(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (strchr("\\`*_[]<>|#", c) != nullptr)
            out += '\\';
        out += c;
    }
    return out;
}

/* The template with each argument in italics. */
std::string md_template(const cf::message &m)
{
    std::string out;
    for (const cf::piece &p : m.pieces)
        out += p.arg < 0 ? md_text(p.text) : "*" + md_text(m.args[(size_t)p.arg].name) + "*";
    return out;
}

std::string markdown(const cf::module &mod, const std::string &source)
{
    std::ostringstream o;
    o << "# " << mod.name << ": RAS log messages\n\n"
      << "<!-- generated by dodarir-catalog from " << base_name(source) << "; do not edit -->\n\n"
      << "Module `" << mod.name << "`, number " << hex(mod.number) << ": its message ids are "
      << hex(mod.number) << " << 16 | the message's number. Catalog `" << base_name(source)
      << "`; the man page is `raslog-" << lower(mod.name) << "(7)`.\n\n";
    for (const std::string &p : paragraphs(mod.description))
        if (!p.empty())
            o << md_text(p) << "\n\n";
    o << "| Text id | Id | Severity | Class | Scope | Message |\n|---|---|---|---|---|---|\n";
    for (const cf::message &m : mod.messages)
        o << "| [" << m.text_id << "](#" << lower(m.text_id) << ") | "
          << hex(cf::message_id(mod, m)) << " | " << severity(m.severity) << " | " << m.msg_class
          << " | " << (m.scope == 1 ? "switch" : "chassis") << " | " << md_template(m) << " |\n";
    for (const cf::message &m : mod.messages) {
        o << "\n## " << m.text_id << "\n\n"
          << md_template(m) << "\n\n"
          << "Id " << hex(cf::message_id(mod, m)) << ", severity " << severity(m.severity)
          << ", class " << m.msg_class << ", " << (m.scope == 1 ? "switch" : "chassis")
          << "-scoped.";
        if (m.args.empty()) {
            o << " No arguments.\n\n";
        } else {
            o << " Arguments:";
            for (size_t a = 0; a < m.args.size(); ++a)
                o << (a == 0 ? " " : ", ") << "`" << m.args[a].name << "` ("
                  << cf::type_prose(m.args[a].type) << ", `%" << a + 1 << "` in a trigger)";
            o << ".\n\n";
        }
        std::vector<std::string> d = paragraphs(m.description);
        for (size_t i = 0; i < d.size(); ++i)
            o << (i == 0 ? "**Description.** " : "") << md_text(d[i]) << "\n\n";
        std::vector<std::string> a = paragraphs(m.action);
        for (size_t i = 0; i < a.size(); ++i)
            o << (i == 0 ? "**Action.** " : "") << md_text(a[i]) << "\n\n";
    }
    std::string s = o.str();
    while (s.size() > 1 && s[s.size() - 1] == '\n' && s[s.size() - 2] == '\n')
        s.pop_back();
    return s;
}

/* ---- the man page ---------------------------------------------------------------- */

/* Text for a roff line: backslashes escaped, '-' a minus where it joins an id
 * (so a text id pastes back as written), no line starting a request. */
std::string roff(const std::string &text, bool minus = false)
{
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\e";
        else if (c == '-' && minus)
            out += "\\-";
        else
            out += c;
    }
    if (!out.empty() && (out[0] == '.' || out[0] == '\''))
        out = "\\&" + out;
    return out;
}

std::string roff_template(const cf::message &m)
{
    std::string out;
    for (const cf::piece &p : m.pieces)
        out += p.arg < 0 ? roff(p.text) : "\\fI" + roff(m.args[(size_t)p.arg].name) + "\\fP";
    if (!out.empty() && (out[0] == '.' || out[0] == '\''))
        out = "\\&" + out;
    return out;
}

std::string upper(std::string s)
{
    for (char &c : s)
        if (c >= 'a' && c <= 'z')
            c = (char)(c - 'a' + 'A');
    return s;
}

std::string man_page(const cf::module &mod, const std::string &source, const std::string &date)
{
    std::ostringstream o;
    std::string name = "raslog-" + lower(mod.name);
    o << ".\\\" generated by dodarir-catalog from " << base_name(source) << "; do not edit\n"
      << ".TH " << roff(upper(name), true) << " 7 " << date << " \"module " << mod.name
      << "\" \"RAS Log Messages\"\n"
      << ".SH NAME\n"
      << roff(name, true) << " \\- RAS log messages of module " << mod.name << "\n"
      << ".SH DESCRIPTION\n"
      << "Module\n.B " << mod.name << "\nhas the number " << hex(mod.number)
      << ": its message ids are the number shifted left by 16 bits, or the message's own.\n"
      << "Its catalog file is\n.IR " << roff(base_name(source)) << " .\n";
    for (const std::string &p : paragraphs(mod.description))
        if (!p.empty())
            o << ".PP\n" << roff(p) << "\n";
    o << ".SH MESSAGES\n";
    for (const cf::message &m : mod.messages) {
        o << ".SS " << roff(m.text_id, true) << "\n"
          << roff_template(m) << "\n.PP\n"
          << "Id " << hex(cf::message_id(mod, m)) << ", severity " << severity(m.severity)
          << ", class " << m.msg_class << ", " << (m.scope == 1 ? "switch" : "chassis")
          << "\\-scoped.\n";
        if (m.args.empty()) {
            o << "No arguments.\n";
        } else {
            o << "Arguments, as a trigger command names them:\n";
            for (size_t a = 0; a < m.args.size(); ++a)
                o << "\\fI" << roff(m.args[a].name) << "\\fP (" << cf::type_prose(m.args[a].type)
                  << ", %" << a + 1 << ")" << (a + 1 < m.args.size() ? ",\n" : ".\n");
        }
        std::vector<std::string> d = paragraphs(m.description);
        for (size_t i = 0; i < d.size(); ++i)
            o << ".PP\n" << (i == 0 ? ".B Description.\n" : "") << roff(d[i]) << "\n";
        std::vector<std::string> a = paragraphs(m.action);
        for (size_t i = 0; i < a.size(); ++i)
            o << ".PP\n" << (i == 0 ? ".B Action.\n" : "") << roff(a[i]) << "\n";
    }
    o << ".SH SEE ALSO\n"
      << ".BR dodarir\\-log (1),\n.BR dodarir\\-catalog (5),\n.BR rastrigger.conf (5)\n";
    return o.str();
}

/* The page's date: --date, else SOURCE_DATE_EPOCH, else the file's time. */
bool page_date(const std::string &path, const std::string &given, std::string *out)
{
    if (!given.empty()) {
        int y, mo, d;
        char extra;
        if (sscanf(given.c_str(), "%4d-%2d-%2d%c", &y, &mo, &d, &extra) != 3 ||
            given.size() != 10 || mo < 1 || mo > 12 || d < 1 || d > 31)
            return false;
        *out = given;
        return true;
    }
    time_t t = 0;
    const char *epoch = getenv("SOURCE_DATE_EPOCH");
    struct stat st;
    if (epoch != nullptr && epoch[0] != '\0')
        t = (time_t)strtoll(epoch, nullptr, 10);
    else if (stat(path.c_str(), &st) == 0)
        t = st.st_mtime;
    struct tm tm;
    char b[16];
    if (gmtime_r(&t, &tm) == nullptr || strftime(b, sizeof b, "%Y-%m-%d", &tm) == 0)
        return false;
    *out = b;
    return true;
}

/* ---- the collector's rulebase ------------------------------------------------ */

/* The input of a rule is "<TEXT-ID>: <message text>" (the collector joins
 * the two fields of a parsed line so), and a rule's result is each argument
 * the text shows by its catalog name, as the text shows it, and "_types",
 * "name:type,..." of those arguments. An argument's value is what the line
 * shows: an integer's decimal, a double's %g (also inf, nan), a string up to
 * the text that follows it in the template (its first occurrence). */

/* text as a liblognorm rule literal: '%' and '\' escaped. */
std::string rule_literal(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (c == '%')
            out += "%%";
        else if (c == '\\')
            out += "\\\\";
        else
            out += c;
    }
    return out;
}

/* text as a JSON string inside a field of a rule: a '%' would end the field. */
std::string rule_json(const std::string &text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c < 0x20 || c == '%' || c == 0x7f) {
            char b[8];
            snprintf(b, sizeof b, "\\u%04x", c);
            out += b;
        } else {
            out += (char)c;
        }
    }
    return out + "\"";
}

/* The rule of one message, or "" with why set when its text cannot be split
 * into its arguments (one argument runs into the next). */
std::string message_rule(const cf::message &m, std::string *why)
{
    std::string body = rule_literal(m.text_id) + ": ";
    std::string types;
    std::vector<bool> seen(m.args.size(), false);
    for (size_t i = 0; i < m.pieces.size(); ++i) {
        const cf::piece &p = m.pieces[i];
        if (p.arg < 0) {
            body += rule_literal(p.text);
            continue;
        }
        const cf::argument &a = m.args[(size_t)p.arg];
        bool last = i + 1 == m.pieces.size();
        if (!last && m.pieces[i + 1].arg >= 0) {
            *why = "argument " + a.name + " runs into " + m.args[(size_t)m.pieces[i + 1].arg].name;
            return "";
        }
        /* a repeated argument is matched, its value taken from the first */
        std::string name = seen[(size_t)p.arg] ? "-" : a.name;
        if (!seen[(size_t)p.arg]) {
            types += (types.empty() ? "" : ",") + a.name + ":" + cf::type_keyword(a.type);
            seen[(size_t)p.arg] = true;
        }
        const char *number_chars = a.type == RASLOG_ARG_DOUBLE ? "0123456789+-.einaf"
                                   : a.type == RASLOG_ARG_STR  ? nullptr
                                                               : "0123456789-";
        if (number_chars != nullptr && !last &&
            strchr(number_chars, m.pieces[i + 1].text[0]) != nullptr) {
            /* the text after it could be read as more of the number
             * ("{lo}-{hi}"): the number ends at its first character */
            body += "%" + name +
                    ":char-to{\"extradata\":" + rule_json(m.pieces[i + 1].text.substr(0, 1)) + "}%";
        } else if (a.type == RASLOG_ARG_DOUBLE) {
            body += "%" + name + ":@dodarir_double%";
        } else if (a.type != RASLOG_ARG_STR) {
            body += "%" + name + ":@dodarir_int%";
        } else if (last) {
            body += "%" + name + ":rest%";
        } else {
            /* up to the text that follows, or empty */
            std::string field = name == "-" ? "" : ",\"name\":" + rule_json(name);
            body += "%{\"type\":\"alternative\",\"parser\":[{\"type\":\"string-to\"" + field +
                    ",\"extradata\":" + rule_json(m.pieces[i + 1].text) +
                    "},{\"type\":\"literal\"" + field + ",\"text\":\"\"}]}%";
        }
    }
    std::string tag = cf::c_name(m.text_id);
    std::string out;
    if (!types.empty())
        out += "annotate=" + tag + ":+_types=\"" + types + "\"\n";
    return out + "rule=" + tag + ":" + body + "\n";
}

std::string rulebase(const std::vector<const cf::module *> &mods,
                     const std::vector<std::string> &sources)
{
    std::ostringstream o;
    o << "version=2\n"
      << "# Made by dodarir-catalog rulebase from";
    for (const std::string &s : sources)
        o << " " << base_name(s);
    o << "; do not edit.\n"
      << "# Input: \"<TEXT-ID>: <message text>\"; result: each argument the text shows,\n"
      << "# by its catalog name, and _types (\"name:type,...\"). See docs/fleet.md.\n"
      << "type=@dodarir_int:%..:string{\"matching.permitted\":[{\"class\":\"digit\"},"
         "{\"chars\":\"-\"}],\"matching.mode\":\"lazy\",\"quoting.mode\":\"none\","
         "\"quoting.escape.mode\":\"none\"}%\n"
      << "type=@dodarir_double:%..:string{\"matching.permitted\":[{\"class\":\"digit\"},"
         "{\"chars\":\"+-.einaf\"}],\"matching.mode\":\"lazy\",\"quoting.mode\":\"none\","
         "\"quoting.escape.mode\":\"none\"}%\n";
    for (const cf::module *mod : mods) {
        o << "\n# module " << mod->name << " " << hex(mod->number) << "\n";
        for (const cf::message &m : mod->messages) {
            std::string why;
            std::string rule = message_rule(m, &why);
            if (rule.empty())
                o << "# " << m.text_id << ": no rule, " << why
                  << "; its records keep the line's fields only\n";
            else
                o << rule;
        }
    }
    return o.str();
}

/* ---- the commands ------------------------------------------------------------------ */

int cmd_check(int argc, char **argv)
{
    if (argc < 1)
        return usage("check needs a file");
    int status = 0;
    for (int i = 0; i < argc; ++i) {
        std::string text;
        cf::result r;
        int s = load_checked(argv[i], &text, &r);
        if (s > status)
            status = s;
    }
    return status;
}

/* header, markdown, man, copy: FILE [-o OUT] [--date D]. */
int cmd_generate(const std::string &what, int argc, char **argv)
{
    std::string file, out, date;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        if ((a == "-o" || a == "--output") && i + 1 < argc)
            out = argv[++i];
        else if (a == "--date" && what == "man" && i + 1 < argc)
            date = argv[++i];
        else if (!a.empty() && a[0] == '-')
            return usage(("unknown option " + a + " of " + what).c_str());
        else if (file.empty())
            file = a;
        else
            return usage((what + " takes one file").c_str());
    }
    if (file.empty())
        return usage((what + " needs a file").c_str());
    if (what == "copy" && out.empty())
        return usage("copy needs -o OUT");
    std::string text;
    cf::result r;
    int s = load_checked(file, &text, &r);
    if (s != 0)
        return s;
    std::string page;
    if (what == "header") {
        page = c_header(r.mod, file);
    } else if (what == "markdown") {
        page = markdown(r.mod, file);
    } else if (what == "man") {
        std::string d;
        if (!page_date(file, date, &d))
            return usage("bad --date: YYYY-MM-DD");
        page = man_page(r.mod, file, d);
    } else {
        page = text;
    }
    return write_output(out, page) ? 0 : EXIT_IO;
}

int cmd_loaded(int argc)
{
    if (argc != 0)
        return usage("loaded takes no arguments");
    std::vector<std::string> refused;
    int n = rlmc_catalog_load(
        [](void *ctx, const char *line) {
            static_cast<std::vector<std::string> *>(ctx)->push_back(line);
        },
        &refused);
    char dir[4096];
    if (rlmc_catalog_dir(dir, sizeof dir) != 0)
        dir[0] = '\0';
    const char *env = getenv(RLMC_CATALOG_DIR_ENV);
    printf("catalog directory %s (%s)\n", dir,
           env != nullptr && env[0] != '\0' ? RLMC_CATALOG_DIR_ENV : "under DODARIR_ROOT");
    (void)rlmc_foreach_module(
        [](void *, const rlmc_module_t *m) {
            printf("  %-24s module %-8s 0x%04x %4d message%s\n", base_name(m->path).c_str(),
                   m->name, (unsigned)m->number, (int)m->count, m->count == 1 ? "" : "s");
            return 0;
        },
        nullptr);
    for (const std::string &l : refused)
        fprintf(stderr, "dodarir-catalog: %s\n", l.c_str());
    if (n < 0)
        return EXIT_IO;
    return refused.empty() ? 0 : EXIT_INVALID;
}

/* rulebase [FILE...] [-o OUT]: of the files, or of the catalog directory's. */
int cmd_rulebase(int argc, char **argv)
{
    std::vector<std::string> files;
    std::string out;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        if ((a == "-o" || a == "--output") && i + 1 < argc)
            out = argv[++i];
        else if (!a.empty() && a[0] == '-')
            return usage(("unknown option " + a + " of rulebase").c_str());
        else
            files.push_back(a);
    }
    if (files.empty()) {
        /* what a load takes: the same files in the same order */
        std::vector<std::string> refused;
        if (rlmc_catalog_load(
                [](void *ctx, const char *line) {
                    static_cast<std::vector<std::string> *>(ctx)->push_back(line);
                },
                &refused) < 0) {
            for (const std::string &l : refused)
                fprintf(stderr, "dodarir-catalog: %s\n", l.c_str());
            return EXIT_IO;
        }
        for (const std::string &l : refused)
            fprintf(stderr, "dodarir-catalog: %s\n", l.c_str());
        (void)rlmc_foreach_module(
            [](void *ctx, const rlmc_module_t *m) {
                static_cast<std::vector<std::string> *>(ctx)->push_back(m->path);
                return 0;
            },
            &files);
        if (files.empty()) {
            fprintf(stderr, "dodarir-catalog: the catalog directory holds no catalog\n");
            return EXIT_INVALID;
        }
    }
    std::vector<cf::result> results(files.size());
    std::vector<const cf::module *> mods;
    std::map<std::string, std::string> owner; /* text id -> file */
    int status = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        std::string text;
        int s = load_checked(files[i], &text, &results[i]);
        if (s > status)
            status = s;
        if (s != 0)
            continue;
        for (const cf::message &m : results[i].mod.messages) {
            auto [at, fresh] = owner.emplace(m.text_id, files[i]);
            if (!fresh) {
                fprintf(stderr, "%s: text id %s is already a message of %s\n", files[i].c_str(),
                        m.text_id.c_str(), at->second.c_str());
                status = std::max(status, EXIT_INVALID);
            }
        }
        mods.push_back(&results[i].mod);
    }
    if (status != 0)
        return status;
    return write_output(out, rulebase(mods, files)) ? 0 : EXIT_IO;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage(nullptr);
    std::string cmd = argv[1];
    if (cmd == "-h" || cmd == "--help") {
        fputs(usage_text, stdout);
        return 0;
    }
    if (cmd == "-V" || cmd == "--version") {
        printf("dodarir-catalog %s\n", dodarir_version);
        return 0;
    }
    if (cmd == "check")
        return cmd_check(argc - 2, argv + 2);
    if (cmd == "header" || cmd == "markdown" || cmd == "man" || cmd == "copy")
        return cmd_generate(cmd, argc - 2, argv + 2);
    if (cmd == "loaded")
        return cmd_loaded(argc - 2);
    if (cmd == "rulebase")
        return cmd_rulebase(argc - 2, argv + 2);
    return usage(("unknown command " + cmd).c_str());
}
