# Helpers that give every package the same shape: one static library kel_<name>
# and one test binary kel_<name>_test registered with CTest under labels.

# kel_package(NAME core SOURCES a.cpp b.cpp DEPS kel_x fmt::fmt)
function(kel_package)
  cmake_parse_arguments(P "" "NAME" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  set(target kel_${P_NAME})
  add_library(${target} STATIC ${P_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${P_DEPS} PRIVATE ${P_PRIVATE_DEPS})
endfunction()

# kel_test(NAME core SOURCES a_test.cpp DEPS ... LABELS unit db)
# Label "unit" is the default. Tests of one binary run in one process per case.
function(kel_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;DEPS;LABELS" ${ARGN})
  set(target kel_${T_NAME}_test)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  add_executable(${target} ${T_SOURCES})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${target} PRIVATE kel_${T_NAME} ${T_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${target}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT 300)
endfunction()

# kel_embed(TARGET name NAMESPACE ns DIR folder)
# Turns every file below DIR into a byte array in a generated .cpp, so the program
# carries its SQL migrations and its browser client without outside files.
function(kel_embed)
  cmake_parse_arguments(E "" "TARGET;NAMESPACE;DIR" "" ${ARGN})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS "${E_DIR}/*")
  list(SORT files)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${E_TARGET}_embed.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND kel_embedgen ${out} ${E_NAMESPACE} ${E_DIR} ${files}
    DEPENDS kel_embedgen ${files}
    COMMENT "Embedding ${E_DIR}")
  add_library(${E_TARGET} STATIC ${out})
  target_link_libraries(${E_TARGET} PUBLIC kel_core)
endfunction()

# Every build-system target defined in dir and below it.
function(kel_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    kel_targets_below(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Called once at the end of the top-level list, when every target exists:
# - the target "programs": every program under cmd/ and the tools next to them (all
#   executables there but the tests), so scripts/run builds no test;
# - one precompiled header of GoogleTest, GoogleMock and the standard library, built
#   once and used by every test binary (executables named *_test). Heavy third-party
#   headers only: a header of ours in it would rebuild every test on each change.
function(kel_finish)
  kel_targets_below(${PROJECT_SOURCE_DIR}/cmd cmd_targets)
  add_custom_target(programs)
  foreach(t IN LISTS cmd_targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE" AND NOT t MATCHES "_test$")
      add_dependencies(programs ${t})
    endif()
  endforeach()

  file(WRITE ${CMAKE_BINARY_DIR}/kel_test_pch.cpp "// The precompiled header's own unit.\n")
  add_library(kel_test_pch STATIC ${CMAKE_BINARY_DIR}/kel_test_pch.cpp)
  target_link_libraries(kel_test_pch PRIVATE GTest::gmock GTest::gtest Boost::json fmt::fmt)
  target_precompile_headers(kel_test_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h>
    <boost/json.hpp> <fmt/format.h>
    <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <deque>
    <filesystem> <fstream> <functional> <future> <map> <memory> <mutex> <optional>
    <set> <sstream> <string> <string_view> <thread> <unordered_map> <utility> <vector>)
  kel_targets_below(${PROJECT_SOURCE_DIR} all_targets)
  foreach(t IN LISTS all_targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE" AND t MATCHES "_test$")
      target_precompile_headers(${t} REUSE_FROM kel_test_pch)
    endif()
  endforeach()
endfunction()
