# Imported targets for the Debian packages the core builds on (installed by scripts/install-deps):
#   tilo::wxbase     wxWidgets 3.2, base component only (no GUI)
#   tilo::daemon     libdaemon
#   tilo::tinyxml    TinyXML 2.6 with its standard-string interface
#   tilo::allocator  tcmalloc minimal for the executable; nothing in sanitizer builds, whose own
#                    allocator must stay in place
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

find_program(WX_CONFIG NAMES wx-config REQUIRED)
execute_process(COMMAND ${WX_CONFIG} --version=3.2 --cxxflags base
                OUTPUT_VARIABLE WX_CXXFLAGS OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${WX_CONFIG} --version=3.2 --libs base
                OUTPUT_VARIABLE WX_LIBS OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
separate_arguments(WX_CXXFLAGS UNIX_COMMAND "${WX_CXXFLAGS}")
separate_arguments(WX_LIBS UNIX_COMMAND "${WX_LIBS}")
add_library(tilo::wxbase INTERFACE IMPORTED)
target_compile_options(tilo::wxbase INTERFACE $<$<COMPILE_LANGUAGE:CXX>:${WX_CXXFLAGS}>)
target_link_libraries(tilo::wxbase INTERFACE ${WX_LIBS})

pkg_check_modules(LIBDAEMON REQUIRED IMPORTED_TARGET libdaemon)
pkg_check_modules(LIBELF REQUIRED IMPORTED_TARGET libelf)
add_library(tilo::daemon ALIAS PkgConfig::LIBDAEMON)

find_path(TINYXML_INCLUDE_DIR tinyxml.h REQUIRED)
find_library(TINYXML_LIBRARY tinyxml REQUIRED)
add_library(tilo::tinyxml INTERFACE IMPORTED)
target_include_directories(tilo::tinyxml INTERFACE ${TINYXML_INCLUDE_DIR})
target_compile_definitions(tilo::tinyxml INTERFACE TIXML_USE_STL)
target_link_libraries(tilo::tinyxml INTERFACE ${TINYXML_LIBRARY})

add_library(tilo::allocator INTERFACE IMPORTED)
if(NOT TILO_SANITIZE)
  pkg_check_modules(TCMALLOC REQUIRED IMPORTED_TARGET libtcmalloc_minimal)
  target_link_libraries(tilo::allocator INTERFACE PkgConfig::TCMALLOC)
  target_compile_options(tilo::allocator INTERFACE -fno-builtin-malloc -fno-builtin-calloc
                                                   -fno-builtin-realloc -fno-builtin-free)
endif()
