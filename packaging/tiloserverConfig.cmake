# find_package(tiloserver) for plug-in builds. Provides
#   tiloserver::plugin             interface target: the public plug-in header
#   TILOSERVER_PLUGIN_DIR          where plug-ins go, relative to the install prefix
#                                  (lib/tiloserver/plugins): install(TARGETS ... DESTINATION
#                                  ${TILOSERVER_PLUGIN_DIR}) follows `cmake --install --prefix`
#   TILOSERVER_PREFIX              the prefix this SDK (and its service) is installed under:
#                                  `cmake --install build --prefix ${TILOSERVER_PREFIX}` puts a
#                                  plug-in into that service's plugins/
#   TILOSERVER_SERVICE_PLUGIN_DIR  that plugins/ directory, absolute
#   tiloserver_add_plugin(name sources...)
#                                  a MODULE library named name.so (no "lib" prefix) that exports
#                                  only what is marked visible, linked to tiloserver::plugin; its
#                                  installation warns when the plug-in directory under the prefix
#                                  given is not the one the service found here reads (the
#                                  packaged service reads /usr/lib/tiloserver/plugins, which
#                                  leads to /etc/tiloserver/plugins: `--prefix /usr`)
include("${CMAKE_CURRENT_LIST_DIR}/tiloserverTargets.cmake")

get_filename_component(TILOSERVER_PREFIX "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
set(TILOSERVER_PLUGIN_DIR "lib/tiloserver/plugins")
set(TILOSERVER_SERVICE_PLUGIN_DIR "${TILOSERVER_PREFIX}/${TILOSERVER_PLUGIN_DIR}")

function(tiloserver_add_plugin name)
  add_library(${name} MODULE ${ARGN})
  set_target_properties(${name} PROPERTIES PREFIX "" C_VISIBILITY_PRESET hidden
                                           CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_link_libraries(${name} PRIVATE tiloserver::plugin)
  # At install time, when the prefix is known: a plug-in put where no service looks is the
  # mistake an operator otherwise finds only when the service runs without it.
  install(CODE "
    set(tilo_into \"\${CMAKE_INSTALL_PREFIX}/${TILOSERVER_PLUGIN_DIR}\")
    get_filename_component(tilo_into \"\${tilo_into}\" ABSOLUTE)
    if(NOT tilo_into STREQUAL \"${TILOSERVER_SERVICE_PLUGIN_DIR}\")
      message(WARNING \"${name}.so goes into \${tilo_into}, but the tiloserver whose SDK built it \"
                      \"(installed under ${TILOSERVER_PREFIX}) reads ${TILOSERVER_SERVICE_PLUGIN_DIR}: \"
                      \"install with --prefix ${TILOSERVER_PREFIX}, or copy ${name}.so into that \"
                      \"directory\")
    endif()
  ")
endfunction()
