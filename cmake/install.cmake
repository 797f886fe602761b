# What `cmake --install` puts where (GNUInstallDirs; CMAKE_INSTALL_PREFIX and
# DESTDIR are honoured): the daemon in sbin, the tools in bin, the man pages,
# the systemd unit, bash completion for both tools, and under share/doc the
# pages, an example settings file, trigger file and rsyslog fragment. Nothing
# is installed into /etc, so an operator's live files are never overwritten.
include(GNUInstallDirs)

install(TARGETS dodarir RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS dodarir-ctl dodarir-log RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Man pages: the version filled in, compressed as Debian installs them.
find_program(GZIP_PROGRAM gzip REQUIRED)
set(dodarir_man_pages dodarir.8 dodarir-ctl.8 dodarir-log.1 raslog.conf.5 rastrigger.conf.5)
set(dodarir_man_outputs "")
foreach(page ${dodarir_man_pages})
  string(REGEX REPLACE ".*\\." "" section ${page})
  configure_file(${PROJECT_SOURCE_DIR}/docs/man/${page} ${PROJECT_BINARY_DIR}/man/${page} @ONLY)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/man/${page}.gz
    COMMAND ${GZIP_PROGRAM} -9 -n -c ${PROJECT_BINARY_DIR}/man/${page} > ${PROJECT_BINARY_DIR}/man/${page}.gz
    DEPENDS ${PROJECT_BINARY_DIR}/man/${page} VERBATIM)
  list(APPEND dodarir_man_outputs ${PROJECT_BINARY_DIR}/man/${page}.gz)
  install(FILES ${PROJECT_BINARY_DIR}/man/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/dist) # Ninja makes output directories, Make does not
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/dist/changelog.gz
  COMMAND ${GZIP_PROGRAM} -9 -n -c ${PROJECT_SOURCE_DIR}/dist/changelog > ${PROJECT_BINARY_DIR}/dist/changelog.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/dist/changelog VERBATIM)
add_custom_target(dodarir_man ALL DEPENDS ${dodarir_man_outputs} ${PROJECT_BINARY_DIR}/dist/changelog.gz)

install(FILES dist/bash-completion/dodarir-ctl dist/bash-completion/dodarir-log
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

file(GLOB dodarir_pages CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES README.md ${dodarir_pages} dist/copyright ${PROJECT_BINARY_DIR}/dist/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES dist/examples/raslog.conf dist/examples/rastrigger.conf
              dist/examples/rsyslog-dodarir.conf
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# The systemd unit names the installed daemon, so it is written at install
# time, when the prefix is final (cmake --install --prefix, CPack). Its
# directory: DODARIR_SYSTEMD_UNIT_DIR when set, else /lib/systemd/system for
# the prefix /usr (where Debian 12 keeps units) and <prefix>/lib/systemd/system
# for any other prefix (systemd reads /usr/local/lib/systemd/system too).
set(DODARIR_SYSTEMD_UNIT_DIR "" CACHE PATH "Where the systemd unit goes (empty: from the prefix)")
install(CODE "
  set(unit_dir \"${DODARIR_SYSTEMD_UNIT_DIR}\")
  if(NOT unit_dir)
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      set(unit_dir /lib/systemd/system)
    else()
      set(unit_dir \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
    endif()
  endif()
  set(DODARIR_SBINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/dist/dodarir.service.in\"
                 \"${PROJECT_BINARY_DIR}/dist/install/dodarir.service\" @ONLY)
  file(INSTALL \"${PROJECT_BINARY_DIR}/dist/install/dodarir.service\"
       DESTINATION \"\${unit_dir}\" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
")
