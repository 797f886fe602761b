# The control processor's package (cpack -G DEB in a cross build directory;
# the native packages come from debian/), made from the same
# install rules: prefix /usr, binaries stripped, the dependencies found by
# dpkg-shlibdeps on a native build. The cross build for the control
# processor gives the powerpc package; dpkg-shlibdeps cannot read its
# libraries, so its dependencies are named here.
set(CPACK_PACKAGE_NAME dodarir)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the dodarir developers")
set(CPACK_PACKAGE_CONTACT "dodarir developers <dodarir@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "RAS log daemon of the switch's control processor")
set(CPACK_PACKAGE_DESCRIPTION
    "dodarir takes every RAS log message of the switch's daemons, queues it and
delivers it to the console, syslog, the SEEPROM error log and the flash log,
each through its own filter, runs the operator's trigger commands and serves
the management service that dodarir-ctl uses. The package holds the daemon,
dodarir-ctl, dodarir-log, the catalog tool dodarir-catalog, the message
catalogs of the daemon's own notices and of the demonstration messages with
their reference pages, the man pages, a systemd unit, bash completion and
example settings, trigger and rsyslog files, and the RAS log library that
other programs log through (libraslog, its header, pkg-config file and CMake
package).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# Install with DESTDIR into the staging tree, so that the unit's absolute
# directory (/lib/systemd/system) lands inside the package.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The RAS log library in the package: its shlibs entry, and the linker cache
# updated by the ldconfig trigger; the maintainer scripts given here take the
# place of the generator's, which would run ldconfig themselves.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/cpack-deb/triggers
    ${PROJECT_SOURCE_DIR}/cmake/cpack-deb/postinst ${PROJECT_SOURCE_DIR}/cmake/cpack-deb/postrm)
if(CMAKE_CROSSCOMPILING)
  if(CMAKE_SYSTEM_PROCESSOR STREQUAL "powerpc")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE powerpc)
  else()
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${CMAKE_SYSTEM_PROCESSOR})
  endif()
  # The daemon links the C++ runtime in; the tools use it shared; 32-bit
  # targets take 64-bit atomics from libatomic.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.36), libstdc++6 (>= 12), libgcc-s1 (>= 3.0)")
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libatomic1 (>= 4.8)")
  endif()
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
