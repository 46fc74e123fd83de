# Test helpers shared by the folders under tests/.
#
# korvex_add_gtest(name sources... LIBS libs... [NOSAN filter]): a
#   GoogleTest binary, each test case registered with CTest. The cases the
#   GoogleTest filter NOSAN names (Suite.Case:Suite.*) carry the label nosan
#   in place of unit: oracles too slow for the sanitizer build (over 30 s
#   there) run in the release build only. In the sanitizer build the cases
#   run in KORVEX_SAN_SHARDS processes per binary (GoogleTest's sharding),
#   not one each: a sanitizer process costs a tenth of a second to start
#   and to check for leaks at its end. So a case gives back what it
#   changes for the whole process (signal dispositions, limits), and a
#   binary linking the libraries forgets, before each case, the inputs the
#   cases before it noted (tests/app/CaseInputs.cpp).
# korvex_add_py_test(name script [LABELS ...] [ARGS ...] [GROUPS ...]): a
#   python3 test script run by Debian's /usr/bin/python3 with KORVEX pointing
#   at the built program and KORVEX_BUILD_DIR at the build tree. With GROUPS
#   (a script using korvex_test.Groups), one entry name.group per group, so
#   that ctest -j spreads a long script; each entry passes the whole list,
#   and the script fails when it holds a group missing here. A script (or
#   group) that cannot run on this machine exits with 77: ctest lists it as
#   skipped.

include(GoogleTest)

set(KORVEX_PYTHON /usr/bin/python3)
set(KORVEX_SAN_SHARDS 4)

# korvex_precompiled_headers(target donor LIBS libs... HEADERS headers...):
#   the target compiles with the headers precompiled once for many targets
#   (Qt's and GoogleTest's headers cost each test source seconds). The
#   donor, made on first use, is an empty program of the same folder flags
#   linking only LIBS, so that it defines no macro a target using it lacks.
function(korvex_precompiled_headers target donor)
  cmake_parse_arguments(P "" "" "LIBS;HEADERS" ${ARGN})
  if(NOT TARGET ${donor})
    file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${donor}.cpp CONTENT "int main() { return 0; }\n")
    add_executable(${donor} ${CMAKE_CURRENT_BINARY_DIR}/${donor}.cpp)
    target_link_libraries(${donor} PRIVATE ${P_LIBS})
    foreach(header ${P_HEADERS})
      target_precompile_headers(${donor} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${header}>")
    endforeach()
  endif()
  target_precompile_headers(${target} REUSE_FROM ${donor})
endfunction()

# korvex_links_libraries(var libs...): var is TRUE when one of libs is one
#   of the project's libraries (or the command table), all of which link Qt.
function(korvex_links_libraries var)
  set(_found FALSE)
  foreach(lib ${ARGN})
    if(lib IN_LIST KORVEX_LIB_LIST OR lib STREQUAL korvex_cli)
      set(_found TRUE)
    endif()
  endforeach()
  set(${var} ${_found} PARENT_SCOPE)
endfunction()

function(korvex_add_gtest name)
  cmake_parse_arguments(T "" "NOSAN" "LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  # A binary of the libraries starts each case with no inputs noted; it
  # links Qt, so it takes the tests' precompiled headers.
  korvex_links_libraries(_links ${T_LIBS})
  if(_links)
    target_link_libraries(${name} PRIVATE korvex_case_inputs)
    korvex_precompiled_headers(${name} korvex_gtest_pch LIBS Qt5::Core GTest::gtest
      HEADERS <gtest/gtest.h> <QByteArray> <QString> <QStringList> <QFile> <QDir> <QTemporaryDir>
              <QtEndian> <algorithm> <functional> <memory> <string> <vector>)
  endif()
  if(KORVEX_SANITIZE)
    # The release build runs the NOSAN cases.
    set(_args --gtest_also_run_disabled_tests)
    if(T_NOSAN)
      list(APPEND _args --gtest_filter=-${T_NOSAN})
    endif()
    math(EXPR _last "${KORVEX_SAN_SHARDS} - 1")
    foreach(i RANGE ${_last})
      add_test(NAME ${name}.shard${i} COMMAND ${name} ${_args} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
      set_tests_properties(${name}.shard${i} PROPERTIES
        LABELS "unit;${T_LABELS}"
        COST 20
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${KORVEX_SAN_SHARDS};GTEST_SHARD_INDEX=${i}")
    endforeach()
    return()
  endif()
  set(_filter "")
  if(T_NOSAN)
    set(_filter "-${T_NOSAN}")
    gtest_discover_tests(${name}
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      TEST_FILTER "${T_NOSAN}"
      PROPERTIES LABELS nosan
      DISCOVERY_TIMEOUT 60)
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    TEST_FILTER "${_filter}"
    PROPERTIES LABELS "unit;${T_LABELS}"
    DISCOVERY_TIMEOUT 60)
endfunction()

function(korvex_add_py_test name script)
  cmake_parse_arguments(T "" "TIMEOUT" "LABELS;ARGS;GROUPS" ${ARGN})
  # ctest's limit only stops a test that hangs: ten times the longest
  # sanitizer run on a quiet machine, so that load never decides a verdict.
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 1200)
  endif()
  if(T_GROUPS)
    string(REPLACE ";" "," _registered "${T_GROUPS}")
    set(_names)
    foreach(group ${T_GROUPS})
      add_test(NAME ${name}.${group}
        COMMAND ${KORVEX_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/${script} ${group} --registered=${_registered} ${T_ARGS}
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
      list(APPEND _names ${name}.${group})
    endforeach()
  else()
    add_test(NAME ${name}
      COMMAND ${KORVEX_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/${script} ${T_ARGS}
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set(_names ${name})
  endif()
  # A script that cannot run here exits with korvex_test.SKIPPED. A tree
  # with no timings yet starts the scripts (seconds to minutes each) before
  # the one-case runs, which then fill the end (COST; ctest's own timings
  # take over after the first run).
  set_tests_properties(${_names} PROPERTIES
    LABELS "command;${T_LABELS}"
    TIMEOUT ${T_TIMEOUT}
    COST 30
    SKIP_RETURN_CODE 77
    ENVIRONMENT "KORVEX=$<TARGET_FILE:korvex>;KORVEX_BUILD_DIR=${CMAKE_BINARY_DIR};KORVEX_SOURCE_DIR=${CMAKE_SOURCE_DIR};PYTHONDONTWRITEBYTECODE=1")
endfunction()
