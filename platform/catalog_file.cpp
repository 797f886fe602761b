/*
 * catalog_file.cpp - the parser of one catalog file (docs/catalog-format.md)
 * and the definition blocks made from it. Called by the run-time loader on
 * whichever thread loads, and by dodarir-catalog; keeps no state.
 *
 * The file is read line by line. A line that starts in column 1 is a field:
 * a keyword, blanks, its value. An indented line continues the description or
 * the action above it. Every check that fails adds a diagnostic with the line
 * and column of what is wrong and the parse goes on, so one run names every
 * error of the file; checks that need a whole message (a missing field, a
 * template naming an argument declared below it) run when the message ends.
 */
#include "catalog_file.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

namespace catalog_file
{

namespace
{

/* C and C++ keywords, the alternative tokens, and the lower-case macros and
 * names of the standard headers a generated header may meet. */
const char reserved_words[] =
    "alignas alignof and and_eq asm assert atomic_cancel atomic_commit atomic_noexcept auto "
    "bitand bitor bool break case catch char char16_t char32_t char8_t class co_await "
    "co_return co_yield compl complex concept const const_cast consteval constexpr constinit "
    "continue decltype default delete do double dynamic_cast else enum errno explicit export "
    "extern false float for friend goto if imaginary inline int long mutable namespace new "
    "noexcept noreturn not not_eq nullptr offsetof operator or or_eq private protected public "
    "reflexpr register reinterpret_cast requires restrict return short signed sizeof static "
    "static_assert static_cast stderr stdin stdout struct switch synchronized template this "
    "thread_local throw true try typedef typeid typename union unsigned using virtual void "
    "volatile wchar_t while xor xor_eq ";

// The set is built at the first call by splitting reserved_words at its blanks. C++ runs the
// initialiser of a local static once even when several threads arrive together, and afterwards the
// set is only read, so parses on different threads can share it without a lock.
bool is_reserved(const std::string &w)
{
    /* never destroyed: a parse may run while another thread ends the process */
    static const std::set<std::string> *words = [] {
        auto *set = new std::set<std::string>;
        std::istringstream in(reserved_words);
        for (std::string x; in >> x;)
            set->insert(x);
        return set;
    }();
    return words->count(w) != 0;
}

/* The characters of a UTF-8 line from byte 0 up to byte off, plus one: the
 * column of the character that starts at off. */
int column_of(const std::string &line, size_t off)
{
    int col = 1;
    // Bytes of the form 10xxxxxx continue a character and add nothing. For the bytes C3 A9 61 ("é"
    // then "a"), off 2 counts C3, skips A9 and gives column 2 for the "a". An off equal to the
    // line's length gives the column just past its end, where the errors about a missing word
    // point.
    for (size_t i = 0; i < off && i < line.size(); ++i)
        if (((unsigned char)line[i] & 0xc0) != 0x80)
            ++col;
    return col;
}

/* The byte length of the UTF-8 sequence at s[i], or 0 when it is not one
 * (overlong, a surrogate, above U+10FFFF, cut short). */
size_t utf8_length(const std::string &s, size_t i)
{
    unsigned char c = (unsigned char)s[i];
    if (c < 0x80)
        return 1;
    size_t n;
    // lo and hi bound the second byte alone; later bytes take the full 80..bf. The four special
    // lead bytes narrow them: e0 and f0 to shut out overlong forms, ed to shut out surrogates, f4
    // to stop at U+10FFFF. ED A0 80, which would be U+D800, fails because a0 is above 9f.
    unsigned char lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        if (c == 0xe0)
            lo = 0xa0;
        if (c == 0xed)
            hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        if (c == 0xf0)
            lo = 0x90;
        if (c == 0xf4)
            hi = 0x8f;
    } else {
        // What ends here cannot start a sequence: 80..bf are continuation bytes, c0 and c1 could
        // begin only overlong forms, and f5..ff would lie above U+10FFFF.
        return 0;
    }
    // This must come before the loop, which reads s[i + k] for k up to n - 1 without looking at
    // the length again.
    if (i + n > s.size())
        return 0;
    for (size_t k = 1; k < n; ++k) {
        unsigned char b = (unsigned char)s[i + k];
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xbf;
        if (b < l || b > h)
            return 0;
    }
    return n;
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

/* A word of a field line: its text and where it starts (byte offset). */
struct word {
    std::string text;
    size_t at = 0;
};

// Splits at spaces and tabs from byte from on. The offsets count from the start of the whole line,
// so they can go straight to column_of. No word is ever empty, and callers rely on that when they
// look at the first character of a name or text id.
std::vector<word> words_of(const std::string &line, size_t from)
{
    std::vector<word> out;
    size_t i = from;
    while (i < line.size()) {
        while (i < line.size() && is_blank(line[i]))
            ++i;
        // Blanks at the end of the line would otherwise add an empty word, and the callers' counts
        // of words would be off by one.
        if (i >= line.size())
            break;
        size_t start = i;
        while (i < line.size() && !is_blank(line[i]))
            ++i;
        out.push_back(word{line.substr(start, i - start), start});
    }
    return out;
}

/* Reads a number written in decimal or as 0x hexadecimal, with no sign and no
 * leading zero; false when text is neither. */
bool read_number(const std::string &text, uint64_t *out)
{
    if (text.empty())
        return false;
    uint64_t v = 0;
    // A bare "0x" is two characters long, so it falls to the decimal branch and is refused there
    // for its leading zero.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        for (size_t i = 2; i < text.size(); ++i) {
            char c = text[i];
            int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
            // v is tested before it grows, so it is at most 0xffffffff when multiplied and the
            // 64-bit product cannot overflow. The result may still exceed 32 bits; the callers
            // check their own range. "0x10000" is read here as 65536 and then refused by the
            // 1..65535 check.
            if (d < 0 || v > 0xffffffffull)
                return false;
            v = v * 16 + (uint64_t)d;
        }
    } else {
        // "0" alone is a number, while "007" is not, so nobody has to wonder whether a leading
        // zero means octal.
        if (text.size() > 1 && text[0] == '0')
            return false;
        for (char c : text) {
            if (c < '0' || c > '9' || v > 0xffffffffull)
                return false;
            v = v * 10 + (uint64_t)(c - '0');
        }
    }
    *out = v;
    return true;
}

const char *const message_fields = "severity, class, scope, arg, template, description, action";

/* A message while it is read: where each field was given, to name the first
 * of two, and the template's argument references to resolve at its end. */
struct message_draft {
    message m;
    std::map<std::string, int> given; /* field -> its line */
    struct reference {
        std::string name;
        int line, column;
    };
    std::vector<reference> refs; /* pieces with arg -2 stand for refs in order */
    // Both run parallel to m.args: message_field adds to all three together, so index a names the
    // same argument in each. finish_message uses them to point back at an argument's own line.
    std::vector<int> arg_lines, arg_columns;
    int template_line = 0, template_column = 0;
    bool template_bad = false; /* the template line has an error of its own */
    int column = 1;            /* of the text id on the message line */
};

// Reads one file in one call of run(), which cuts the text into lines, joins continuation lines
// itself and passes the others to field(). From there a line goes to module_line, message_line or
// message_field, depending on the keyword and on whether a message is open. An open message lives
// in draft_ until finish_message checks it and moves it to res_. The members gather state over the
// file and are not reset, so a second file needs a new parser.
class parser
{
  public:
    result run(const std::string &text);

  private:
    void error(int line, int col, const std::string &t) { add(line, col, false, t); }
    void warning(int line, int col, const std::string &t) { add(line, col, true, t); }
    void add(int line, int col, bool warn, const std::string &t)
    {
        if ((int)res_.diags.size() < DIAG_MAX)
            res_.diags.push_back(diagnostic{line, col, warn, t});
    }

    bool check_characters(const std::string &line, int lineno);
    void field(const std::string &line, int lineno);
    void module_line(const std::string &line, int lineno, const std::vector<word> &w);
    void message_line(const std::string &line, int lineno, const std::vector<word> &w);
    void message_field(const std::string &line, int lineno, const std::string &key,
                       const std::vector<word> &w, size_t value_at);
    void template_field(const std::string &line, int lineno, size_t value_at);
    void finish_message();
    bool once(const std::string &key, int lineno, int col);

    /* the description or action being read, where more lines may continue */
    std::string *text_ = nullptr;
    // Set by a blank line within a description or an action: the next continuation line then
    // starts a new paragraph instead of being joined with a space.
    bool pending_paragraph_ = false;

    std::string last_key_; /* the keyword of the last field line */
    bool have_module_ = false;
    bool module_description_given_ = false;
    int module_description_line_ = 0;
    bool in_message_ = false;
    // Counts message lines even when they are faulty, so that the error for a catalog without
    // messages is not added to a file whose messages were merely wrong.
    int message_lines_ = 0;
    message_draft draft_;
    std::map<uint32_t, int> numbers_;     /* message number -> line */
    std::map<std::string, int> text_ids_; /* text id -> line */
    std::map<std::string, int> c_names_;  /* C name -> line */
    result res_;
};

bool parser::check_characters(const std::string &line, int lineno)
{
    // Stops at the first bad character, so a line yields at most one diagnostic from here. run()
    // then drops the whole line: it is neither taken as a field nor added to a text.
    for (size_t i = 0; i < line.size();) {
        unsigned char c = (unsigned char)line[i];
        if (c == '\t' || (c >= 0x20 && c != 0x7f && c < 0x80)) {
            ++i;
            continue;
        }
        if (c < 0x20 || c == 0x7f) {
            char t[80];
            snprintf(t, sizeof t, "control character 0x%02x; only tab and printable text", c);
            error(lineno, column_of(line, i), t);
            return false;
        }
        // Only bytes from 0x80 up get here, the ASCII ones having been settled above, and i moves
        // by whole characters, so utf8_length is asked at the start of a character and not in its
        // middle.
        size_t n = utf8_length(line, i);
        if (n == 0) {
            error(lineno, column_of(line, i), "bytes that are not UTF-8");
            return false;
        }
        i += n;
    }
    return true;
}

/* Notes that key was given for the message; false (and an error) when it
 * already was. */
bool parser::once(const std::string &key, int lineno, int col)
{
    auto it = draft_.given.find(key);
    if (it != draft_.given.end()) {
        error(lineno, col,
              key + " given twice for " + draft_.m.text_id + " (first at line " +
                  std::to_string(it->second) + ")");
        return false;
    }
    // The line is noted before the caller has looked at the value. A field with a bad value
    // therefore counts as given, and finish_message does not also report it as missing. For a
    // repeated field the callers return at once, so the first value stands.
    draft_.given[key] = lineno;
    return true;
}

void parser::module_line(const std::string &line, int lineno, const std::vector<word> &w)
{
    if (have_module_) {
        error(lineno, 1, "a second module line; a catalog file holds one module");
        return;
    }
    // Set before the line is checked: a module line with errors still counts as one, otherwise
    // each message after it would be reported as coming before the module line.
    have_module_ = true;
    if (w.size() < 3) {
        error(lineno, column_of(line, line.size()),
              w.size() < 2 ? "module needs its name and number: module NAME NUMBER"
                           : "module needs its number after the name: module NAME NUMBER");
        // With the name present but no number the work goes on, so that a bad name is reported in
        // the same run; the return after the name is stored ends that case.
        if (w.size() < 2)
            return;
    }
    const word &name = w[1];
    bool name_ok = !name.text.empty() && name.text[0] >= 'A' && name.text[0] <= 'Z';
    for (char c : name.text)
        name_ok = name_ok && ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
    if (!name_ok)
        error(lineno, column_of(line, name.at),
              "module name '" + name.text +
                  "': upper-case letters and digits, starting with a letter");
    else if ((int)name.text.size() > MODULE_NAME_MAX)
        error(lineno, column_of(line, name.at),
              "module name '" + name.text + "' is " + std::to_string(name.text.size()) +
                  " characters; at most " + std::to_string(MODULE_NAME_MAX));
    res_.mod.name = name.text;
    if (w.size() < 3)
        return;
    uint64_t v = 0;
    if (!read_number(w[2].text, &v))
        error(lineno, column_of(line, w[2].at),
              "module number '" + w[2].text +
                  "' is not a number: decimal (21) or hexadecimal (0x15), no leading zero");
    else if (v < 1 || v > 0xffff)
        error(lineno, column_of(line, w[2].at),
              "module number " + w[2].text + " is outside 1..65535 (0x1..0xffff)");
    else
        res_.mod.number = (uint32_t)v;
    if (w.size() > 3)
        error(lineno, column_of(line, w[3].at),
              "unexpected '" + w[3].text + "' after the module number");
}

void parser::message_line(const std::string &line, int lineno, const std::vector<word> &w)
{
    // The message above ends here and its closing checks read draft_, so they must run before
    // draft_ is replaced.
    if (in_message_)
        finish_message();
    in_message_ = true;
    ++message_lines_;
    // A fresh draft clears the fields given, the arguments and the references of the previous
    // message, none of which may count for this one.
    draft_ = message_draft{};
    draft_.m.line = lineno;
    if (!have_module_)
        error(lineno, 1,
              "message before the module line; the file starts with: module NAME NUMBER");
    if (w.size() < 3) {
        error(lineno, column_of(line, line.size()),
              w.size() < 2 ? "message needs its number and text id: message NUMBER TEXT-ID"
                           : "message needs its text id after the number: message NUMBER TEXT-ID");
    }
    // Taken separately from the text id below, so a line that lacks the id still has its number
    // checked and entered.
    if (w.size() >= 2) {
        uint64_t v = 0;
        if (!read_number(w[1].text, &v)) {
            error(lineno, column_of(line, w[1].at),
                  "message number '" + w[1].text +
                      "' is not a number: decimal (3) or hexadecimal (0x3), no leading zero");
        } else if (v < 1 || v > 0xffff) {
            error(lineno, column_of(line, w[1].at),
                  "message number " + w[1].text + " is outside 1..65535 (0x1..0xffff)");
        } else {
            draft_.m.number = (uint32_t)v;
            // A repeated number does not replace the entry, so a third use also names the line of
            // the first.
            auto it = numbers_.find((uint32_t)v);
            if (it != numbers_.end())
                error(lineno, column_of(line, w[1].at),
                      "message number " + std::to_string(v) + " given twice (first at line " +
                          std::to_string(it->second) + ")");
            else
                numbers_[(uint32_t)v] = lineno;
        }
    }
    if (w.size() >= 3) {
        const std::string &id = w[2].text;
        int col = column_of(line, w[2].at);
        draft_.column = col;
        draft_.m.text_id = id;
        bool ok = id[0] >= 'A' && id[0] <= 'Z';
        for (char c : id)
            ok = ok && ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
        // Different text ids can share a C name: A-B and A_B both become A_B, which would clash in
        // a generated header. That is why c_names_ is searched as well as text_ids_. An exact
        // repeat is tested first, as it would match in both and deserves the plainer message.
        std::string cn = c_name(id);
        if (!ok) {
            error(lineno, col,
                  "text id '" + id +
                      "': upper-case letters, digits, '-' and '_', starting with a letter");
        } else if ((int)id.size() > TEXT_ID_MAX) {
            error(lineno, col,
                  "text id '" + id + "' is " + std::to_string(id.size()) +
                      " characters; at most 9, so that trigger lines can name it");
        } else if (cn.compare(0, 6, "RASLOG") == 0 || cn.compare(0, 4, "RLMC") == 0) {
            error(lineno, col,
                  "text id '" + id + "': RASLOG and RLMC begin the library's own C names");
        } else if (text_ids_.count(id) != 0) {
            error(lineno, col,
                  "text id " + id + " given twice (first at line " + std::to_string(text_ids_[id]) +
                      ")");
        } else if (c_names_.count(cn) != 0) {
            error(lineno, col,
                  "text id " + id + " has the C name " + cn + " of the text id at line " +
                      std::to_string(c_names_[cn]));
        } else {
            // Only an id that passed all the tests above is entered, in both maps at once, so
            // every line they name holds a usable id.
            text_ids_[id] = lineno;
            c_names_[cn] = lineno;
        }
    } else {
        // Later diagnostics name the message by its text id, so one without an id gets a label
        // that tells where it is.
        draft_.m.text_id = "message at line " + std::to_string(lineno);
    }
    if (w.size() > 3)
        error(lineno, column_of(line, w[3].at), "unexpected '" + w[3].text + "' after the text id");
}

// Cuts the template into pieces: literal text (arg -1) and argument names (arg -2). Names are not
// looked up here, since arg lines may follow the template; finish_message does that. "Port {port}
// at {{x}}" gives the literal "Port ", the name port and the literal " at {x}".
void parser::template_field(const std::string &line, int lineno, size_t value_at)
{
    message &m = draft_.m;
    draft_.template_line = lineno;
    draft_.template_column = column_of(line, value_at);
    std::string v = line.substr(value_at);
    while (!v.empty() && is_blank(v.back()))
        v.pop_back();
    m.text = v;
    // Each early return below leaves this true. finish_message then gives no warning about
    // arguments that the template does not name, since the unread rest might have named them.
    draft_.template_bad = true; /* until it has been read whole */
    if (v.empty()) {
        error(lineno, column_of(line, value_at), "template is empty");
        return;
    }
    std::string lit;
    for (size_t i = 0; i < v.size(); ++i) {
        char c = v[i];
        /* the column only where it is said: counting it is linear */
        auto col_here = [&] { return column_of(line, value_at + i); };
        if (c == '\t') {
            error(lineno, col_here(), "tab in the template; a message line holds no tabs");
            return;
        }
        // Doubled braces are tested before single ones, and pairs are taken from the left.
        // "{{{a}}}" reads as a brace, the argument a and a brace: the first two characters make
        // '{', the third opens the name, the first '}' closes it and the last two make '}'.
        if (c == '{' && i + 1 < v.size() && v[i + 1] == '{') {
            lit += '{';
            ++i;
        } else if (c == '}' && i + 1 < v.size() && v[i + 1] == '}') {
            lit += '}';
            ++i;
        } else if (c == '}') {
            error(lineno, col_here(), "'}' closes no argument; write '}}' for a brace");
            return;
        } else if (c == '{') {
            size_t end = v.find('}', i + 1);
            if (end == std::string::npos) {
                error(lineno, col_here(), "'{' opens an argument name that no '}' closes");
                return;
            }
            std::string name = v.substr(i + 1, end - i - 1);
            if (name.empty()) {
                error(lineno, col_here(), "'{}' names no argument; write '{{' for a brace");
                return;
            }
            // The literal gathered so far goes in before the name, so that the pieces keep the
            // order of the template; an empty one is left out.
            if (!lit.empty())
                m.pieces.push_back(piece{-1, lit});
            lit.clear();
            m.pieces.push_back(piece{-2, name});
            // One reference is added for each -2 piece, in the same order, because finish_message
            // pairs them by counting. This also has to come before i is moved: col_here reads i,
            // which still stands on the opening brace.
            draft_.refs.push_back(message_draft::reference{name, lineno, col_here()});
            i = end;
        } else {
            lit += c;
        }
    }
    if (!lit.empty())
        m.pieces.push_back(piece{-1, lit});
    draft_.template_bad = false;
}

void parser::message_field(const std::string &line, int lineno, const std::string &key,
                           const std::vector<word> &w, size_t value_at)
{
    message &m = draft_.m;
    int vcol = column_of(line, value_at);
    bool single = key == "severity" || key == "class" || key == "scope";
    // The check for a repeat comes before the count of words, so a severity, class or scope
    // without a value is noted as given and draws one error, not a second one for being missing.
    if (single && !once(key, lineno, 1))
        return;
    if (single || key == "arg") {
        // The keyword is counted too: "scope switch" has two words, "arg port int" three.
        size_t want = single ? 2 : 3;
        if (w.size() < want) {
            error(lineno, column_of(line, line.size()),
                  single         ? key + " needs a value"
                  : w.size() < 2 ? std::string("arg needs a name and a type: arg NAME TYPE")
                                 : std::string("arg needs a type after its name: arg NAME TYPE"));
            // An argument with a name but no type goes on to be declared, so that the template may
            // refer to it without a further error.
            if (key != "arg" || w.size() < 2)
                return;
        }
        if (w.size() > want) {
            error(lineno, column_of(line, w[want].at),
                  "unexpected '" + w[want].text + "' after the " + key + (single ? "" : "'s type"));
            return;
        }
    }
    if (key == "severity") {
        static const char *const names[] = {"critical", "error", "warning", "info"};
        // Severities are numbered from 1 in the order of names: "warning" is at index 2 and
        // becomes 3. Zero is left to mean that none matched, so reordering the list would change
        // what the records carry.
        for (int s = 0; s < 4; ++s)
            if (w[1].text == names[s])
                m.severity = s + 1;
        if (m.severity == 0)
            error(lineno, vcol,
                  "unknown severity '" + w[1].text + "': critical, error, warning or info");
    } else if (key == "class") {
        uint64_t v = 0;
        // A class is written in plain decimal. The digit check refuses the hexadecimal form that
        // read_number would take, so "7" and "31" pass while "0x7", "07" and "32" do not.
        bool ok = !w[1].text.empty() && w[1].text.size() <= 2;
        for (char c : w[1].text)
            ok = ok && c >= '0' && c <= '9';
        if (ok && w[1].text.size() == 2 && w[1].text[0] == '0')
            ok = false;
        if (ok)
            ok = read_number(w[1].text, &v) && v <= 31;
        if (!ok)
            error(lineno, vcol, "class '" + w[1].text + "' is not a number from 0 to 31");
        else
            m.msg_class = (uint32_t)v;
    } else if (key == "scope") {
        if (w[1].text == "switch")
            m.scope = 1;
        else if (w[1].text == "chassis")
            m.scope = 0;
        else
            error(lineno, vcol, "unknown scope '" + w[1].text + "': switch or chassis");
    } else if (key == "arg") {
        const std::string &name = w[1].text;
        int ncol = column_of(line, w[1].at);
        // The limit also keeps the types within arg_types, where each takes two bits: sixteen
        // arguments fill the 32 bits exactly.
        if ((int)m.args.size() >= RASLOG_MAX_ARGS) {
            error(lineno, 1, "a message takes at most 16 arguments");
            return;
        }
        bool ok = name[0] >= 'a' && name[0] <= 'z';
        for (char c : name)
            ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
        // Stays true unless the name passes every test in the chain. The search for a repeat runs
        // only for a good name, so a name draws at most one error.
        bool bad = true;
        if (!ok)
            error(lineno, ncol,
                  "argument name '" + name +
                      "': lower-case letters, digits and '_', starting with a letter");
        else if ((int)name.size() > ARG_NAME_MAX)
            error(lineno, ncol,
                  "argument name '" + name + "' is " + std::to_string(name.size()) +
                      " characters; at most 31");
        else if (is_reserved(name))
            error(lineno, ncol,
                  "argument name '" + name + "' is a word of C or C++; it names a parameter");
        else if (name.compare(0, 7, "raslog_") == 0 ||
                 (name.size() >= 2 && name.compare(name.size() - 2, 2, "_t") == 0))
            error(lineno, ncol,
                  "argument name '" + name +
                      "': names beginning raslog_ or ending _t are the library's and types'");
        else
            bad = false;
        for (size_t a = 0; !bad && a < m.args.size(); ++a) {
            if (m.args[a].name == name) {
                error(lineno, ncol,
                      "argument " + name + " given twice (first at line " +
                          std::to_string(draft_.arg_lines[a]) + ")");
                bad = true;
            }
        }
        int type = -1;
        if (w.size() >= 3) {
            const std::string &t = w[2].text;
            type = t == "string"   ? RASLOG_ARG_STR
                   : t == "int"    ? RASLOG_ARG_INT
                   : t == "int2"   ? RASLOG_ARG_INT2
                   : t == "double" ? RASLOG_ARG_DOUBLE
                                   : -1;
            // type is also -1 when the type word is missing, which was reported above; this error
            // is for a word that is there but unknown. Either way the argument is then stored as
            // an int.
            if (type < 0)
                error(lineno, column_of(line, w[2].at),
                      "unknown type '" + t + "': string, int, int2 or double");
        }
        /* kept even when bad, so later references to it say nothing more */
        m.args.push_back(argument{name, type < 0 ? RASLOG_ARG_INT : type});
        draft_.arg_lines.push_back(lineno);
        draft_.arg_columns.push_back(ncol);
    } else if (key == "template") {
        if (!once(key, lineno, 1))
            return;
        template_field(line, lineno, value_at);
    } else if (key == "description" || key == "action") {
        if (!once(key, lineno, 1))
            return;
        std::string *t = key == "description" ? &m.description : &m.action;
        *t = line.substr(value_at);
        while (!t->empty() && is_blank(t->back()))
            t->pop_back();
        // From here run() appends the indented lines to this string. The text may be empty so far,
        // with the keyword alone on its line and the words below it, so emptiness is judged when
        // the message ends.
        text_ = t;
    } else if (key == "module") {
        error(lineno, 1, "module line after a message; it comes first");
    } else {
        error(lineno, 1,
              "unknown field '" + key + "'; a message takes " + std::string(message_fields));
    }
}

void parser::field(const std::string &line, int lineno)
{
    std::vector<word> w = words_of(line, 0);
    const std::string &key = w[0].text;
    // run() passes only lines with a character other than a blank in column 1, so there is a first
    // word and it starts at byte 0; its length is the offset just after it. With no value,
    // value_at ends at the line's length, where substr gives an empty string.
    size_t value_at = key.size();
    while (value_at < line.size() && is_blank(line[value_at]))
        ++value_at;
    last_key_ = key;

    // A message line is valid both before and inside a message, so it is taken first. Once a
    // message is open, all other keywords go to message_field; a description therefore belongs to
    // the module only when it stands above the first message.
    if (key == "message") {
        message_line(line, lineno, w);
        return;
    }
    if (in_message_) {
        message_field(line, lineno, key, w, value_at);
        return;
    }
    if (key == "module") {
        module_line(line, lineno, w);
        return;
    }
    if (!have_module_) {
        error(lineno, 1,
              "'" + key + "' before the module line; the file starts with: module NAME NUMBER");
        return;
    }
    if (key == "description") {
        if (module_description_given_) {
            error(lineno, 1,
                  "description given twice for the module (first at line " +
                      std::to_string(module_description_line_) + ")");
            return;
        }
        module_description_given_ = true;
        module_description_line_ = lineno;
        res_.mod.description = line.substr(value_at);
        while (!res_.mod.description.empty() && is_blank(res_.mod.description.back()))
            res_.mod.description.pop_back();
        text_ = &res_.mod.description;
        return;
    }
    if (key == "severity" || key == "class" || key == "scope" || key == "arg" ||
        key == "template" || key == "action")
        error(lineno, 1, "'" + key + "' belongs to a message: no message line above it");
    else
        error(lineno, 1,
              "unknown field '" + key + "'; after the module line come description and message");
}

// Closes the message in draft_. It runs when the next message line appears, or at the end of the
// file for the last one, because only then are all its fields and arguments known.
void parser::finish_message()
{
    message_draft &d = draft_;
    message &m = d.m;
    in_message_ = false;
    static const char *const required[] = {"severity", "class",       "scope",
                                           "template", "description", "action"};
    for (const char *r : required)
        if (d.given.count(r) == 0)
            error(m.line, d.column, m.text_id + " has no " + r);
    for (const char *r : {"description", "action"}) {
        std::string *t = std::string(r) == "description" ? &m.description : &m.action;
        // Limited to fields that were given: a missing one has already been reported by the loop
        // above.
        if (d.given.count(r) != 0 && t->empty())
            error(d.given[r], 1, std::string(r) + " of " + m.text_id + " is empty");
    }

    /* the template's references, now that every argument is declared */
    std::vector<bool> used(m.args.size(), false);
    size_t ref = 0;
    bool refs_ok = true;
    for (piece &p : m.pieces) {
        if (p.arg != -2)
            continue;
        // ref moves on for each -2 piece, whether its name is found or not; skipping one would
        // pair all later pieces with the wrong names and columns.
        const message_draft::reference &r = d.refs[ref++];
        int found = -1;
        for (size_t a = 0; a < m.args.size(); ++a)
            if (m.args[a].name == r.name)
                found = (int)a;
        if (found < 0) {
            error(r.line, r.column, "{" + r.name + "} names no argument of " + m.text_id);
            refs_ok = false;
            continue;
        }
        // From here arg is the argument's index from 0, which is what tells it from a literal (-1)
        // below.
        p.arg = found;
        p.text.clear();
        used[(size_t)found] = true;
    }
    // With a name unresolved no template can be written, so the message is left out of the module.
    // The error already added makes the result fail.
    if (!refs_ok)
        return;
    std::string t;
    // Writes the template as records carry it. With pct and port declared in that order, "Load
    // {pct}% on {port}" becomes "Load %1%% on %2": the percent sign of the text is doubled so that
    // it cannot be read as the start of an argument.
    for (const piece &p : m.pieces) {
        if (p.arg < 0) {
            for (char c : p.text) {
                t += c;
                if (c == '%')
                    t += '%';
            }
        } else if (p.arg < 9) {
            t += '%';
            t += (char)('1' + p.arg);
        } else {
            t += "%{" + std::to_string(p.arg + 1) + "}";
        }
    }
    m.tmpl = t;
    // The test is >= because the closing NUL needs a byte too. The length is that of the rewritten
    // text, so a template with long argument names may fit although its line is longer, and one
    // full of percent signs may not.
    if (t.size() >= RASLOG_TEMPLATE_LEN)
        error(d.template_line, d.template_column,
              "template is " + std::to_string(t.size()) +
                  " bytes as a record carries it (each '%' doubled, each argument %N or "
                  "%{N}); at most 123");
    // A warning and not an error, as an unnamed argument still travels in the record. Without a
    // template, or with one that was not read to its end, nothing can be said about what it names.
    for (size_t a = 0; a < m.args.size(); ++a)
        if (!used[a] && d.given.count("template") != 0 && !d.template_bad)
            warning(d.arg_lines[a], d.arg_columns[a],
                    "argument " + m.args[a].name + " of " + m.text_id +
                        " is not named in the template (a trigger still sees it as %" +
                        std::to_string(a + 1) + ")");
    res_.mod.messages.push_back(m);
}

result parser::run(const std::string &text)
{
    if (text.size() > FILE_MAX) {
        error(1, 1, "the file is " + std::to_string(text.size()) + " bytes; at most 1 MiB");
        return res_;
    }
    int lineno = 0;
    size_t pos = 0;
    if (text.compare(0, 3, "\xef\xbb\xbf") == 0)
        pos = 3; /* a byte-order mark that an editor put first */
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        // The last line is read the same with or without a newline at its end, and a final newline
        // does not produce an extra empty line.
        pos = nl == std::string::npos ? text.size() : nl + 1;
        ++lineno;
        // Files with CR LF line ends are accepted by dropping the CR here; one left in the line
        // would be refused as a control character.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!check_characters(line, lineno))
            continue;
        size_t first = 0;
        while (first < line.size() && is_blank(line[first]))
            ++first;
        if (first == line.size()) { /* blank */
            // Blank lines above the first words of a text do not count, so a text cannot begin
            // with an empty paragraph. Several blank lines in a row make one break.
            if (text_ != nullptr && !text_->empty())
                pending_paragraph_ = true;
            continue;
        }
        // Holds for an indented '#' too, even in the middle of a description: the line is skipped,
        // text_ stays set and the text goes on below. A continuation line can therefore not begin
        // with '#'.
        if (line[first] == '#')
            continue;
        if (first > 0) { /* indented: continues a description or an action */
            if (text_ == nullptr) {
                error(lineno, 1,
                      last_key_.empty()
                          ? std::string("indented line before any field; fields start in column 1")
                          : "indented line after '" + last_key_ +
                                "': only a description or an action goes on over more lines");
                continue;
            }
            std::string more = line.substr(first);
            while (!more.empty() && is_blank(more.back()))
                more.pop_back();
            // Lines "a" and "b", a blank line and then "c" give "a b", an empty line and "c". An
            // empty text takes no separator, so it starts with its first word.
            if (!text_->empty())
                *text_ += pending_paragraph_ ? "\n\n" : " ";
            *text_ += more;
            pending_paragraph_ = false;
            continue;
        }
        // A line in column 1 ends the text above it, whatever its keyword. If text_ stayed set, an
        // indented line after a severity, say, would be added to the earlier description instead
        // of being reported.
        text_ = nullptr;
        pending_paragraph_ = false;
        field(line, lineno);
    }
    // No message line follows the last message, so nothing else would check it or add it to the
    // module.
    if (in_message_)
        finish_message();
    if (!have_module_)
        error(lineno < 1 ? 1 : lineno, 1,
              "no module line; the file starts with: module NAME NUMBER");
    else if (message_lines_ == 0)
        error(lineno, 1, "no message; a catalog holds at least one");
    return res_;
}

} // namespace

// True when there are no diagnostics or only warnings. The module is filled in as far as the parse
// got even when there are errors, so callers have to ask here before they use it.
bool result::ok() const
{
    for (const diagnostic &d : diags)
        if (!d.warning)
            return false;
    return true;
}

result parse(const std::string &text)
{
    parser p;
    result r = p.run(text);
    // Diagnostics arrive out of order: finish_message reports a missing field at the message line
    // after the lines below it have been read. The sort puts them in file order, and being stable
    // it keeps those at one position in the order they were found.
    std::stable_sort(r.diags.begin(), r.diags.end(), [](const diagnostic &a, const diagnostic &b) {
        return a.line != b.line ? a.line < b.line : a.column < b.column;
    });
    return r;
}

std::string format(const std::string &path, const diagnostic &d)
{
    return path + ":" + std::to_string(d.line) + ":" + std::to_string(d.column) +
           (d.warning ? ": warning: " : ": error: ") + d.text;
}

uint32_t message_id(const module &mod, const message &m)
{
    // Module 5 and message 5 give 0x50005. The shift and the OR keep the two apart because the
    // parser holds both numbers to 1..0xffff.
    return mod.number << 16 | m.number;
}

rlmc_def_t definition(const module &mod, const message &m)
{
    rlmc_def_t d;
    // The types below are ORed into arg_types and so need it to start at 0; clearing also fixes
    // the bytes after the two strings.
    memset(&d, 0, sizeof d);
    d.msg_id = message_id(mod, m);
    d.msg_class = m.msg_class;
    d.severity = m.severity;
    snprintf(d.text_id, sizeof d.text_id, "%s", m.text_id.c_str());
    snprintf(d.tmpl, sizeof d.tmpl, "%s", m.tmpl.c_str());
    // Argument a takes bits 2a and 2a + 1, the layout raslog_build takes apart with the same shift
    // and mask. For a string and two integers that is the string's code, an integer's shifted by 2
    // and another's by 4.
    for (size_t a = 0; a < m.args.size() && a < RASLOG_MAX_ARGS; ++a)
        d.arg_types |= (uint32_t)(m.args[a].type & 3) << (2 * a);
    d.arg_count = (int32_t)m.args.size();
    return d;
}

// LOGD-5 becomes LOGD_5. Other characters are left alone, so the result is a valid C name only for
// a text id that passed the checks in message_line.
std::string c_name(const std::string &text_id)
{
    std::string n = text_id;
    for (char &c : n)
        if (c == '-')
            c = '_';
    return n;
}

// The way back from a type to the word that an arg line uses for it; a new type has to be added
// both here and in message_field, or it would come out as "double".
const char *type_keyword(int type)
{
    switch (type) {
    case RASLOG_ARG_STR:
        return "string";
    case RASLOG_ARG_INT:
        return "int";
    case RASLOG_ARG_INT2:
        return "int2";
    default:
        return "double";
    }
}

// For text meant for people, where int and int2 are one word; raslog_build likewise accepts either
// of them where the other is declared.
const char *type_prose(int type)
{
    switch (type) {
    case RASLOG_ARG_STR:
        return "string";
    case RASLOG_ARG_INT:
    case RASLOG_ARG_INT2:
        return "integer";
    default:
        return "double";
    }
}

} // namespace catalog_file
