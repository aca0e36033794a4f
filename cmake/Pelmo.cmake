# Helpers every package uses, so that each package's CMakeLists.txt stays a
# few lines long.

# pelmo_library(<target> SOURCES ... [PUBLIC_DEPS ...] [DEPS ...])
# A static library; headers are included as "pkg/<package>/<file>.h".
function(pelmo_library name)
  cmake_parse_arguments(A "" "" "SOURCES;PUBLIC_DEPS;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_PUBLIC_DEPS} PRIVATE ${A_DEPS})
endfunction()

# pelmo_program(<target> SOURCES ... DEPS ...)
# One of the shipped programs: the C++ runtime is linked in statically so a
# start loads no C++ shared library.
# The programs find each other beside their own executable (pelmo starts
# mnemor, tessmux and workloom from its folder), so all of them are built
# into one folder, PELMO_PROGRAM_DIR, and installed into one bin folder.
set(PELMO_PROGRAM_DIR ${PROJECT_BINARY_DIR}/cmd/pelmo)
include(GNUInstallDirs)
function(pelmo_program name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_link_options(${name} PRIVATE -static-libstdc++ -static-libgcc -Wl,--gc-sections -Wl,-O1 -Wl,--as-needed)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PELMO_PROGRAM_DIR})
  install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

# Test code is never shipped and rarely stepped through: -Og halves its
# compile time against -O2, and line tables (-g1) are enough for the stack
# traces of a failing test or a sanitizer report.
set(PELMO_TEST_COMPILE_OPTIONS -Og -g1)

# gtest, gmock and nlohmann/json are parsed by nearly every test file; one
# precompiled header holds them, built once and reused by every test target.
# Reuse needs the same compile options, so this target takes the test flags.
function(pelmo_test_pch_target)
  if(TARGET pelmo_test_pch)
    return()
  endif()
  set(src ${PROJECT_BINARY_DIR}/pelmo_test_pch.cpp)
  if(NOT EXISTS ${src})
    file(WRITE ${src} "// Carrier of the tests' precompiled header.\n")
  endif()
  add_library(pelmo_test_pch OBJECT ${src})
  target_link_libraries(pelmo_test_pch PRIVATE GTest::gtest GTest::gmock nlohmann_json::nlohmann_json)
  target_compile_options(pelmo_test_pch PRIVATE ${PELMO_TEST_COMPILE_OPTIONS})
  target_precompile_headers(pelmo_test_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>
    <string> <vector> <map> <memory> <filesystem> <functional> <thread>)
endfunction()

function(pelmo_test_build_settings name)
  target_compile_options(${name} PRIVATE ${PELMO_TEST_COMPILE_OPTIONS})
  if(PELMO_TEST_UNITY)
    # One translation unit per batch of a test target's files: gtest's and
    # json's templates, and the inline code every test file shares, are then
    # instantiated and compiled once per batch instead of once per file. A
    # file whose file-local names clash with another's in the same target
    # opts out (pelmo_test_separate below).
    set_target_properties(${name} PROPERTIES
      UNITY_BUILD ON
      UNITY_BUILD_MODE BATCH
      UNITY_BUILD_BATCH_SIZE ${PELMO_TEST_UNITY_BATCH})
  endif()
  if(PELMO_HAVE_LLD)
    target_link_options(${name} PRIVATE -fuse-ld=lld)
  endif()
  if(PELMO_TEST_PCH)
    pelmo_test_pch_target()
    target_link_libraries(${name} PRIVATE nlohmann_json::nlohmann_json)
    target_precompile_headers(${name} REUSE_FROM pelmo_test_pch)
  endif()
endfunction()

# pelmo_test_separate(<file>...)
# Test files compiled on their own rather than in their target's unity
# batch: those whose file-local helpers share a name with another file's of
# the same target. Call it in the CMakeLists.txt that lists the files.
function(pelmo_test_separate)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# pelmo_test(<target> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s])
# A GoogleTest binary whose cases CTest discovers one by one.
function(pelmo_test name)
  if(NOT PELMO_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  add_executable(${name} ${A_SOURCES})
  # Every test may use the shared helpers (pkg/testkit).
  target_link_libraries(${name} PRIVATE ${A_DEPS} pelmo_testkit GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  pelmo_test_build_settings(${name})
  if(tsan IN_LIST A_LABELS)
    set_property(GLOBAL APPEND PROPERTY PELMO_TSAN_TARGETS ${name})
  endif()
  # Where the test's fixtures live. Not __FILE__: with CCACHE_BASEDIR the
  # compiler sees relative paths.
  target_compile_definitions(${name} PRIVATE PELMO_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${A_TIMEOUT}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  # Labels are set on the discovered cases by a script CTest runs after
  # discovery: gtest_discover_tests flattens its PROPERTIES into one list, so
  # a second label would turn into a property name (and TIMEOUT get lost).
  set(label_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${label_script}
    "if(${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${A_LABELS}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_script})
endfunction()

# pelmo_embed(<target> NAMESPACE <ns> BASE <dir> FILES ...)
# Compiles the files into <target> as a table of (relative name, bytes).
# The generated header "<target>_resources.h" declares
#   std::string_view <ns>::Resource(std::string_view name);   // empty when absent
#   const std::vector<std::string_view>& <ns>::ResourceNames();
function(pelmo_embed target)
  cmake_parse_arguments(A "" "NAMESPACE;BASE" "FILES" ${ARGN})
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/embed_${target})
  set(out_cpp ${out_dir}/${target}_resources.cpp)
  set(out_h ${out_dir}/${target}_resources.h)
  set(abs_files)
  set(rel_files)
  foreach(f ${A_FILES})
    list(APPEND abs_files ${A_BASE}/${f})
    list(APPEND rel_files ${f})
  endforeach()
  add_custom_command(
    OUTPUT ${out_cpp} ${out_h}
    COMMAND embedgen ${out_cpp} ${out_h} ${A_NAMESPACE} ${A_BASE} ${rel_files}
    DEPENDS embedgen ${abs_files}
    COMMENT "Embedding resources into ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out_cpp})
  target_include_directories(${target} PUBLIC ${out_dir})
endfunction()
