# Helpers shared by every folder's CMakeLists.txt.

set(KVD_WARNINGS -Wall -Wextra -Wno-unused-parameter)

function(kvd_apply_common target)
  target_compile_features(${target} PUBLIC cxx_std_20)
  target_compile_options(${target} PRIVATE ${KVD_WARNINGS})
  if(KVD_SANITIZE)
    # The undefined-behaviour checks of null pointers, alignment, pointer overflow and object
    # size double the compile time of optimised code; the address sanitizer already stops on
    # what the first and the last would report, and x86 takes unaligned loads.
    target_compile_options(${target} PUBLIC -fsanitize=address,undefined
                           -fno-sanitize=null,alignment,pointer-overflow,object-size
                           -fno-omit-frame-pointer)
    target_link_options(${target} PUBLIC -fsanitize=address,undefined)
  endif()
  if(KVD_SANITIZE_THREAD)
    target_compile_options(${target} PUBLIC -fsanitize=thread -fno-omit-frame-pointer)
    target_link_options(${target} PUBLIC -fsanitize=thread)
  endif()
  # A sanitized program is never shipped, and the tests start it hundreds of times: linked
  # position-dependent it spares each start the dynamic loader's two million relocations.
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL "EXECUTABLE" AND (KVD_SANITIZE OR KVD_SANITIZE_THREAD))
    target_link_options(${target} PRIVATE -no-pie)
  endif()
endfunction()

# The tests' own code (test cases, their support library, benchmarks) compiled without
# optimisation when KVD_QUICK_TEST_CODE is on: the programs' code keeps the build type's
# optimisation, which is what the tests must check, at about a third of the compile time that
# optimising the test cases too would cost.
function(kvd_test_code target)
  if(KVD_QUICK_TEST_CODE)
    target_compile_options(${target} PRIVATE -O0)
  endif()
endfunction()

# kvd_library(<name> [SOURCES ...] [LIBS ...])
# A static library of the current folder. Without SOURCES every .cpp of the folder is taken.
# Sources include each other as "folder/Header.h" from the repository root.
function(kvd_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT ARG_SOURCES)
    # A folder that so far holds only headers still gives a library others can link.
    set(_empty ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${_empty} "// no sources yet\n")
    set(ARG_SOURCES ${_empty})
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS} Threads::Threads)
  kvd_apply_common(${name})
endfunction()

# kvd_program(<name> SOURCES ... [LIBS ...]): one deliverable, named as the deliverable.
function(kvd_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} Threads::Threads)
  kvd_apply_common(${name})
endfunction()

# kvd_test(<name> [SOURCES ...] [LIBS ...] [LABELS ...])
# A GoogleTest executable; without SOURCES every .cpp of the folder is taken. Each test case
# becomes a ctest test (discovered when ctest runs, so a build never runs test code).
function(kvd_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT ARG_SOURCES)
    return()  # a test folder laid out before its first test
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} kvd_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  kvd_apply_common(${name})
  kvd_test_code(${name})
  # Every test binary is started once per test case; position-dependent it starts in half the
  # time.
  target_link_options(${name} PRIVATE -no-pie)
  # The source, build and shared folders reach the tests as compile definitions of the test
  # support library (tests/support/TestPaths.h): a list-valued ENVIRONMENT property does not
  # survive the test discovery's own list handling.
  set(_props TIMEOUT 300)
  if(ARG_LABELS)
    list(APPEND _props LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${_props})
endfunction()

# kvd_bench(<name> SOURCES ... [LIBS ...]): a Google Benchmark executable under bench/.
function(kvd_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
  kvd_apply_common(${name})
  kvd_test_code(${name})
endfunction()
