set(KEL_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

# Helpers that give every package the same shape: one static library kel_<name>
# and one test binary kel_<name>_test registered with CTest under labels.

# Libraries compile as unity builds: most of a unit's time went on parsing the same
# standard, fmt and core headers. A target or source that does not compile so sets
# UNITY_BUILD OFF or SKIP_UNITY_BUILD_INCLUSION itself, with the reason.
option(KEL_UNITY_BUILD "Compile the libraries as unity builds" ON)
set(KEL_LIB_UNITY_BATCH 8 CACHE STRING "Sources per unity unit of a library")

# kel_unity(target): the unity settings of a library.
function(kel_unity target)
  if(KEL_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                          UNITY_BUILD_BATCH_SIZE ${KEL_LIB_UNITY_BATCH})
    # GCC takes a unity unit's included sources for headers and warns of every class that
    # holds a type from their anonymous namespaces.
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()

# kel_package(NAME core SOURCES a.cpp b.cpp DEPS kel_x fmt::fmt)
function(kel_package)
  cmake_parse_arguments(P "" "NAME" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  set(target kel_${P_NAME})
  add_library(${target} STATIC ${P_SOURCES})
  kel_unity(${target})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${P_DEPS} PRIVATE ${P_PRIVATE_DEPS})
endfunction()

# kel_test(NAME core SOURCES a_test.cpp DEPS ... LABELS unit db [TIMEOUT 300])
# Label "unit" is the default. Tests of one binary run in one process per case.
# A package has one test binary: a further call with the same NAME adds its sources to
# it, and the tests defined in those sources get that call's labels and time-out (the
# source file of each test is read from the binary's own test list).
function(kel_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  set(target kel_${T_NAME}_test)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  list(JOIN T_LABELS "," group)
  string(APPEND group "|${T_TIMEOUT}")
  if(NOT TARGET ${target})
    add_executable(${target} ${T_SOURCES})
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_link_libraries(${target} PRIVATE kel_${T_NAME} GTest::gmock GTest::gtest_main)
    set_property(TARGET ${target} PROPERTY KEL_TEST_DEFAULT "${group}")
    kel_discover_tests(${target})
  else()
    target_sources(${target} PRIVATE ${T_SOURCES})
  endif()
  target_link_libraries(${target} PRIVATE ${T_DEPS})
  foreach(src IN LISTS T_SOURCES)
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE
               OUTPUT_VARIABLE abs)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
    set_property(TARGET ${target} APPEND PROPERTY KEL_TEST_GROUPS "${rel}|${group}")
  endforeach()
endfunction()

# Registers the tests of a kel_test binary with CTest after each link: the binary lists
# its tests with their source files, and CMake's GoogleTest discovery runs once per group
# of labels, so test names and commands are the ones gtest_discover_tests gives.
function(kel_discover_tests target)
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${target})
  set(groups ${base}_groups.cmake)
  set(tests ${base}_tests.cmake)
  file(GENERATE OUTPUT ${groups} CONTENT
    "set(KEL_TEST_DEFAULT [==[$<TARGET_PROPERTY:${target},KEL_TEST_DEFAULT>]==])\nset(KEL_TEST_GROUPS [==[$<TARGET_PROPERTY:${target},KEL_TEST_GROUPS>]==])\n")
  # A change of labels relinks, so the list is made again.
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${groups})
  add_custom_command(TARGET ${target} POST_BUILD
    BYPRODUCTS ${tests}
    COMMAND ${CMAKE_COMMAND} -D EXE=$<TARGET_FILE:${target}> -D GROUPS_FILE=${groups}
            -D OUT=${tests} -D WORKDIR=${CMAKE_CURRENT_BINARY_DIR}
            -D GTEST_SCRIPT=${CMAKE_ROOT}/Modules/GoogleTestAddTests.cmake
            -P ${KEL_CMAKE_DIR}/kel_discover.cmake
    VERBATIM)
  file(WRITE ${base}_include.cmake
    "if(EXISTS \"${tests}\")\n  include(\"${tests}\")\nelse()\n  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${base}_include.cmake)
endfunction()

# kel_program_test(NAME kel_x_test PROGRAM x SOURCES x_test.cpp LIBS kel_y LABEL net
#                  [PEER dir] [DEFINES K="v" ...])
# A test binary that runs a program built here: KEL_<PROGRAM> holds the program's path and
# the program is built first; PEER names the folder of test/peers whose independent client
# it drives (KEL_<DIR>_PEER_DIR). Registered with CTest under the one label.
function(kel_program_test)
  cmake_parse_arguments(T "" "NAME;PROGRAM;LABEL;PEER" "SOURCES;LIBS;DEFINES" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  string(TOUPPER ${T_PROGRAM} program)
  set(defines KEL_${program}="$<TARGET_FILE:${T_PROGRAM}>" ${T_DEFINES})
  if(T_PEER)
    string(TOUPPER ${T_PEER} peer)
    list(APPEND defines KEL_${peer}_PEER_DIR="${PROJECT_SOURCE_DIR}/test/peers/${T_PEER}")
  endif()
  target_compile_definitions(${T_NAME} PRIVATE ${defines})
  add_dependencies(${T_NAME} ${T_PROGRAM})
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${T_LABEL} TIMEOUT 300)
endfunction()

# kel_fuzzer(NAME x SOURCES entry.cpp LIBS kel_y CORPUS dir)
# A libFuzzer program of one entry point, built only in the fuzz build (KEL_FUZZ). Its
# corpus is the committed folder that the package's unit tests replay; scripts/fuzz reads
# the list of programs and corpora from fuzzers.txt in the build folder.
function(kel_fuzzer)
  cmake_parse_arguments(F "" "NAME;CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT KEL_FUZZ)
    return()
  endif()
  set(target ${F_NAME}_fuzz)
  add_executable(${target} ${F_SOURCES})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${target} PRIVATE ${F_LIBS})
  cmake_path(ABSOLUTE_PATH F_CORPUS BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE)
  set_property(GLOBAL APPEND PROPERTY KEL_FUZZERS "${target} ${F_CORPUS}")
endfunction()

# kel_embed(TARGET name NAMESPACE ns DIR folder [COMPRESS])
# Turns every file below DIR into a byte array in a generated .cpp, so the program
# carries its SQL migrations and its browser client without outside files. COMPRESS
# also carries each file's gzip and Brotli forms where they are clearly smaller (files
# sent to browsers), made here from the very bytes carried.
function(kel_embed)
  cmake_parse_arguments(E "COMPRESS" "TARGET;NAMESPACE;DIR" "" ${ARGN})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS "${E_DIR}/*")
  list(SORT files)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${E_TARGET}_embed.cpp)
  set(flags)
  if(E_COMPRESS)
    set(flags --compress)
  endif()
  add_custom_command(OUTPUT ${out}
    COMMAND kel_embedgen ${flags} ${out} ${E_NAMESPACE} ${E_DIR} ${files}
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
# - test binaries (executables named *_test) compiled as unity builds in batches (a
#   target or source that does not compile so sets UNITY_BUILD OFF or
#   SKIP_UNITY_BUILD_INCLUSION itself; the test files of one binary share a unit, so
#   file-local helpers need distinct names, and alike ones belong in a testing header),
#   with line tables only for debugging (-g1), as their debug information was most of
#   the build folder and of the link time, and unoptimised (-O0, a fifth less compile
#   time than -O1): the code under test keeps the build type's, and the tests' own code
#   is mostly assertion macros;
# - with GCC, test binaries share one precompiled header (test_pch.hpp): loading it takes
#   a fifth of the time that parsing its headers took in each unit. It is built once, by
#   kel_test_pch, whose compile options, definitions and libraries each test takes, since
#   GCC uses a header only where they match. Clang refuses a header built with other
#   definitions, so there every unit parses its own.
function(kel_finish)
  if(KEL_FUZZ)
    get_property(fuzzers GLOBAL PROPERTY KEL_FUZZERS)
    list(JOIN fuzzers "\n" lines)
    file(WRITE ${CMAKE_BINARY_DIR}/fuzzers.txt "${lines}\n")
    add_custom_target(fuzzers)
    foreach(f IN LISTS fuzzers)
      string(REGEX REPLACE " .*" "" t "${f}")
      add_dependencies(fuzzers ${t})
    endforeach()
  endif()
  kel_targets_below(${PROJECT_SOURCE_DIR}/cmd cmd_targets)
  add_custom_target(programs)
  foreach(t IN LISTS cmd_targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE" AND NOT t MATCHES "_test$")
      add_dependencies(programs ${t})
    endif()
  endforeach()

  set(test_options ${KEL_TEST_OPT_FLAGS} ${KEL_TEST_DEBUG_FLAGS})
  kel_targets_below(${PROJECT_SOURCE_DIR} all_targets)
  set(pch OFF)
  if(KEL_TEST_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set(pch ON)
    add_library(kel_test_pch STATIC ${KEL_CMAKE_DIR}/test_pch.cpp)
    target_link_libraries(kel_test_pch PUBLIC GTest::gmock GTest::gtest Boost::json fmt::fmt)
    target_compile_options(kel_test_pch PRIVATE ${test_options})
    target_precompile_headers(kel_test_pch PRIVATE
      "$<$<COMPILE_LANGUAGE:CXX>:${KEL_CMAKE_DIR}/test_pch.hpp>")
  endif()
  foreach(t IN LISTS all_targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE" AND t MATCHES "_test$")
      target_compile_options(${t} PRIVATE ${test_options})
      if(pch)
        # CMake adds -Winvalid-pch: a unit that cannot use the header says why.
        target_link_libraries(${t} PRIVATE kel_test_pch)
        target_precompile_headers(${t} REUSE_FROM kel_test_pch)
      endif()
      get_property(unity_set TARGET ${t} PROPERTY UNITY_BUILD SET)
      if(NOT unity_set AND KEL_TEST_UNITY_BUILD)
        # A package whose test files are heavy sets a smaller KEL_UNITY_BATCH on its
        # binary, so that no unit takes over half a minute.
        get_target_property(batch ${t} KEL_UNITY_BATCH)
        if(NOT batch)
          set(batch ${KEL_UNITY_BATCH})
        endif()
        set_target_properties(${t} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
      endif()
    endif()
  endforeach()
endfunction()
