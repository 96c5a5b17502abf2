# What `cmake --install build --prefix P` puts where, and the Debian package built from the same
# rules (`cpack -G DEB` in the build directory, prefix /usr):
#
#   P/lib/tiloserver/tiloserver         the service; it looks for plugins/ and core.xml beside
#   P/lib/tiloserver/plugins/           the path it was started by, so they share a private
#                                       directory (core.xml is written there at start)
#   P/lib/tiloserver/examples/*.so      the example plug-ins, built; copy one into plugins/
#   P/sbin/tiloserver                   a wrapper that execs the real path (a link would make the
#                                       service look for P/sbin/plugins)
#   P/bin/tiloserver-plugin-check       the plug-in check tool
#   P/include/tiloserver/tilo_plugin.h  the public plug-in header
#   P/lib/pkgconfig/tiloserver.pc       pkg-config --cflags tiloserver
#   P/lib/cmake/tiloserver/             find_package(tiloserver): tiloserver::plugin
#   P/lib/systemd/system/tiloserver.service
#   P/share/doc/tiloserver/             README, plug-in guide, example and template sources
set(TILO_INSTALL_DIR lib/tiloserver)
set(TILO_DOC_DIR share/doc/tiloserver)

install(TARGETS tiloserver RUNTIME DESTINATION ${TILO_INSTALL_DIR})
# Never writable by anyone but its owner: the service refuses a world-writable plugins/.
install(DIRECTORY DESTINATION ${TILO_INSTALL_DIR}/plugins
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                              WORLD_READ WORLD_EXECUTE)
install(TARGETS example_ticker example_printer LIBRARY DESTINATION ${TILO_INSTALL_DIR}/examples)
install(PROGRAMS packaging/tiloserver.sh DESTINATION sbin RENAME tiloserver)
install(TARGETS tiloserver-plugin-check RUNTIME DESTINATION bin)

# The plug-in SDK: the header, an interface target for CMake (tilo_plugin_sdk), a pkg-config
# file. Both put P/include on the include path, for `#include <tiloserver/tilo_plugin.h>`, and
# P/include/tiloserver too, so plug-ins that include "tilo_plugin.h" keep building.
install(FILES include/tiloserver/tilo_plugin.h DESTINATION include/tiloserver)
install(TARGETS tilo_plugin_sdk EXPORT tiloserverTargets)
install(EXPORT tiloserverTargets NAMESPACE tiloserver:: DESTINATION lib/cmake/tiloserver)
include(CMakePackageConfigHelpers)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/packaging/tiloserverConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES packaging/tiloserverConfig.cmake
              ${PROJECT_BINARY_DIR}/packaging/tiloserverConfigVersion.cmake
        DESTINATION lib/cmake/tiloserver)
configure_file(packaging/tiloserver.pc ${PROJECT_BINARY_DIR}/packaging/tiloserver.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/tiloserver.pc DESTINATION lib/pkgconfig)

# The unit names the installed executable, whose path is known only when installing. It is
# written straight into place (under DESTDIR when staging a package).
install(CODE "
  set(TILO_EXECUTABLE \"\${CMAKE_INSTALL_PREFIX}/${TILO_INSTALL_DIR}/tiloserver\")
  set(TILO_DOC_DIR \"\${CMAKE_INSTALL_PREFIX}/${TILO_DOC_DIR}\")
  set(unit \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/tiloserver.service\")
  message(STATUS \"Installing: \${unit}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/tiloserver.service.in\" \"\${unit}\" @ONLY)
")

install(FILES README.md docs/plugin-guide.md DESTINATION ${TILO_DOC_DIR})
install(DIRECTORY examples/ticker examples/printer examples/plugin-template
        DESTINATION ${TILO_DOC_DIR}/examples)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tiloserver)
set(CPACK_PACKAGE_VENDOR "tiloserver")
set(CPACK_PACKAGE_CONTACT "tiloserver maintainers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "plug-in host service that routes events between modules")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libwxbase3.2-1, libdaemon0, libtinyxml2.6.2v5, libtcmalloc-minimal4")
include(CPack)
