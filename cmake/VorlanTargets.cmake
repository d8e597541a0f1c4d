# Helpers that give every folder of src/ the same shape: one static library made of the folder's
# *.cc files, and one test program made of its *_test.cc files, registered with CTest.

set(VORLAN_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wno-missing-field-initializers)

function(vorlan_warnings target)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${VORLAN_WARNINGS}>)
  if(VORLAN_WERROR)
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Werror>)
  endif()
endfunction()

# vorlan_library(<name> [DEPS <targets>...]): library vorlan_<name> from this folder's sources.
function(vorlan_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cc")
  list(FILTER srcs EXCLUDE REGEX "_test\\.cc$")
  if(srcs)
    add_library(vorlan_${name} STATIC ${srcs})
    target_include_directories(vorlan_${name} PUBLIC "${CMAKE_SOURCE_DIR}")
    target_link_libraries(vorlan_${name} PUBLIC ${ARG_DEPS})
    vorlan_warnings(vorlan_${name})
  else()
    add_library(vorlan_${name} INTERFACE)
    target_include_directories(vorlan_${name} INTERFACE "${CMAKE_SOURCE_DIR}")
    target_link_libraries(vorlan_${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# vorlan_tests(<name> [DEPS <targets>...] [LABELS <labels>...]): test program
# vorlan_<name>_tests from *_test.cc. The label "threads" puts the tests under ThreadSanitizer.
function(vorlan_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS;LABELS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc")
  if(NOT srcs)
    return()
  endif()
  add_executable(vorlan_${name}_tests ${srcs})
  target_link_libraries(vorlan_${name}_tests PRIVATE vorlan_${name} vorlan_testing ${ARG_DEPS}
                        GTest::gtest GTest::gmock GTest::gtest_main)
  vorlan_warnings(vorlan_${name}_tests)
  include(GoogleTest)
  gtest_discover_tests(vorlan_${name}_tests
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
    PROPERTIES ENVIRONMENT "VORLAN_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
               TIMEOUT 600
               LABELS "${ARG_LABELS}")
endfunction()
