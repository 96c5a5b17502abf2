# What `cmake --install build --prefix P` puts where, and the Debian packages built from the same
# rules (`cpack -G DEB` in the build directory, prefix /usr). Each rule belongs to one component,
# and each component is one package:
#
# service -> tiloserver
#   P/lib/tiloserver/tiloserver         the service; it looks for plugins/ and core.xml beside
#   P/lib/tiloserver/plugins/           the path it was started by, so they share a private
#                                       directory (core.xml is written there at start)
#   P/lib/tiloserver/examples/*.so      the example plug-ins, built; copy one into plugins/
#   P/lib/tiloserver/plugins-available/nats-bridge.so
#                                       the NATS bridge, a product plug-in that is not enabled
#                                       until an operator links it into plugins/ and gives it
#                                       its settings (docs/multi-host.md)
#   P/sbin/tiloserver                   a wrapper that execs the real path (a link would make the
#                                       service look for P/sbin/plugins)
#   P/bin/tiloserver-plugin-check       the plug-in check tool (operators vet a plug-in with it
#                                       before they enable it, authors while they write one)
#   P/lib/systemd/system/tiloserver.service           Type=notify, runs the service with -f
#   P/lib/systemd/system/tiloserver-forking.service   the forking daemon with its PID file
#   P/share/man/man8/tiloserver.8.gz, P/share/man/man1/tiloserver-plugin-check.1.gz
#   P/share/doc/tiloserver/             README, metrics.md, multi-host.md, copyright, changelog,
#                                       examples/nats-bridge.conf (the bridge's settings, commented)
#
# dev -> tiloserver-dev (architecture-independent: a header and text files)
#   P/include/tiloserver/tilo_plugin.h  the public plug-in header
#   P/share/pkgconfig/tiloserver.pc     pkg-config --cflags tiloserver
#   P/share/cmake/tiloserver/           find_package(tiloserver): tiloserver::plugin
#   P/share/doc/tiloserver-dev/         plug-in guide, example and template sources, copyright,
#                                       changelog
#
# The service package's binaries are stripped; their debug information goes into
# tiloserver-dbgsym.
# What is installed, and the library it is made of, is built hardened (cmake/Hardening.cmake).
tilo_harden(tilocore tiloserver tiloserver-plugin-check example_ticker example_printer nats_bridge
            nats_bridge_parts)

set(TILO_INSTALL_DIR lib/tiloserver)
set(TILO_DOC_DIR share/doc/tiloserver)
set(TILO_DEV_DOC_DIR share/doc/tiloserver-dev)
# The prefix of the packages; the maintainer scripts name paths under it.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

# Whoever is answerable for the package: the Maintainer field and the changelog's trailer. The
# Debian tools' convention (DEBFULLNAME, DEBEMAIL) gives the default when both are set.
if(DEFINED ENV{DEBFULLNAME} AND DEFINED ENV{DEBEMAIL})
  set(tilo_default_maintainer "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
else()
  set(tilo_default_maintainer
      "tiloserver maintainers <maintainers@users.noreply.c-seed-c2513faa.example>")
endif()
set(TILO_PACKAGE_MAINTAINER "${tilo_default_maintainer}"
    CACHE STRING "Maintainer of the Debian packages: \"Full Name <address>\"")

# Installs SOURCE compressed as Debian wants it (gzip -9, no name or time stamp, so the same
# source always gives the same bytes) as DESTINATION/NAME.gz.
function(tilo_install_gzipped source destination name component)
  install(CODE "
    set(target \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}\")
    file(MAKE_DIRECTORY \"\${target}\")
    message(STATUS \"Installing: \${target}/${name}.gz\")
    execute_process(COMMAND gzip -9nc \"${source}\" OUTPUT_FILE \"\${target}/${name}.gz\"
                    COMMAND_ERROR_IS_FATAL ANY)
  " COMPONENT ${component})
endfunction()

# --- service ---------------------------------------------------------------------------------
install(TARGETS tiloserver RUNTIME DESTINATION ${TILO_INSTALL_DIR} COMPONENT service)
# Never writable by anyone but its owner: the service refuses a world-writable plugins/.
install(DIRECTORY DESTINATION ${TILO_INSTALL_DIR}/plugins COMPONENT service
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                              WORLD_READ WORLD_EXECUTE)
install(TARGETS example_ticker example_printer LIBRARY DESTINATION ${TILO_INSTALL_DIR}/examples
        COMPONENT service)
install(TARGETS nats_bridge LIBRARY DESTINATION ${TILO_INSTALL_DIR}/plugins-available
        COMPONENT service)
install(PROGRAMS packaging/tiloserver.sh DESTINATION sbin RENAME tiloserver COMPONENT service)
install(TARGETS tiloserver-plugin-check RUNTIME DESTINATION bin COMPONENT service)

# The units name the installed executable and its directory, known only when installing: they
# are written straight into place (under DESTDIR when staging a package). Both share one
# sandbox, kept in its own file.
install(CODE "
  set(TILO_EXECUTABLE \"\${CMAKE_INSTALL_PREFIX}/${TILO_INSTALL_DIR}/tiloserver\")
  set(TILO_SERVICE_DIR \"\${CMAKE_INSTALL_PREFIX}/${TILO_INSTALL_DIR}\")
  set(TILO_DOC_DIR \"\${CMAKE_INSTALL_PREFIX}/${TILO_DOC_DIR}\")
  file(READ \"${PROJECT_SOURCE_DIR}/packaging/unit-sandbox.in\" TILO_UNIT_SANDBOX)
  string(CONFIGURE \"\${TILO_UNIT_SANDBOX}\" TILO_UNIT_SANDBOX @ONLY)
  foreach(unit tiloserver tiloserver-forking)
    set(path \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/\${unit}.service\")
    message(STATUS \"Installing: \${path}\")
    configure_file(\"${PROJECT_SOURCE_DIR}/packaging/\${unit}.service.in\" \"\${path}\" @ONLY)
  endforeach()
" COMPONENT service)

tilo_install_gzipped(${PROJECT_SOURCE_DIR}/packaging/man/tiloserver.8 share/man/man8 tiloserver.8
                     service)
tilo_install_gzipped(${PROJECT_SOURCE_DIR}/packaging/man/tiloserver-plugin-check.1
                     share/man/man1 tiloserver-plugin-check.1 service)

# Every package carries the copyright file and the changelog in its own documentation directory.
configure_file(packaging/changelog ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
foreach(doc_dir_component IN ITEMS "${TILO_DOC_DIR}|service" "${TILO_DEV_DOC_DIR}|dev")
  string(REPLACE "|" ";" pair "${doc_dir_component}")
  list(GET pair 0 doc_dir)
  list(GET pair 1 component)
  install(FILES packaging/copyright DESTINATION ${doc_dir} COMPONENT ${component})
  tilo_install_gzipped(${PROJECT_BINARY_DIR}/packaging/changelog ${doc_dir} changelog ${component})
endforeach()
install(FILES README.md docs/metrics.md docs/multi-host.md DESTINATION ${TILO_DOC_DIR}
        COMPONENT service)
# A commented sample of the bridge's settings, to copy beside the enabled bridge.
install(FILES packaging/nats-bridge.conf DESTINATION ${TILO_DOC_DIR}/examples COMPONENT service)

# --- dev: the plug-in SDK ----------------------------------------------------------------------
# The header, an interface target for CMake (tilo_plugin_sdk), a pkg-config file. Both put
# P/include on the include path, for `#include <tiloserver/tilo_plugin.h>`, and
# P/include/tiloserver too, so plug-ins that include "tilo_plugin.h" keep building. Nothing in
# it depends on the machine, so it lives under share/, where pkg-config and find_package look.
install(FILES include/tiloserver/tilo_plugin.h DESTINATION include/tiloserver COMPONENT dev)
install(TARGETS tilo_plugin_sdk EXPORT tiloserverTargets COMPONENT dev)
install(EXPORT tiloserverTargets NAMESPACE tiloserver:: DESTINATION share/cmake/tiloserver
        COMPONENT dev)
include(CMakePackageConfigHelpers)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/packaging/tiloserverConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES packaging/tiloserverConfig.cmake
              ${PROJECT_BINARY_DIR}/packaging/tiloserverConfigVersion.cmake
        DESTINATION share/cmake/tiloserver COMPONENT dev)
configure_file(packaging/tiloserver.pc ${PROJECT_BINARY_DIR}/packaging/tiloserver.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/tiloserver.pc DESTINATION share/pkgconfig
        COMPONENT dev)
install(FILES docs/plugin-guide.md DESTINATION ${TILO_DEV_DOC_DIR} COMPONENT dev)
install(DIRECTORY examples/ticker examples/printer examples/plugin-template
        DESTINATION ${TILO_DEV_DOC_DIR}/examples COMPONENT dev)

# --- the Debian packages -----------------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL service dev)
set(CPACK_PACKAGE_NAME tiloserver)
set(CPACK_PACKAGE_VENDOR "tiloserver")
set(CPACK_PACKAGE_CONTACT "${TILO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TILO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Maintainer scripts keep mode 0755 and control files 0644 whatever the checkout's modes are.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME tiloserver)
set(CPACK_DEBIAN_SERVICE_PACKAGE_SECTION admin)
# The libraries' packages come from the binaries themselves (dpkg-shlibdeps).
set(CPACK_DEBIAN_SERVICE_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_SERVICE_DEBUGINFO_PACKAGE ON)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/deb/dbgsym.cmake)
set(CPACK_DEBIAN_SERVICE_PACKAGE_SUGGESTS tiloserver-dev)
set(CPACK_DEBIAN_SERVICE_DESCRIPTION "plug-in host service that routes events between modules
tiloserver loads plug-in modules (shared objects in its plugins directory) and
routes events between them: each plug-in posts events through a callback, and
the service delivers every event to the plug-ins whose interest masks match,
or hands a request to every plug-in that answers it. It watches the memory it
has allocated, refuses video while memory runs short, and tells the plug-ins
about it through notices.
.
This package contains the service with its systemd units, the
tiloserver-plugin-check tool, which takes one plug-in through a short life as
the service would, and two example plug-ins.")
set(TILO_PACKAGED_DIR ${CPACK_PACKAGING_INSTALL_PREFIX}/${TILO_INSTALL_DIR})
foreach(script postinst prerm postrm)
  configure_file(packaging/deb/${script} ${PROJECT_BINARY_DIR}/packaging/deb/${script} @ONLY)
  list(APPEND CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/packaging/deb/${script})
endforeach()

set(CPACK_DEBIAN_DEV_PACKAGE_NAME tiloserver-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_DEV_PACKAGE_ARCHITECTURE all)
# The check tool, which authors run on what they build, comes with the service.
set(CPACK_DEBIAN_DEV_PACKAGE_RECOMMENDS tiloserver)
set(CPACK_DEBIAN_DEV_DESCRIPTION "plug-in SDK for the tiloserver plug-in host
The one C header a tiloserver plug-in is built against: every record, entry
point, result code and threading rule it uses. With it come a pkg-config file,
a CMake package whose tiloserver_add_plugin() builds a plug-in, the plug-in
guide, the sources of the example plug-ins and a template project to start
from.")
include(CPack)
