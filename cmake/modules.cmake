# One library target per module folder, one GoogleTest program per test folder. Each names
# its sources, one per line: SOURCES build everywhere, POSIX and WIN32 only on that system.

# Sets <out> to the files of DIR this system builds, from the lists SOURCES, POSIX and WIN32
# (paths relative to DIR). Every .cpp in DIR and in its posix/ and win32/ folders must stand
# in one of those lists or in ELSEWHERE (built by another target), so a new file cannot stay
# out of the build, or a test out of the run, unnoticed; the check runs again on every build.
function(orvelvpn_sources out)
  cmake_parse_arguments(S "" "DIR" "SOURCES;POSIX;WIN32;ELSEWHERE" ${ARGN})
  file(GLOB present CONFIGURE_DEPENDS RELATIVE ${S_DIR} ${S_DIR}/*.cpp ${S_DIR}/posix/*.cpp ${S_DIR}/win32/*.cpp)
  set(named ${S_SOURCES} ${S_POSIX} ${S_WIN32} ${S_ELSEWHERE})
  foreach(file IN LISTS present)
    if(NOT file IN_LIST named)
      file(RELATIVE_PATH where ${CMAKE_SOURCE_DIR} ${S_DIR}/${file})
      file(RELATIVE_PATH lists ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_LIST_FILE})
      message(FATAL_ERROR "${where} is in no source list; name it in ${lists}")
    endif()
  endforeach()
  set(picked ${S_SOURCES})
  if(WIN32)
    list(APPEND picked ${S_WIN32})
  else()
    list(APPEND picked ${S_POSIX})
  endif()
  list(TRANSFORM picked PREPEND ${S_DIR}/)
  set(${out} ${picked} PARENT_SCOPE)
endfunction()

# orvelvpn_module(NAME SOURCES... POSIX... WIN32... DEPS... POSIX_DEPS... WIN32_DEPS...):
# the library of src/NAME. A module of headers only names no sources.
function(orvelvpn_module name)
  cmake_parse_arguments(M "" "" "SOURCES;POSIX;WIN32;DEPS;POSIX_DEPS;WIN32_DEPS" ${ARGN})
  orvelvpn_sources(srcs DIR ${CMAKE_SOURCE_DIR}/src/${name} SOURCES ${M_SOURCES} POSIX ${M_POSIX} WIN32 ${M_WIN32})
  set(deps ${M_DEPS})
  if(WIN32)
    list(APPEND deps ${M_WIN32_DEPS})
  else()
    list(APPEND deps ${M_POSIX_DEPS})
  endif()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
    target_compile_options(${name} PRIVATE ${ORVELVPN_WARNINGS})
    target_link_libraries(${name} PUBLIC ${deps})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${name} INTERFACE ${deps})
  endif()
endfunction()

# orvelvpn_tests(NAME SOURCES... POSIX... WIN32... DEPS...): the GoogleTest program of
# tests/NAME. A cross build lists the tests when ctest runs (under the emulator), so building
# needs no emulator.
function(orvelvpn_tests name)
  cmake_parse_arguments(T "" "" "SOURCES;POSIX;WIN32;DEPS" ${ARGN})
  orvelvpn_sources(srcs DIR ${CMAKE_SOURCE_DIR}/tests/${name} SOURCES ${T_SOURCES} POSIX ${T_POSIX} WIN32 ${T_WIN32})
  orvelvpn_test_batches(srcs ${name}_tests ${srcs})
  add_executable(${name}_tests ${srcs})
  target_compile_options(${name}_tests PRIVATE ${ORVELVPN_WARNINGS})
  orvelvpn_test_pch(${name}_tests)
  target_link_libraries(${name}_tests PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  if(CMAKE_CROSSCOMPILING)
    gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 120)
  else()
    gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
  endif()
endfunction()

# Precompiled headers for the window's tests: Qt, GoogleTest and nlohmann json are most of
# what each of their files compiles (a fifth less CPU time measured). The other test
# programs have too few files for a header build of their own to pay. Not for src/, whose
# compile commands clang-tidy reads and whose files must stand on their own includes.
option(ORVELVPN_PCH "Precompile the heavy headers of the window's tests" ON)
function(orvelvpn_test_pch target)
  if(NOT ORVELVPN_PCH OR NOT target STREQUAL "app_tests")
    return()
  endif()
  target_precompile_headers(${target} PRIVATE <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp> <string> <vector>
    <filesystem> <functional> <QApplication> <QTest> <QWidget> <QPushButton> <QPlainTextEdit> <QLabel> <QComboBox>
    <QCheckBox> <QFrame> <QPixmap> <QImage>)
  # GCC 12 reports its own std::string code as out of bounds once it comes from a PCH.
  target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
endfunction()

# The test files compile in batches, one translation unit each: the headers they share
# (GoogleTest, nlohmann json, cpp-httplib, Qt) and the templates those instantiate are compiled
# once a batch instead of once a file. A batch includes its files by their paths under tests/,
# so it reads the same in every clone and the compiler cache serves it anywhere. A file with
# compile definitions of its own (a path of this build) compiles alone; set them before this.
option(ORVELVPN_UNITY "Compile the test files in batches" ON)
set(ORVELVPN_UNITY_BATCH 8 CACHE STRING "Test files per batch")
function(orvelvpn_test_batches out target)
  if(NOT ORVELVPN_UNITY)
    set(${out} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  set(result "")
  set(pending "")
  foreach(src IN LISTS ARGN)
    get_source_file_property(defs ${src} COMPILE_DEFINITIONS)
    if(defs)
      list(APPEND result ${src})
    else()
      list(APPEND pending ${src})
    endif()
  endforeach()
  set(index 0)
  while(pending)
    list(SUBLIST pending 0 ${ORVELVPN_UNITY_BATCH} batch)
    list(REMOVE_ITEM pending ${batch})
    set(content "// Generated: one batch of ${target}'s files.\n")
    foreach(src IN LISTS batch)
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/tests ${src})
      string(APPEND content "#include \"${rel}\"\n")
    endforeach()
    set(unit ${CMAKE_BINARY_DIR}/test-batches/${target}_${index}.cpp)
    file(CONFIGURE OUTPUT ${unit} CONTENT "${content}")
    # The files stay in the target, as headers, so that editors still see them.
    set_source_files_properties(${batch} PROPERTIES HEADER_FILE_ONLY ON)
    list(APPEND result ${batch} ${unit})
    math(EXPR index "${index} + 1")
  endwhile()
  set(${out} ${result} PARENT_SCOPE)
endfunction()
