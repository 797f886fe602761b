# raslog-catalog.cmake - a program's own catalog of messages in its CMake
# build, from find_package(raslog):
#
#   raslog_catalog(<target> FILE <file.catalog> [INSTALL])
#
# checks the catalog with dodarir-catalog (a file with an error fails the
# build with its file:line:column diagnostics) and makes the C header of its
# typed calls, <dodarir/catalog/<stem>.h>, on <target>'s include path. With
# INSTALL, the checked catalog goes to <datadir>/dodarir/catalog, where the
# daemon loads it, and its message reference raslog-<module>(7) to man7.
#
# RASLOG_CATALOG_TOOL is the dodarir-catalog that runs: by default the one
# installed with the library, through CMAKE_CROSSCOMPILING_EMULATOR when the
# build is a cross build (or set it to one that runs on the build machine).
include_guard(GLOBAL)
include(GNUInstallDirs)

function(raslog_catalog target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "INSTALL" "FILE" "")
  if(NOT arg_FILE)
    message(FATAL_ERROR "raslog_catalog(${target}): FILE <file.catalog> is missing")
  endif()
  get_filename_component(file ${arg_FILE} ABSOLUTE)
  get_filename_component(stem ${file} NAME_WE)
  set(tool ${RASLOG_CATALOG_TOOL})
  if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR AND RASLOG_CATALOG_TOOL STREQUAL
                                                                RASLOG_CATALOG_TOOL_INSTALLED)
    set(tool ${CMAKE_CROSSCOMPILING_EMULATOR} ${RASLOG_CATALOG_TOOL})
  endif()

  set(dir ${CMAKE_CURRENT_BINARY_DIR}/raslog_catalog)
  set(header ${dir}/include/dodarir/catalog/${stem}.h)
  set(copy ${dir}/${stem}.catalog)
  file(MAKE_DIRECTORY ${dir}/include/dodarir/catalog)
  add_custom_command(OUTPUT ${header} ${copy}
    COMMAND ${tool} header ${file} -o ${header}
    COMMAND ${tool} copy ${file} -o ${copy}
    DEPENDS ${file} VERBATIM
    COMMENT "dodarir-catalog: ${stem}.catalog")
  target_sources(${target} PRIVATE ${header})
  target_include_directories(${target} PRIVATE ${dir}/include)

  if(arg_INSTALL)
    # the module's name, for its page: read from the module line
    file(STRINGS ${file} module_line REGEX "^module[ \t]" LIMIT_COUNT 1)
    string(REGEX REPLACE "^module[ \t]+([^ \t]+).*" "\\1" module "${module_line}")
    string(TOLOWER "${module}" module)
    set(man ${dir}/raslog-${module}.7)
    add_custom_command(OUTPUT ${man}
      COMMAND ${tool} man ${file} -o ${man}
      DEPENDS ${file} VERBATIM)
    target_sources(${target} PRIVATE ${man} ${copy})
    install(FILES ${copy} DESTINATION ${CMAKE_INSTALL_DATADIR}/dodarir/catalog)
    install(FILES ${man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man7)
  endif()
endfunction()
