# What `cmake --install build --prefix P` puts where, and the Debian packages built from the same
# rules (`cpack -G DEB` in the build directory, prefix /usr). Each rule belongs to one component,
# and each component is one package:
#
# service -> tiloserver
#   P/lib/tiloserver/tiloserver         the service; it looks for plugins/ and core.xml beside
#   P/lib/tiloserver/plugins            the path it was started by: there they are links to
#   P/lib/tiloserver/core.xml           their homes under E/tiloserver/ (below)
#   P/lib/tiloserver/examples/*.so      the example plug-ins, built; copy one into plugins/
#   P/sbin/tiloserver                   a wrapper that execs the real path (a link would make the
#                                       service look for P/sbin/plugins)
#   P/bin/tiloserver-plugin-check       the plug-in check tool (operators vet a plug-in with it
#                                       before they enable it, authors while they write one)
#   P/lib/systemd/system/tiloserver.service           Type=notify, runs the service with -f
#   P/lib/systemd/system/tiloserver-forking.service   the forking daemon with its PID file
#   P/share/man/man8/tiloserver.8.gz, P/share/man/man1/tiloserver-plugin-check.1.gz
#   P/share/doc/tiloserver/             README, docs/ (the README's links resolve there),
#                                       copyright, changelog, examples/ (Prometheus alert rules,
#                                       a Grafana dashboard)
#   E/tiloserver/core.xml               the service's setting (a conffile; rewritten at start)
#   E/tiloserver/plugins/               the plug-ins enabled (links to the files under lib/) and
#                                       their settings files (*.conf, conffiles when packaged)
#   E/default/tiloserver                the service's options (TILOSERVER_OPTS, a conffile)
# where E is /etc for the prefix /usr (the packages) and P/etc for any other prefix.
#
# bridge -> tiloserver-nats-bridge (its own package: only it needs libnats)
#   P/lib/tiloserver/plugins-available/nats-bridge.so
#                                       the NATS bridge, a product plug-in that is not enabled
#                                       until an operator links it into plugins/ and gives it
#                                       its settings (docs/multi-host.md)
#   P/share/doc/tiloserver-nats-bridge/examples/nats-bridge.conf
#                                       the bridge's settings, commented, to copy beside it
#
# dev -> tiloserver-dev (architecture-independent: a header and text files)
#   P/include/tiloserver/tilo_plugin.h  the public plug-in header
#   P/include/tiloserver/tilo_secrets.h the rule that masks secrets in settings shown (optional)
#   P/include/tiloserver/tilo_settings_keys.h how settings keys are judged against those declared
#   P/share/pkgconfig/tiloserver.pc     pkg-config --cflags tiloserver
#   P/share/cmake/tiloserver/           find_package(tiloserver): tiloserver::plugin
#   P/share/doc/tiloserver-dev/         plug-in guide, example and template sources, copyright,
#                                       changelog
#
# The binaries of the service and bridge packages are stripped; their debug information goes
# into tiloserver-dbgsym and tiloserver-nats-bridge-dbgsym.
# What is installed, and the libraries it is made of, is built hardened (cmake/Hardening.cmake).
tilo_harden(tilo_runtime tilo_events tilo_monitor tilo_core tilo_app tiloserver
            tiloserver-plugin-check example_ticker example_printer nats_bridge nats_bridge_parts)

set(TILO_INSTALL_DIR lib/tiloserver)
set(TILO_DOC_DIR share/doc/tiloserver)
set(TILO_DEV_DOC_DIR share/doc/tiloserver-dev)
# The prefix of the packages; the maintainer scripts name paths under it.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Install-script code that sets `etc` to where the settings go for the prefix being installed to:
# /etc for /usr, P/etc for any other prefix (see "settings under /etc" below).
set(TILO_SETTINGS_ROOT_CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(etc /etc)
  else()
    set(etc \"\${CMAKE_INSTALL_PREFIX}/etc\")
  endif()")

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
install(TARGETS example_ticker example_printer LIBRARY DESTINATION ${TILO_INSTALL_DIR}/examples
        COMPONENT service)
install(TARGETS nats_bridge LIBRARY DESTINATION ${TILO_INSTALL_DIR}/plugins-available
        COMPONENT bridge)
install(PROGRAMS packaging/tiloserver.sh DESTINATION sbin RENAME tiloserver COMPONENT service)
install(TARGETS tiloserver-plugin-check RUNTIME DESTINATION bin COMPONENT service)

# The units name the installed executable and its directory, known only when installing: they
# are written straight into place (under DESTDIR when staging a package). Both share one
# sandbox, kept in its own file.
install(CODE "
  set(TILO_EXECUTABLE \"\${CMAKE_INSTALL_PREFIX}/${TILO_INSTALL_DIR}/tiloserver\")
  ${TILO_SETTINGS_ROOT_CODE}
  set(TILO_SETTINGS_DIR \"\${etc}/tiloserver\")
  set(TILO_DEFAULTS_FILE \"\${etc}/default/tiloserver\")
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
foreach(doc_dir_component IN ITEMS "${TILO_DOC_DIR}|service" "${TILO_DEV_DOC_DIR}|dev"
                                   "share/doc/tiloserver-nats-bridge|bridge")
  string(REPLACE "|" ";" pair "${doc_dir_component}")
  list(GET pair 0 doc_dir)
  list(GET pair 1 component)
  install(FILES packaging/copyright DESTINATION ${doc_dir} COMPONENT ${component})
  tilo_install_gzipped(${PROJECT_BINARY_DIR}/packaging/changelog ${doc_dir} changelog ${component})
endforeach()
# What an operator reads before upgrading (apt-listchanges shows it): the service's package only.
configure_file(packaging/NEWS ${PROJECT_BINARY_DIR}/packaging/NEWS.Debian @ONLY)
tilo_install_gzipped(${PROJECT_BINARY_DIR}/packaging/NEWS.Debian ${TILO_DOC_DIR} NEWS.Debian service)
# Prometheus alert rules and a Grafana dashboard over the metrics, to load into either.
install(FILES packaging/monitoring/tiloserver-alerts.yml packaging/monitoring/tiloserver-dashboard.json
        DESTINATION ${TILO_DOC_DIR}/examples COMPONENT service)
# The README links to docs/NAME.md: the documents keep that place beside it.
install(FILES README.md DESTINATION ${TILO_DOC_DIR} COMPONENT service)
install(FILES docs/architecture.md docs/metrics.md docs/multi-host.md docs/reliability.md
        docs/plugin-guide.md docs/performance.md docs/performance-changelog.md
        DESTINATION ${TILO_DOC_DIR}/docs COMPONENT service)

# --- settings under /etc ----------------------------------------------------------------------
# What an operator edits lives under E/tiloserver/ (E: /etc for the prefix /usr, else P/etc, as
# GNUInstallDirs has it), and the service's own directory under lib/ holds no setting: /usr can
# stay read-only for the service. The service itself still finds plugins/ and core.xml beside its
# executable (as a build tree, the tests and the demo have them): in P/lib/tiloserver/ they are
# links to E/tiloserver/plugins/ and E/tiloserver/core.xml, which the service follows, and the
# rewrite of core.xml replaces the file the link points to and keeps the link.
#
# A file installed with tilo_install_conffile becomes a conffile of its component's package: dpkg
# keeps an operator's changes across upgrades. NAME is its path under E (tiloserver/core.xml,
# tiloserver/plugins/x.conf, default/tiloserver); mode 0644.
function(tilo_install_conffile source name component)
  install(CODE "
    ${TILO_SETTINGS_ROOT_CODE}
    get_filename_component(directory \"\$ENV{DESTDIR}\${etc}/${name}\" DIRECTORY)
    get_filename_component(file_name \"${name}\" NAME)
    file(MAKE_DIRECTORY \"\${directory}\")
    message(STATUS \"Installing: \${directory}/\${file_name}\")
    file(COPY_FILE \"${source}\" \"\${directory}/\${file_name}\")
    file(CHMOD \"\${directory}/\${file_name}\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ
                                                          WORLD_READ)
  " COMPONENT ${component})
  set_property(GLOBAL APPEND PROPERTY TILO_CONFFILES_${component} "/etc/${name}")
endfunction()

install(CODE "
  ${TILO_SETTINGS_ROOT_CODE}
  set(lib \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${TILO_INSTALL_DIR}\")
  # Never writable by anyone but its owner: the service refuses a world-writable plugins/.
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${etc}/tiloserver/plugins\" \"\${lib}\")
  file(CHMOD \"\$ENV{DESTDIR}\${etc}/tiloserver\" \"\$ENV{DESTDIR}\${etc}/tiloserver/plugins\"
       PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                   WORLD_EXECUTE)
  # Absolute links: from /usr to /etc they cross top-level directories (Debian policy 10.5).
  foreach(name plugins core.xml)
    message(STATUS \"Installing: \${lib}/\${name} -> \${etc}/tiloserver/\${name}\")
    file(REMOVE \"\${lib}/\${name}\")
    file(CREATE_LINK \"\${etc}/tiloserver/\${name}\" \"\${lib}/\${name}\" SYMBOLIC)
  endforeach()
" COMPONENT service)
tilo_install_conffile(${PROJECT_SOURCE_DIR}/packaging/core.xml tiloserver/core.xml service)
tilo_install_conffile(${PROJECT_SOURCE_DIR}/packaging/default default/tiloserver service)
# A commented sample of the bridge's settings, to copy beside the enabled bridge. Not a conffile
# under /etc: the operator's copy holds a token or credentials and must be readable by the
# service alone, which a shipped conffile (mode 0644) is not.
install(FILES packaging/nats-bridge.conf DESTINATION share/doc/tiloserver-nats-bridge/examples
        COMPONENT bridge)

# --- dev: the plug-in SDK ----------------------------------------------------------------------
# The header, an interface target for CMake (tilo_plugin_sdk), a pkg-config file. Both put
# P/include on the include path, for `#include <tiloserver/tilo_plugin.h>`, and
# P/include/tiloserver too, so plug-ins that include "tilo_plugin.h" keep building. Nothing in
# it depends on the machine, so it lives under share/, where pkg-config and find_package look.
install(FILES include/tiloserver/tilo_plugin.h include/tiloserver/tilo_secrets.h
              include/tiloserver/tilo_settings_keys.h DESTINATION include/tiloserver COMPONENT dev)
install(TARGETS tilo_plugin_sdk EXPORT tiloserverTargets COMPONENT dev)
install(EXPORT tiloserverTargets NAMESPACE tiloserver:: DESTINATION share/cmake/tiloserver
        COMPONENT dev)
include(CMakePackageConfigHelpers)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/packaging/tiloserverConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES packaging/tiloserverConfig.cmake
              ${PROJECT_BINARY_DIR}/packaging/tiloserverConfigVersion.cmake
        DESTINATION share/cmake/tiloserver COMPONENT dev)
# The pkg-config file names the prefix it is installed under, known only when installing, so
# that the flags it gives are plain paths (-I/usr/include/tiloserver, not a path through
# share/pkgconfig/../..).
install(CODE "
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  set(TILO_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(path \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/pkgconfig/tiloserver.pc\")
  message(STATUS \"Installing: \${path}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/tiloserver.pc\" \"\${path}\" @ONLY)
" COMPONENT dev)
install(FILES docs/plugin-guide.md DESTINATION ${TILO_DEV_DOC_DIR} COMPONENT dev)
install(DIRECTORY examples/ticker examples/printer examples/plugin-template
        DESTINATION ${TILO_DEV_DOC_DIR}/examples COMPONENT dev)

# --- the Debian packages -----------------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL service dev bridge)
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
set(TILO_PACKAGED_SETTINGS_DIR /etc/tiloserver)
# The last release that kept plugins/ and core.xml as a directory and a file under /usr: an
# upgrade from it, or from an earlier one, moves the operator's files to /etc (preinst, postinst).
set(TILO_SETTINGS_UNDER_USR_UNTIL 0.1.0)
foreach(script preinst postinst prerm postrm)
  configure_file(packaging/deb/${script} ${PROJECT_BINARY_DIR}/packaging/deb/${script} @ONLY)
  list(APPEND CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/packaging/deb/${script})
endforeach()

set(CPACK_DEBIAN_BRIDGE_PACKAGE_NAME tiloserver-nats-bridge)
set(CPACK_DEBIAN_BRIDGE_PACKAGE_SECTION net)
set(CPACK_DEBIAN_BRIDGE_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_BRIDGE_DEBUGINFO_PACKAGE ON)
# The plug-in runs inside this very service: the host functions it calls are this version's.
set(CPACK_DEBIAN_BRIDGE_PACKAGE_DEPENDS "tiloserver (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_BRIDGE_DESCRIPTION "NATS bridge plug-in for the tiloserver plug-in host
A tiloserver plug-in that joins the services of several hosts through a NATS
broker or cluster: it publishes the local events its interest masks admit,
posts the events of the subjects it subscribes to into the local service, and
carries requests between hosts. Subjects can go through JetStream, which keeps
events for a host that is away.
.
The plug-in is installed in /usr/lib/tiloserver/plugins-available and is not
enabled until an operator links it into the plugins directory and gives it its
settings.")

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
# Each package's conffiles: every file its component installs with tilo_install_conffile.
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  get_property(conffiles GLOBAL PROPERTY TILO_CONFFILES_${component})
  if(conffiles)
    string(REPLACE ";" "\n" conffiles "${conffiles}")
    file(WRITE ${PROJECT_BINARY_DIR}/packaging/deb/${component}/conffiles "${conffiles}\n")
    string(TOUPPER ${component} upper)
    list(APPEND CPACK_DEBIAN_${upper}_PACKAGE_CONTROL_EXTRA
         ${PROJECT_BINARY_DIR}/packaging/deb/${component}/conffiles)
  endif()
endforeach()
include(CPack)
