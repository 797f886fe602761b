# dodarir_catalog(FILE <path> [TOOL <command...>] [INSTALL])
#
# What a module's catalog file gives the build, made by dodarir-catalog (which
# checks the file first: a file with an error fails the build, with its
# file:line:column diagnostics):
#   <bin>/catalog/<stem>.catalog             the checked copy: the build tree's
#                                            catalog directory, for the tests
#   <bin>/include/dodarir/catalog/<stem>.h   the typed log calls
#   <bin>/man/raslog-<module>.7              the message reference, a man page
#   <bin>/messages/<module>.md               and a Markdown page
# The target dodarir_catalogs (built by ALL) depends on all of them. INSTALL
# puts the copy in <datadir>/dodarir/catalog, the man page (compressed) in
# man7 and the Markdown page in <docdir>/messages. TOOL is the command that
# runs the catalog tool (default: dodarir_catalog_tool, the dodarir-catalog
# target of this build, through the cross build's emulator when there is
# one). A cross build without an emulator copies the file unchecked and
# makes nothing else.
if(NOT TARGET dodarir_catalogs)
  add_custom_target(dodarir_catalogs ALL)
endif()
include(GNUInstallDirs)
find_program(GZIP_PROGRAM gzip REQUIRED)

# The command that runs this build's dodarir-catalog: through the cross
# build's emulator, and empty in a cross build that has none.
set(dodarir_catalog_tool $<TARGET_FILE:dodarir-catalog>)
if(CMAKE_CROSSCOMPILING)
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    set(dodarir_catalog_tool ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:dodarir-catalog>)
  else()
    set(dodarir_catalog_tool "")
  endif()
endif()

function(dodarir_catalog)
  cmake_parse_arguments(PARSE_ARGV 0 arg "INSTALL" "FILE" "TOOL")
  get_filename_component(file ${arg_FILE} ABSOLUTE)
  get_filename_component(stem ${file} NAME_WE)
  # The module's name, for the page names: read from its module line, and
  # read again when the file changes.
  file(STRINGS ${file} module_line REGEX "^module[ \t]" LIMIT_COUNT 1)
  string(REGEX REPLACE "^module[ \t]+([^ \t]+).*" "\\1" module "${module_line}")
  if(module STREQUAL "" OR module STREQUAL module_line)
    set(module ${stem})
  endif()
  string(TOLOWER ${module} lmodule)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})

  set(tool ${arg_TOOL})
  set(tool_dep "")
  set(runnable ON)
  if(NOT tool)
    set(tool ${dodarir_catalog_tool})
    set(tool_dep dodarir-catalog)
    if(NOT tool)
      set(runnable OFF)
    endif()
  endif()

  set(copy ${PROJECT_BINARY_DIR}/catalog/${stem}.catalog)
  set(header ${PROJECT_BINARY_DIR}/include/dodarir/catalog/${stem}.h)
  set(man ${PROJECT_BINARY_DIR}/man/raslog-${lmodule}.7)
  set(md ${PROJECT_BINARY_DIR}/messages/${lmodule}.md)
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/catalog ${PROJECT_BINARY_DIR}/include/dodarir/catalog
       ${PROJECT_BINARY_DIR}/man ${PROJECT_BINARY_DIR}/messages)
  if(NOT runnable)
    message(WARNING "dodarir: ${file}: no emulator to run dodarir-catalog; copied unchecked, "
                    "no header or message reference made")
    add_custom_command(OUTPUT ${copy} COMMAND ${CMAKE_COMMAND} -E copy ${file} ${copy}
                       DEPENDS ${file} VERBATIM)
    add_custom_target(dodarir_catalog_${stem} DEPENDS ${copy})
    add_dependencies(dodarir_catalogs dodarir_catalog_${stem})
    if(arg_INSTALL)
      install(FILES ${copy} DESTINATION ${CMAKE_INSTALL_DATADIR}/dodarir/catalog)
    endif()
    return()
  endif()

  # The man page's date is the one of the last commit that touched the
  # file, as the source tree holds it, so the page is the same at every build.
  set(date_args "")
  find_package(Git QUIET)
  if(GIT_FOUND AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%cs -- ${file}
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE date
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(date MATCHES "^[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]$")
      set(date_args --date ${date})
    endif()
  endif()

  add_custom_command(OUTPUT ${copy} COMMAND ${tool} copy ${file} -o ${copy}
                     DEPENDS ${file} ${tool_dep} VERBATIM)
  add_custom_command(OUTPUT ${header} COMMAND ${tool} header ${file} -o ${header}
                     DEPENDS ${file} ${tool_dep} VERBATIM)
  add_custom_command(OUTPUT ${man} ${man}.gz
                     COMMAND ${tool} man ${file} -o ${man} ${date_args}
                     COMMAND ${GZIP_PROGRAM} -9 -n -c ${man} > ${man}.gz
                     DEPENDS ${file} ${tool_dep} VERBATIM)
  add_custom_command(OUTPUT ${md} COMMAND ${tool} markdown ${file} -o ${md}
                     DEPENDS ${file} ${tool_dep} VERBATIM)
  add_custom_target(dodarir_catalog_${stem} DEPENDS ${copy} ${header} ${man}.gz ${md})
  add_dependencies(dodarir_catalogs dodarir_catalog_${stem})
  if(arg_INSTALL)
    install(FILES ${copy} DESTINATION ${CMAKE_INSTALL_DATADIR}/dodarir/catalog)
    install(FILES ${man}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man7)
    install(FILES ${md} DESTINATION ${CMAKE_INSTALL_DOCDIR}/messages)
  endif()
endfunction()
