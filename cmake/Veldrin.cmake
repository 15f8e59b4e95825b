# Helpers shared by the subsystem directories.
#
# Every subsystem directory is one library; its units are picked up by glob so that adding a
# unit (one .h + one .cpp) needs no edit of a CMake file.

# The standard headers most units include, precompiled once for every library (C++ units only);
# the libraries that use wxWidgets share a second one with the toolkit's headers (GUI).
set(VELDRIN_LIBRARY_PCH_HEADERS
  <algorithm> <array> <atomic> <cerrno> <chrono> <climits> <cstddef> <cstdint> <cstdio> <cstdlib>
  <cstring> <fstream> <functional> <map> <memory> <mutex> <set> <sstream> <string> <thread>
  <utility> <vector> <fcntl.h> <sys/stat.h> <unistd.h>)

# Units are compiled a batch at a time (unity build): most of a unit's compile is headers and
# templates it shares with its neighbours, and a batch parses and instantiates them once. A name
# a unit keeps to itself (an unnamed namespace, a static) must therefore not be defined again by
# another unit of its library: shared helpers live in a header. -DVELDRIN_UNITY_BUILD=OFF compiles
# unit by unit, which a developer may prefer while editing one unit.
option(VELDRIN_UNITY_BUILD "Compile the units of each library and test binary in batches" ON)
set(VELDRIN_UNITY_BATCH 8 CACHE STRING "Units per batch of the unity build")

# A class of a unit may hold a member of a type from the unit's unnamed namespace; GCC warns of
# that only in an included file, which a batch makes of every unit.
function(veldrin_unity target)
  if(VELDRIN_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VELDRIN_UNITY_BATCH})
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# A precompiled header is built once in a target of its own and reused by every library or test
# binary of its kind: compiling one costs as much as a batch of units, and there are two dozen
# targets. Its users must be compiled with the same flags (the test flags below for the test
# headers), or the compiler reads the headers as text again.
set(_veldrin_pch_source "${PROJECT_BINARY_DIR}/generated/PrecompiledHeader.cpp")
# Written only when its text changes, so that a new configure does not rebuild the headers.
file(CONFIGURE OUTPUT "${_veldrin_pch_source}" CONTENT "// Compiles the shared precompiled header of its target.\n")
function(veldrin_pch_target name)
  cmake_parse_arguments(ARG "GUI;TEST" "" "" ${ARGN})
  add_library(${name} OBJECT "${_veldrin_pch_source}")
  if(ARG_TEST)
    target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock Threads::Threads)
    target_precompile_headers(${name} PRIVATE ${VELDRIN_TEST_PCH_HEADERS})
    veldrin_test_flags(${name})
  else()
    foreach(_header IN LISTS VELDRIN_LIBRARY_PCH_HEADERS)
      target_precompile_headers(${name} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${_header}>")
    endforeach()
  endif()
  if(ARG_GUI)
    target_link_libraries(${name} PRIVATE wxWidgets::wxWidgets)
    target_precompile_headers(${name} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:<wx/wx.h>>")
  endif()
endfunction()

# -Winvalid-pch makes a user whose flags drift from its header's a compile error instead of a
# silent, slow reparse.
function(veldrin_shared_pch target pch)
  target_precompile_headers(${target} REUSE_FROM ${pch})
  target_compile_options(${target} PRIVATE -Winvalid-pch)
endfunction()

# Test code: no optimisation, line tables only, and a fixed address. CTest starts a test binary
# once for every case, and a position-independent binary spends most of its start relocating
# itself (two million relocations under the sanitizers, half of each start).
#
# Under the sanitizers, UBSan's null, alignment and pointer-overflow checks are left out of the
# test code (the libraries and programs under test keep them, and the test code keeps the rest).
# Unoptimised test code carries such a check, with a source record of its own, at nearly every
# memory access: those records were nearly all of a test binary's 60 MB of writable data, which
# every one of the 1,400 test starts mapped and LeakSanitizer scanned at its exit.
function(veldrin_test_flags target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-O0 -g1> -fno-pie)
  if(VELDRIN_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=null,alignment,pointer-overflow)
  endif()
endfunction()

function(veldrin_library target)
  cmake_parse_arguments(ARG "GUI" "" "DEPENDS;PRIVATE_DEPENDS" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  file(GLOB _headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  add_library(${target} STATIC ${_sources} ${_headers})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${target} PUBLIC ${ARG_DEPENDS} PRIVATE ${ARG_PRIVATE_DEPENDS})
  if(ARG_GUI)
    veldrin_shared_pch(${target} veldrin_library_pch_gui)
  else()
    veldrin_shared_pch(${target} veldrin_library_pch)
  endif()
  veldrin_unity(${target})
endfunction()

# The headers nearly every test unit includes, precompiled once per test binary.
set(VELDRIN_TEST_PCH_HEADERS
  <gtest/gtest.h>
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstdio> <cstdlib> <cstring> <filesystem>
  <fstream> <functional> <map> <memory> <regex> <set> <sstream> <string> <thread> <vector>
  <fcntl.h> <sys/stat.h> <sys/wait.h> <unistd.h>)

# One GoogleTest binary per subsystem: every *.cpp of tests/<name>/ goes into veldrin_<name>_tests.
# GUI: the binary's units use wxWidgets, whose headers join its precompiled header.
function(veldrin_test_binary name)
  cmake_parse_arguments(ARG "GUI" "" "DEPENDS" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT _sources)
    return()
  endif()
  set(target veldrin_${name}_tests)
  add_executable(${target} ${_sources})
  target_link_libraries(${target} PRIVATE ${ARG_DEPENDS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  # Every test unit parses GoogleTest and much of the standard library; one precompiled header
  # for all test binaries parses them once (a second one adds wxWidgets). Test code is compiled
  # without optimisation and with line tables only: the libraries under test keep the build's
  # own flags, and failures still name file and line.
  if(ARG_GUI)
    veldrin_shared_pch(${target} veldrin_test_pch_gui)
  else()
    veldrin_shared_pch(${target} veldrin_test_pch)
  endif()
  veldrin_test_flags(${target})
  # Test units are batched too; each keeps its own names in a namespace named after it
  # (MBRPlannerTest.cpp: MBRPlannerTestUnit), so helpers of the same name in two units of a
  # batch never meet; a macro a unit defines is undefined at its end.
  veldrin_unity(${target})
  target_link_options(${target} PRIVATE -no-pie)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(${target} PRIVATE
    VELDRIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VELDRIN_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(VELDRIN_SANITIZE)
    # Tests that cannot run under the sanitizers (they overrun or exhaust memory on purpose) skip
    # themselves with the reason; known leaks of third-party libraries are suppressed by name,
    # for the test and every program it starts.
    target_compile_definitions(${target} PRIVATE VELDRIN_SANITIZED=1)
    set(_environment ENVIRONMENT "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/sanitizer/lsan.supp:print_suppressions=0")
  endif()
  # A parameterised case keeps its own name ("Suite.Case/LockedFile"): the printed parameter
  # value, which holds addresses, would make every build's names differ (and scripts/test could
  # not run a failed case again by its name).
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES NO_PRETTY_TYPES
    PROPERTIES LABELS ${name} ${_environment})
endfunction()
