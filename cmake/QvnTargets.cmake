# Shared build rules for the project's own targets: warnings as errors and the
# sanitizer flags apply to our code only, never to third-party code.

set(QVN_WARNINGS -Wall -Wextra -Werror -Wno-unused-parameter)
# Locks, the members they guard and the functions that need them are
# annotated (platform/thread_annotations.h); clang checks them. The fuzz build
# is the clang build CI runs, and it compiles the libraries its targets link.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND QVN_WARNINGS -Wthread-safety)
endif()

# gold links our executables in half the time of the default linker, and the
# build links some ninety of them.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=gold QVN_HAVE_GOLD)
  if(QVN_HAVE_GOLD)
    add_link_options(-fuse-ld=gold)
  endif()
endif()

if(QVN_SANITIZE)
  string(REPLACE "," ";" _qvn_san_list "${QVN_SANITIZE}")
  set(QVN_SAN_FLAGS -fsanitize=${QVN_SANITIZE} -fno-omit-frame-pointer)
  if("undefined" IN_LIST _qvn_san_list)
    list(APPEND QVN_SAN_FLAGS -fno-sanitize-recover=undefined)
  endif()
  add_compile_options(${QVN_SAN_FLAGS})
  # AddressSanitizer's tests run much faster at -O1 than at the Debug build's
  # -O0; -O1 still keeps the frame pointers and the checks the reports need.
  if("address" IN_LIST _qvn_san_list)
    add_compile_options($<$<CONFIG:Debug>:-O1>)
  endif()
  # The sanitizers' reports need only the line tables; full debug information
  # costs a fifth of these builds' compile time.
  add_compile_options($<$<CONFIG:Debug>:-g1>)
  add_link_options(${QVN_SAN_FLAGS})
  # With the sanitizers' instrumentation GCC's may-be-uninitialized analysis
  # reports library code it cannot follow (std::function inside std::regex at
  # -O1); the default build keeps the warning as an error. Clang (the fuzz
  # build) has no such warning.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND QVN_WARNINGS -Wno-maybe-uninitialized)
  endif()
endif()

# Test sources are compiled without optimisation in every build: they are most
# of the compile time (GoogleTest's macros are costly to optimise) and little
# of the run time, which is spent in the product code. That code, and the
# simulators the tests drive, keep the build type's level. Under the
# sanitizers full debug information costs as much again; their reports need
# only the line tables.
set(QVN_TEST_COMPILE_OPTIONS -O0)
if(QVN_SANITIZE)
  list(APPEND QVN_TEST_COMPILE_OPTIONS -g1)
endif()
# Each test executable's sources are compiled as one unit: they share
# GoogleTest's and our fixtures' template instantiations, which the compiler
# otherwise generates again for every source (a third of the tests' compile
# time). The sources' file-local helpers must then have distinct names. In a
# unit made of included files GCC takes a fixture in an anonymous namespace
# for one declared in a header; that warning means nothing here. Turn it off
# (-DQVN_TEST_UNITY=OFF) for a quicker rebuild after editing one test source.
option(QVN_TEST_UNITY "Compile each test executable's sources as one unit" ON)
if(QVN_TEST_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND QVN_TEST_COMPILE_OPTIONS -Wno-subobject-linkage)
endif()

function(qvn_target_defaults target)
  target_compile_options(${target} PRIVATE ${QVN_WARNINGS})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()

# qvn_library(<name> [SOURCES ...] [GLOB] [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# GLOB takes every .cpp of the calling folder (not its subfolders); GLOB_DIRS
# names further folders (relative to the calling one) whose .cpp files it takes.
function(qvn_library name)
  cmake_parse_arguments(A "GLOB" "" "SOURCES;GLOB_DIRS;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  set(srcs ${A_SOURCES})
  if(A_GLOB)
    file(GLOB globbed CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    list(APPEND srcs ${globbed})
  endif()
  foreach(d IN LISTS A_GLOB_DIRS)
    file(GLOB globbed CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp)
    list(APPEND srcs ${globbed})
  endforeach()
  if(NOT srcs)
    # A library whose folder has no sources yet still links, so the layering
    # stands before every layer is filled in.
    set(placeholder ${CMAKE_CURRENT_BINARY_DIR}/${name}_placeholder.cpp)
    file(WRITE ${placeholder} "namespace { [[maybe_unused]] int placeholder_${name}; }\n")
    set(srcs ${placeholder})
  endif()
  add_library(${name} STATIC ${srcs})
  qvn_target_defaults(${name})
  if(A_PUBLIC_DEPS)
    target_link_libraries(${name} PUBLIC ${A_PUBLIC_DEPS})
  endif()
  if(A_PRIVATE_DEPS)
    target_link_libraries(${name} PRIVATE ${A_PRIVATE_DEPS})
  endif()
endfunction()

# qvn_headers(<name> SOURCES ... [PUBLIC_DEPS ...])
# Header-only pieces (the simulators' harness, fixtures that test groups share)
# as an INTERFACE library: a target that includes them links it, so the layer
# check (tools/check-layers.sh) finds the edge in the CMake files like any other.
function(qvn_headers name)
  cmake_parse_arguments(A "" "" "SOURCES;PUBLIC_DEPS" ${ARGN})
  add_library(${name} INTERFACE ${A_SOURCES})
  if(A_PUBLIC_DEPS)
    target_link_libraries(${name} INTERFACE ${A_PUBLIC_DEPS})
  endif()
endfunction()

include(GoogleTest)
find_package(GTest REQUIRED)

# Tests that bind the programs' fixed UDP ports each run in a network namespace
# of their own (tests/support/netns_run.cpp), so they run in parallel. Where the
# machine refuses an unprivileged user namespace they share the machine's
# network, and the "udp_ports" resource lock runs them one after another.
execute_process(COMMAND unshare --user --net true
                RESULT_VARIABLE _qvn_unshare_result OUTPUT_QUIET ERROR_QUIET)
if(_qvn_unshare_result STREQUAL "0")
  set(QVN_PRIVATE_NET ON)
  set(QVN_UDP_PORTS_LOCK "")
else()
  set(QVN_PRIVATE_NET OFF)
  set(QVN_UDP_PORTS_LOCK RESOURCE_LOCK udp_ports)
  message(STATUS "No user namespaces here: the fixed-UDP-port tests run one at a time")
endif()
# The launcher to put before a test command (add_test) that binds fixed UDP
# ports; give that test ${QVN_UDP_PORTS_LOCK} among its properties. A plain
# path, since CMake does not expand an emulator's generator expressions.
set(QVN_NETNS_RUN ${CMAKE_BINARY_DIR}/tests/support/qvn-netns-run)

# qvn_test(<name> SOURCES ... | GLOB  LIBS ... [LABELS ...])
# One test executable; its cases are discovered into CTest one by one. Every
# test links the header-only test support (tests/support/).
# Label "tsan" marks the tests that the thread-sanitizer build runs;
# RESOURCE_LOCK takes CTest resource locks; "udp_ports" (the programs' fixed
# UDP ports) instead runs the executable, also when named in add_test, under
# the namespace launcher and keeps the lock only where that is refused.
function(qvn_test name)
  cmake_parse_arguments(A "GLOB" "" "SOURCES;LIBS;LABELS;RESOURCE_LOCK" ${ARGN})
  set(srcs ${A_SOURCES})
  if(A_GLOB)
    file(GLOB globbed CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    list(APPEND srcs ${globbed})
  endif()
  add_executable(${name} ${srcs})
  qvn_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${A_LIBS} qvn_test_support GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_options(${name} PRIVATE ${QVN_TEST_COMPILE_OPTIONS})
  if(QVN_TEST_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  endif()
  if(TARGET qvn_test_pch)
    target_precompile_headers(${name} REUSE_FROM qvn_test_pch)
  endif()
  set(props)
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  if("udp_ports" IN_LIST A_RESOURCE_LOCK)
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${QVN_NETNS_RUN})
    add_dependencies(${name} qvn-netns-run)
    if(QVN_PRIVATE_NET)
      list(REMOVE_ITEM A_RESOURCE_LOCK udp_ports)
    endif()
  endif()
  if(A_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${A_RESOURCE_LOCK}")
  endif()
  if("tsan" IN_LIST A_LABELS)
    set_property(GLOBAL APPEND PROPERTY QVN_TSAN_TESTS ${name})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 ${props})
endfunction()
