# Shared build settings for every target of ours.

# -fPIC everywhere so executables and libraries can share one precompiled header; a header that
# cannot be used falls back to plain parsing instead of failing the build. -pthread everywhere too:
# pkg-config hands it (and so _REENTRANT) to every target below GIO, and a header precompiled
# without it is refused by those targets, which -Werror turns into a failed build.
set(ORVANE_WARNINGS -Wall -Wextra -Wpedantic -fPIC -pthread -Wno-invalid-pch)
if(ORVANE_WERROR)
  list(APPEND ORVANE_WARNINGS -Werror)
endif()
# pkg-config hands -pthread (which defines _REENTRANT) to whoever links GLib; a target compiled
# with a different _REENTRANT than the precompiled header cannot use it, and under -Werror that
# stops the build. Every target, and the header itself, get it.
list(APPEND ORVANE_WARNINGS -pthread)

option(ORVANE_UNITY "Compile each target's sources in batches (much faster cold builds)" OFF)
set(ORVANE_UNITY_BATCH 8 CACHE STRING "Sources per batch of a unity build")
if(ORVANE_UNITY)
  # An anonymous-namespace type then sits in an included file, which GCC flags as if it were in a
  # header shared between files; in a batch it never is.
  list(APPEND ORVANE_WARNINGS -Wno-subobject-linkage)
endif()

set(ORVANE_SAN_FLAGS "")
if(ORVANE_SANITIZERS)
  set(ORVANE_SAN_FLAGS -fsanitize=${ORVANE_SANITIZERS} -fno-omit-frame-pointer)
  if(ORVANE_SANITIZERS MATCHES "thread")
    # libstdc++'s atomic fences are outside what TSan models; the note repeats for every file.
    list(APPEND ORVANE_SAN_FLAGS -Wno-tsan)
  endif()
  if(ORVANE_SANITIZERS MATCHES "undefined")
    list(APPEND ORVANE_SAN_FLAGS -fno-sanitize-recover=undefined)
  endif()
endif()

# One precompiled header for the heavy, stable headers, reused by every target.
add_library(orvane_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
target_link_libraries(orvane_pch PUBLIC Boost::headers nlohmann_json::nlohmann_json fmt::fmt)
target_compile_options(orvane_pch PRIVATE ${ORVANE_WARNINGS} ${ORVANE_SAN_FLAGS})
target_compile_definitions(orvane_pch PUBLIC BOOST_ASIO_NO_DEPRECATED)
target_precompile_headers(orvane_pch PRIVATE
  <boost/asio.hpp> <nlohmann/json.hpp> <fmt/format.h>
  <string> <vector> <map> <memory> <optional> <functional> <chrono> <filesystem>)

function(orvane_defaults target)
  cmake_parse_arguments(D "NO_PCH" "" "" ${ARGN})
  target_compile_options(${target} PRIVATE ${ORVANE_WARNINGS} ${ORVANE_SAN_FLAGS})
  target_link_options(${target} PRIVATE ${ORVANE_SAN_FLAGS})
  target_compile_definitions(${target} PRIVATE BOOST_ASIO_NO_DEPRECATED)
  if(NOT D_NO_PCH)
    target_precompile_headers(${target} REUSE_FROM orvane_pch)
  endif()
endfunction()

# orvane_unity_sources(out target sources...): with ORVANE_UNITY, the sources grouped into batch
# files of ORVANE_UNITY_BATCH each, so the templates they share are instantiated and optimised once
# per batch instead of once per file (about half the compile time under the sanitizers). A batch
# includes its sources by paths relative to itself: CMake's own unity files name them absolutely,
# which would make every batch a compiler-cache miss in a clone in another folder. Files are
# rewritten only when their text changes, so a reconfigure rebuilds nothing by itself.
function(orvane_unity_sources out target)
  set(sources ${ARGN})
  list(LENGTH sources count)
  if(NOT ORVANE_UNITY OR count LESS 2)
    set(${out} ${sources} PARENT_SCOPE)
    return()
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/unity)
  set(batches "")
  set(text "")
  set(in_batch 0)
  set(index 0)
  foreach(source IN LISTS sources)
    get_filename_component(source ${source} ABSOLUTE)
    file(RELATIVE_PATH rel ${dir} ${source})
    string(APPEND text "#include \"${rel}\"\n")
    math(EXPR in_batch "${in_batch} + 1")
    if(in_batch EQUAL ORVANE_UNITY_BATCH)
      file(CONFIGURE OUTPUT ${dir}/${target}_${index}.cpp CONTENT "${text}" @ONLY)
      list(APPEND batches ${dir}/${target}_${index}.cpp)
      math(EXPR index "${index} + 1")
      set(text "")
      set(in_batch 0)
    endif()
  endforeach()
  if(in_batch GREATER 0)
    file(CONFIGURE OUTPUT ${dir}/${target}_${index}.cpp CONTENT "${text}" @ONLY)
    list(APPEND batches ${dir}/${target}_${index}.cpp)
  endif()
  set(${out} ${batches} PARENT_SCOPE)
endfunction()

# orvane_library(name SOURCES ... DEPS ... [NO_UNITY]): one static library per top-level folder of
# src/. NO_UNITY for a library whose sources carry their own compile properties.
function(orvane_library name)
  cmake_parse_arguments(L "NO_UNITY" "" "SOURCES;DEPS" ${ARGN})
  if(NOT L_NO_UNITY)
    orvane_unity_sources(L_SOURCES ${name} ${L_SOURCES})
  endif()
  add_library(${name} STATIC ${L_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${L_DEPS})
  orvane_defaults(${name})
endfunction()

function(orvane_executable name)
  cmake_parse_arguments(E "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${E_SOURCES})
  target_link_libraries(${name} PRIVATE ${E_DEPS})
  # The product's executables pick up -pthread (so _REENTRANT) from GIO's pkg-config flags, which
  # the shared header was built without; CMake's own -Winvalid-pch then fails -Werror builds.
  # Each is one small main.cpp: parse it plainly.
  orvane_defaults(${name} NO_PCH)
endfunction()

# orvane_test(name SOURCES ... DEPS ... [LABELS ...]): a GoogleTest executable, each case its own CTest test.
function(orvane_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  orvane_unity_sources(T_SOURCES ${name} ${T_SOURCES})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest GTest::gtest_main)
  # Shared test helpers: #include "common/....h". The build's own paths come from a generated
  # header (#include "test_paths.h") rather than -D flags: a flag naming the clone's folder would
  # make every test file a compiler-cache miss in a clone elsewhere, the header only its users.
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_BINARY_DIR}/generated)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  orvane_defaults(${name})
  set(props TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1;ASAN_OPTIONS=detect_leaks=1")
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

function(orvane_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark)
  orvane_defaults(${name})
endfunction()

# Adds every immediate sub-folder that has a CMakeLists.txt, so a new module needs no edit here.
function(orvane_add_subdirectories)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# orvane_module(name DEPS ...): the static library of one top-level folder of src/, built from every
# .cpp below it (sub-folders included), so adding a file needs no edit of a build file. A folder
# with no sources yet is an interface library that only carries its dependencies.
function(orvane_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    orvane_library(${name} SOURCES ${sources} DEPS ${M_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${M_DEPS})
  endif()
endfunction()
