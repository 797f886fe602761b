# What `cmake --install` puts where (GNUInstallDirs; CMAKE_INSTALL_PREFIX and
# DESTDIR are honoured): the daemon in sbin, the tools in bin, the RAS log
# library in lib with its headers, pkg-config file and CMake package, the man
# pages, the systemd unit, bash completion for the three tools, the message
# catalogs in share/dodarir/catalog (cmake/catalog.cmake), and under
# share/doc the pages, the message reference, an example settings file,
# trigger file and rsyslog fragment, and the default settings file in
# share/dodarir. Nothing is installed into /etc, so an operator's live files
# are never overwritten.
include(GNUInstallDirs)

install(TARGETS dodarir RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS dodarir-ctl dodarir-log dodarir-catalog RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The RAS log library: libraslog.so.MAJOR.MINOR.PATCH with its soname link
# and the link a build uses, libraslog.a, <dodarir/raslog.h> and the record
# layout beside it; find_package(raslog) gives raslog::raslog (shared) and
# raslog::raslog_static, pkg-config raslog the same flags (--static for the
# static library).
set_target_properties(raslog_static PROPERTIES EXPORT_NAME raslog_static)
install(TARGETS raslog raslog_static EXPORT raslog-targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
if(TARGET dodarir_sync8)
  # The PowerPC sanitizer build links every target with its compare-and-swap
  # stand-in (CMakeLists.txt), the library too: the export names it, so it is
  # installed beside the library.
  install(TARGETS dodarir_sync8 EXPORT raslog-targets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()
install(FILES libraslog/include/dodarir/raslog.h ${PROJECT_BINARY_DIR}/include/dodarir/raslog_msg.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/dodarir)
set(raslog_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/raslog)
install(EXPORT raslog-targets NAMESPACE raslog:: DESTINATION ${raslog_cmake_dir})
include(CMakePackageConfigHelpers)
set(RASLOG_BINDIR ${CMAKE_INSTALL_BINDIR})
set(RASLOG_CATALOGDIR ${CMAKE_INSTALL_DATADIR}/dodarir/catalog)
configure_package_config_file(libraslog/raslog-config.cmake.in
  ${PROJECT_BINARY_DIR}/libraslog/raslog-config.cmake INSTALL_DESTINATION ${raslog_cmake_dir}
  PATH_VARS RASLOG_BINDIR RASLOG_CATALOGDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/libraslog/raslog-config-version.cmake
  VERSION ${RASLOG_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/libraslog/raslog-config.cmake
              ${PROJECT_BINARY_DIR}/libraslog/raslog-config-version.cmake
              libraslog/raslog-catalog.cmake
        DESTINATION ${raslog_cmake_dir})
# The pkg-config file names absolute directories, so it is finished at
# install time, when the prefix is final (as the systemd unit below): the
# build fills in all but the prefix, the install the prefix.
set(RASLOG_PC_PREFIX "@CMAKE_INSTALL_PREFIX@")
foreach(d LIBDIR INCLUDEDIR BINDIR DATADIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${d}}")
    set(RASLOG_PC_${d} "${CMAKE_INSTALL_${d}}")
  else()
    set(RASLOG_PC_${d} "\${prefix}/${CMAKE_INSTALL_${d}}")
  endif()
endforeach()
set(RASLOG_PC_LIBS_PRIVATE "")
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(RASLOG_PC_LIBS_PRIVATE " -latomic")
endif()
configure_file(libraslog/raslog.pc.in ${PROJECT_BINARY_DIR}/libraslog/raslog.pc.in @ONLY)
install(CODE "
  configure_file(\"${PROJECT_BINARY_DIR}/libraslog/raslog.pc.in\"
                 \"${PROJECT_BINARY_DIR}/libraslog/install/raslog.pc\" @ONLY)
  file(INSTALL \"${PROJECT_BINARY_DIR}/libraslog/install/raslog.pc\"
       DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\")
")

# Man pages: the version filled in, compressed as Debian installs them.
find_program(GZIP_PROGRAM gzip REQUIRED)
set(dodarir_man_pages dodarir.8 dodarir-ctl.8 dodarir-log.1 dodarir-catalog.1 raslog.conf.5
    rastrigger.conf.5 dodarir-catalog.5 raslog.3)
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
  COMMAND ${GZIP_PROGRAM} -9 -n -c ${PROJECT_SOURCE_DIR}/debian/changelog > ${PROJECT_BINARY_DIR}/dist/changelog.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/debian/changelog VERBATIM)
# raslog(3) under the name of every call it describes, as links to it.
set(raslog_man_names raslog_send_def raslog_send_id raslog_send_def_wait raslog_send_id_wait
    raslog_set_wait_ms raslog_get_wait_ms raslog_lost_count raslog_unreported_count
    raslog_set_ident raslog_open raslog_close raslog_build raslog_send_record raslog_strerror
    raslog_version raslog_reload_catalogs)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/man/links)
foreach(name ${raslog_man_names})
  file(CREATE_LINK raslog.3.gz ${PROJECT_BINARY_DIR}/man/links/${name}.3.gz SYMBOLIC)
  install(FILES ${PROJECT_BINARY_DIR}/man/links/${name}.3.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
endforeach()
add_custom_target(dodarir_man ALL DEPENDS ${dodarir_man_outputs} ${PROJECT_BINARY_DIR}/dist/changelog.gz)

install(FILES dist/bash-completion/dodarir-ctl dist/bash-completion/dodarir-log
              dist/bash-completion/dodarir-catalog
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

# The pages with the plots they show; the installed README is the one for
# the installed system (dist/README.installed), not the checkout's.
file(GLOB dodarir_pages CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md ${PROJECT_SOURCE_DIR}/docs/*.png)
install(FILES ${dodarir_pages} debian/copyright ${PROJECT_BINARY_DIR}/dist/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES dist/README.installed DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME README.md)
# The settings a fresh install starts from: the Debian package copies it to
# /etc/raslog.conf when there is none (debian/dodarir.postinst).
install(FILES dist/raslog.conf DESTINATION ${CMAKE_INSTALL_DATADIR}/dodarir)
install(FILES dist/examples/raslog.conf dist/examples/rastrigger.conf
              dist/examples/rsyslog-dodarir.conf
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
# A fleet's switch and collector configurations, the table's schema and the
# test authority's script (docs/fleet.md).
install(FILES dist/fleet/rsyslog-fleet-switch.conf dist/fleet/rsyslog-fleet-collector.conf
              dist/fleet/schema.sql
        DESTINATION ${CMAKE_INSTALL_DATADIR}/dodarir/fleet)
install(PROGRAMS dist/fleet/fleet-certs DESTINATION ${CMAKE_INSTALL_DATADIR}/dodarir/fleet)
# The programs that show how to log through the library, each a directory of
# its own that builds against the installed library alone (examples/).
install(DIRECTORY examples/fan-controller examples/port-monitor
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
  # the daemon reads /usr/share/dodarir/catalog; under another prefix the
  # unit names the prefix's catalog directory
  set(catalog_dir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/dodarir/catalog\")
  if(catalog_dir STREQUAL \"/usr/share/dodarir/catalog\")
    set(DODARIR_CATALOG_ENVIRONMENT \"\")
  else()
    set(DODARIR_CATALOG_ENVIRONMENT \"Environment=DODARIR_CATALOG_DIR=\${catalog_dir}\")
  endif()
  configure_file(\"${PROJECT_SOURCE_DIR}/dist/dodarir.service.in\"
                 \"${PROJECT_BINARY_DIR}/dist/install/dodarir.service\" @ONLY)
  file(INSTALL \"${PROJECT_BINARY_DIR}/dist/install/dodarir.service\"
       DESTINATION \"\${unit_dir}\" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
")
