/*
 * catalog_file.h - the text form of one module's message catalog (the format
 * of docs/catalog-format.md): the parser with its exact diagnostics and the
 * definition blocks made from a parsed file. Defined in catalog_file.cpp;
 * used by the run-time loader (raslog_catalog.cpp) and by dodarir-catalog, so
 * the tool checks a file with the very code that loads it. Pure functions of
 * their input, safe from any thread.
 */
#ifndef DODARIR_PLATFORM_CATALOG_FILE_H
#define DODARIR_PLATFORM_CATALOG_FILE_H

#include <cstdint>
#include <string>
#include <vector>

#include "raslog_msg.h"

namespace catalog_file
{

constexpr int TEXT_ID_MAX = 9;       /* trigger lines name ids of at most 9 characters */
constexpr int MODULE_NAME_MAX = 8;   /* upper-case letters and digits */
constexpr int ARG_NAME_MAX = 31;     /* a C identifier of lower-case letters, digits, '_' */
constexpr size_t FILE_MAX = 1 << 20; /* bytes of one catalog file */
constexpr int DIAG_MAX = 50;         /* diagnostics kept; the parse stops counting past them */

/* One argument of a message: its name and RASLOG_ARG_* type. */
struct argument {
    std::string name;
    int type = RASLOG_ARG_INT;
};

/* A piece of a template: literal text, or the argument of index arg. */
struct piece {
    int arg = -1; /* -1: text */
    std::string text;
};

struct message {
    uint32_t number = 0; /* 1..65535 */
    std::string text_id;
    int32_t severity = 0; /* RASLOG_CRITICAL .. RASLOG_INFO */
    uint32_t msg_class = 0;
    int32_t scope = 0; /* 1 switch-scoped, 0 chassis-scoped */
    std::vector<argument> args;
    std::string text;          /* the template as the file writes it */
    std::vector<piece> pieces; /* the template parsed */
    std::string tmpl;          /* the template as a record carries it: %N, %{N}, %% */
    std::string description;   /* paragraphs separated by "\n\n" */
    std::string action;
    int line = 0; /* of its "message" line */
};

struct module {
    std::string name;
    uint32_t number = 0; /* 1..65535; message ids are number << 16 | message */
    std::string description;
    std::vector<message> messages; /* in file order */
};

/* One finding, at a line and column (both from 1; a column counts
 * characters, a tab as one). */
struct diagnostic {
    int line = 0;
    int column = 0;
    bool warning = false; /* a warning does not refuse the file */
    std::string text;
};

struct result {
    module mod;
    std::vector<diagnostic> diags; /* in line order */
    bool ok() const;               /* no error among diags */
};

/* Parses the text of one catalog file. Every error found is reported; a file
 * with any error is not to be used (mod then holds what was read). */
result parse(const std::string &text);

/* "path:line:column: error: text" (or "warning:"). */
std::string format(const std::string &path, const diagnostic &d);

/* The numeric id of m in mod. */
uint32_t message_id(const module &mod, const message &m);

/* m's 160-byte definition block, as every record of it carries. */
rlmc_def_t definition(const module &mod, const message &m);

/* A text id as a C name: '-' becomes '_' ("FAN-3" -> "FAN_3"). */
std::string c_name(const std::string &text_id);

/* RASLOG_ARG_* type's name in the file ("string", "int", "int2", "double")
 * and in prose ("string", "integer", "integer", "double"). */
const char *type_keyword(int type);
const char *type_prose(int type);

} // namespace catalog_file

#endif
