# TILO_SANITIZE=address builds everything (plug-ins included) with ASan and UBSan, TILO_SANITIZE=thread
# with TSan. Sanitizer builds cannot use tcmalloc: see cmake/Dependencies.cmake.
if(TILO_SANITIZE STREQUAL "address")
  set(TILO_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
                           -fno-omit-frame-pointer)
elseif(TILO_SANITIZE STREQUAL "thread")
  set(TILO_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT TILO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TILO_SANITIZE must be empty, 'address' or 'thread', not '${TILO_SANITIZE}'")
endif()
if(TILO_SANITIZER_FLAGS)
  add_compile_options(${TILO_SANITIZER_FLAGS})
  add_link_options(${TILO_SANITIZER_FLAGS})
  add_compile_definitions(TILO_SANITIZER_BUILD=1)
endif()

# The ASan+UBSan build with clang also builds the fuzz targets; everything is compiled with the
# fuzzer's coverage instrumentation so that it can steer into the library's code.
if(TILO_SANITIZE STREQUAL "address" AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(TILO_FUZZ ON)
  add_compile_options(-fsanitize=fuzzer-no-link)
else()
  set(TILO_FUZZ OFF)
endif()
