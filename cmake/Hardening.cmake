# Build flags for what is installed and packaged. Every build carries debug information, which
# the packages move into their -dbgsym packages (see cmake/Install.cmake). tilo_harden(targets...)
# gives the installed targets, and the library they are made of, Debian's hardening set:
#
#   -fstack-protector-strong    canaries in every function with a local array or address taken
#   -D_FORTIFY_SOURCE=2         checked string and memory calls; needs optimisation, so only in
#                               the optimised configurations
#   -Wformat -Werror=format-security
#                               no printf-style call with a non-literal format and no arguments
#   PIE                         position-independent executables (address space randomisation)
#   -z relro -z now             relocations resolved at start, then made read-only (bindnow)
#
# Tests, test plug-ins and benchmarks are not hardened: they are never installed. The sanitizer
# builds are not hardened either: their runtimes intercept the very calls that fortification
# replaces, and they are never packaged.
add_compile_options(-g)
# The debug information names source files relative to the source tree, not by the path of
# whichever machine built the package (Debian's reproducible-build rule); gdb finds them with
# `directory /path/to/source`.
add_compile_options(-fdebug-prefix-map=${PROJECT_SOURCE_DIR}=.)
cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${PROJECT_BINARY_DIR}" binary_dir_inside)
if(NOT binary_dir_inside)
  add_compile_options(-fdebug-prefix-map=${PROJECT_BINARY_DIR}=./build)
endif()

if(NOT TILO_SANITIZE)
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES C CXX)
endif()

function(tilo_harden)
  if(TILO_SANITIZE)
    return()
  endif()
  foreach(target IN LISTS ARGN)
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    target_compile_options(${target} PRIVATE -fstack-protector-strong -Wformat
                                             -Werror=format-security)
    target_compile_definitions(
      ${target} PRIVATE $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
    target_link_options(${target} PRIVATE LINKER:-z,relro LINKER:-z,now)
  endforeach()
endfunction()
