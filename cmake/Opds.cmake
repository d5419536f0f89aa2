# Shared build settings: one warnings target for our own code only, and the
# sanitizer switch applied to everything we compile.
add_library(opds_warnings INTERFACE)
target_compile_options(opds_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor)
if(OPDS_WERROR)
  target_compile_options(opds_warnings INTERFACE -Werror)
endif()

# 64-bit sizes, offsets and inode numbers on the 32-bit e-reader build too:
# without them stat and readdir fail with EOVERFLOW past 2 GB or where a file
# system's inode numbers or folder offsets do not fit in 32 bits.
add_compile_definitions(_FILE_OFFSET_BITS=64)

if(OPDS_SANITIZE)
  add_compile_options(-fsanitize=${OPDS_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${OPDS_SANITIZE})
endif()

# opds_module(NAME SOURCES a.cc b.cc DEPS x y): a static library opds_NAME
# whose headers are included as "NAME/file.h".
function(opds_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(opds_${name} STATIC ${M_SOURCES})
  target_include_directories(opds_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(opds_${name} PUBLIC ${M_DEPS} PRIVATE opds_warnings)
endfunction()

# opds_test(NAME SOURCES a_test.cc DEPS x y): a GoogleTest binary NAME whose
# cases are registered with CTest one by one.
function(opds_test name)
  if(NOT OPDS_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main opds_warnings)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "OPDS_TEST_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
