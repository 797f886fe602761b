/*
 * calls.c - a program of another team as the generated headers serve it:
 * every kind of call of the DEMO messages, C99 or C++ (the same source), with
 * a raslog_send_def of its own that keeps what each call passes, checked
 * against the catalog. Built and run by tests/catalog_calls.cmake; exit 0
 * when every call passed what it should.
 */
#include <dodarir/catalog/demo.h>
#include <dodarir/catalog/logd.h>
#include <dodarir/catalog/logq.h>

#include <stdio.h>
#include <string.h>

static rlmc_def_t seen_def;
static raslog_fields_t seen_fields;
static raslog_arg_t seen_args[RASLOG_MAX_ARGS];
static int seen_nargs = -1;

int raslog_send_def(const rlmc_def_t *def, const raslog_fields_t *fields, const raslog_arg_t *args,
                    int nargs)
{
    int i;
    seen_def = *def;
    seen_fields = *fields;
    seen_nargs = nargs;
    for (i = 0; i < nargs && i < RASLOG_MAX_ARGS; ++i)
        seen_args[i] = args[i];
    return 42;
}

static int failures;

#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stderr, "calls.c:%d: %s\n", __LINE__, #cond);                                  \
            ++failures;                                                                            \
        }                                                                                          \
    } while (0)

int main(void)
{
    raslog_fields_t f = DEMO_4_FIELDS;
    short code = -7;
    int evaluated = 0;
    int i;

    CHECK(raslog_DEMO_6(NULL, "eth1", 3, code, 2.5f) == 42);
    CHECK(seen_def.msg_id == DEMO_6 && DEMO_6 == 0x100006u);
    CHECK(seen_def.severity == RASLOG_ERROR && seen_def.msg_class == 2);
    CHECK(strcmp(seen_def.text_id, "DEMO-6") == 0);
    CHECK(strcmp(seen_def.tmpl, "Demo mixed: name %1, port %2, code %3, value %4") == 0);
    CHECK(seen_def.arg_types == 0xe4u && seen_def.arg_count == 4);
    CHECK(seen_fields.sw_scope == 1 && seen_fields.sw_instance == -1);
    CHECK(seen_fields.flags == 0 && seen_fields.errlog_oid == 0);
    CHECK(seen_nargs == 4);
    CHECK(seen_args[0].type == RASLOG_ARG_STR && strcmp(seen_args[0].v.s, "eth1") == 0);
    CHECK(seen_args[1].type == RASLOG_ARG_INT && seen_args[1].v.i == 3);
    CHECK(seen_args[2].type == RASLOG_ARG_INT2 && seen_args[2].v.i == -7);
    CHECK(seen_args[3].type == RASLOG_ARG_DOUBLE && seen_args[3].v.d == 2.5);

    /* the caller's fields go through as given; each argument is evaluated once */
    f.flags = RASLOG_FLAG_FORCE_SEEPROM;
    f.errlog_oid = 0x1000;
    (void)raslog_DEMO_4(&f, (++evaluated, "once"));
    CHECK(evaluated == 1);
    CHECK(seen_fields.sw_scope == 0 && seen_fields.flags == 0x10u &&
          seen_fields.errlog_oid == 0x1000);
    CHECK(seen_def.msg_id == DEMO_4 && seen_nargs == 1 && strcmp(seen_args[0].v.s, "once") == 0);

    /* any number for a double */
    (void)raslog_DEMO_5(NULL, 21);
    CHECK(seen_args[0].type == RASLOG_ARG_DOUBLE && seen_args[0].v.d == 21.0);

    (void)raslog_DEMO_1(NULL);
    CHECK(seen_def.msg_id == DEMO_1 && seen_nargs == 0 && seen_def.arg_count == 0);

    (void)raslog_DEMO_8(NULL, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
    CHECK(seen_nargs == 16 && seen_def.arg_count == 16 && seen_def.arg_types == 0x55555555u);
    for (i = 0; i < 16; ++i)
        CHECK(seen_args[i].v.i == i + 1);
    CHECK(strstr(seen_def.tmpl, "%9 %{10} %{11}") != NULL);

    (void)raslog_LOGQ_5(NULL, 0, 7, "dodarir_q");
    CHECK(seen_def.msg_id == 0x1050005u && LOGQ_5 == 0x1050005u && RASLOG_MODULE_LOGQ == 0x105u);
    CHECK(strcmp(seen_def.tmpl,
                 "Log queue overload: %2 messages dropped on queue %3 (reason %1)") == 0);
    (void)raslog_LOGD_3(NULL);
    CHECK(seen_def.msg_id == 0x50003u && seen_def.severity == RASLOG_WARNING);

    if (failures == 0)
        printf("calls: every call passed what it should\n");
    return failures == 0 ? 0 : 1;
}
