# The typed calls of the generated catalog headers, compiled as another team
# compiles them. calls.c, every kind of call, builds without a warning as C99
# and as C++11 and C++20 (-Wall -Wextra -pedantic -Werror) and runs, checking
# what each call passes; each call of the wrong number or types of arguments
# in the table below fails to compile, without -Werror, with an error that
# names the line of the call.
#
# cmake -DCC=... -DCXX=... -DEMULATOR=... -DGENERATED=<build>/include
#       -DLIBRARY=<source>/libraslog/include -DSOURCES=<tests>/catalog_calls
#       -DWORK=<dir> -P catalog_calls.cmake
# The library's own header is used; calls.c defines raslog_send_def itself
# (nothing is linked), to see what each call hands it.
cmake_minimum_required(VERSION 3.25)
set(failures 0)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(includes -I${GENERATED} -I${LIBRARY})
separate_arguments(emulator UNIX_COMMAND "${EMULATOR}")

function(fail what)
  message(SEND_ERROR "FAILED: ${what}")
endfunction()

# The good program in each language.
foreach(lang c99 c++11 c++20)
  if(lang STREQUAL "c99")
    set(compiler ${CC})
    set(flags -std=c99 -x c)
  else()
    set(compiler ${CXX})
    set(flags -std=${lang} -x c++)
  endif()
  set(exe ${WORK}/calls-${lang})
  execute_process(
    COMMAND ${compiler} ${flags} -Wall -Wextra -pedantic -Werror ${includes}
            ${SOURCES}/calls.c -o ${exe}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    fail("calls.c as ${lang} does not build without warnings:\n${out}")
    continue()
  endif()
  execute_process(COMMAND ${emulator} ${exe} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    fail("calls.c as ${lang} ran with status ${rc}:\n${out}")
  endif()
endforeach()

# Wrong calls: each must be refused by the compiler, at its own line.
set(cases
  "raslog_DEMO_2(NULL)|one argument too few"
  "raslog_DEMO_2(NULL, 1, 2)|one argument too many"
  "raslog_DEMO_1()|the fields left out"
  "raslog_DEMO_2(NULL, \"7\")|a string for an integer"
  "raslog_DEMO_2(NULL, 7.5)|a double for an integer"
  "raslog_DEMO_3(NULL, &number)|a pointer for an integer"
  "raslog_DEMO_4(NULL, 4)|an integer for a string"
  "raslog_DEMO_4(NULL, 4.5)|a double for a string"
  "raslog_DEMO_4(NULL, &number)|a pointer to int for a string"
  "raslog_DEMO_5(NULL, \"hot\")|a string for a double"
  "raslog_DEMO_6(NULL, \"eth1\", 3, 4)|four arguments of which one is left out"
  "raslog_DEMO_11(NULL, \"hot\", 1.5)|two arguments swapped")
set(n 0)
foreach(case ${cases})
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 call)
  list(GET parts 1 what)
  math(EXPR n "${n} + 1")
  foreach(lang c cpp)
    set(src ${WORK}/wrong-${n}.${lang})
    if(lang STREQUAL "c")
      set(compiler ${CC})
      set(flags -std=c99 -x c)
    else()
      set(compiler ${CXX})
      set(flags -std=c++17 -x c++)
    endif()
    # the call is on line 5
    file(WRITE ${src} "#include <dodarir/catalog/demo.h>\n#include <stddef.h>\nint main(void)\n{\n"
                      "    int number = 3; return ${call};\n}\n")
    execute_process(COMMAND ${compiler} ${flags} -fsyntax-only ${includes} ${src}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(rc EQUAL 0)
      fail("${lang}: ${what} compiles: ${call}\n${out}")
    elseif(NOT out MATCHES "error" OR NOT out MATCHES "wrong-${n}\\.${lang}:5:[0-9]+:")
      fail("${lang}: ${what}: the error does not name the call's line: ${call}\n${out}")
    endif()
  endforeach()
endforeach()
list(LENGTH cases ncases)
message(STATUS "calls: good calls build and run as C99, C++11 and C++20; "
               "${ncases} wrong calls refused in C and C++")
