# Compile settings for the project's own targets.
#
# vlm_own_target(<target>)       warnings as errors, sanitizers when VLM_SANITIZE is on (or
#                                ThreadSanitizer with VLM_SANITIZE_THREAD),
#                                hidden symbols so each shared object keeps its own copy of
#                                the static foundation (its own log sink); a program or library
#                                of the suite (not a test, not a double under sdk/, not one with
#                                the property VLM_OWN_VERSION_NOTE) gets the suite's version note.
# vlm_foreign_module(<target>)   the same but never sanitized: for modules loaded into
#                                processes we do not build (the WebKit web-process extension).
# vlm_add_test(<name> [GROUP <n>] SOURCES ... LIBS ...)
#                                a GoogleTest program registered with ctest: each entry runs up
#                                to <n> (8) tests of one test suite in one process, named after
#                                the suite ("Suite", or "Suite:<part>" for a bigger suite); a
#                                program whose tests each take seconds gives a smaller <n>, and
#                                GROUP 1 makes one entry per test ("Suite.Test").
# vlm_add_plugin(<name> SOURCES ... LIBS ... [INCLUDES ...])
#                                a runtime plug-in, lib<name>.so in the plug-in folder.
# vlm_add_plugin_test(<name> PLUGIN <plug-in> [GROUP <n>] SOURCES ... LIBS ...)
#                                vlm_add_test for tests that run the built plug-in in the built
#                                trillohost: VLM_TRILLOHOST, VLM_TRILLOCTL and VLM_PLUGIN_LIBRARY
#                                name the programs and the library, all built before the test.
# vlm_add_bus_plugin_test(<name> PLUGIN <plug-in> SOURCES ... [LIBS ...] [DOUBLES <define> <target> ...]
#                         [ENVIRONMENT ...])
#                                the same, run inside a private session bus of its own
#                                (dbus-run-session with <build>/tests/<folder>/session.conf and its
#                                service folder, <folder> the plug-in's); each double's program is
#                                named to the test by its define and built before it.
# vlm_add_fuzzer(<name> SOURCES ... LIBS ... [INCLUDES ...])
#                                a libFuzzer target fuzz_<name> in <build>/fuzz (only in the clang
#                                tree of scripts/fuzz.sh, VLM_BUILD_FUZZERS=ON); its seeds are the
#                                files of fuzz/corpus/<name>/ beside its source.

set(VLM_TEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/VlmTestSuites.cmake)

set(VLM_WARNINGS -Wall -Wextra -Werror -Wno-unused-parameter)
set(VLM_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
# GCC's AddressSanitizer guards every global of a unit with red zones and a descriptor, the
# UndefinedBehaviorSanitizer's own check records too (tens of thousands per library, as many as
# its checks): their descriptors and zones nearly triple the data and relocations that each process
# loads, relocates and leak-scans. Globals go unguarded; overruns of global arrays by index are
# still caught by the bounds checks. (Clang's fuzzing tree keeps its own defaults.)
set(VLM_SANITIZER_COMPILE_FLAGS)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(VLM_SANITIZER_COMPILE_FLAGS --param=asan-globals=0)
endif()
if(VLM_SANITIZE_THREAD)
  set(VLM_SANITIZE ON)
  # -Wno-tsan: boost.asio uses atomic_thread_fence, which ThreadSanitizer does not model.
  set(VLM_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  set(VLM_SANITIZER_COMPILE_FLAGS)
endif()
set(VLM_FUZZER_FLAGS -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)

if(VLM_BUILD_FUZZERS AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "VLM_BUILD_FUZZERS needs clang: configure with CMAKE_CXX_COMPILER=clang++")
endif()

# The suite's version note (the project's version), one source for every deliverable.
set(VLM_SUITE_VERSION_NOTE ${CMAKE_BINARY_DIR}/generated/SuiteVersionNote.cpp)
file(CONFIGURE OUTPUT ${VLM_SUITE_VERSION_NOTE} CONTENT
"// Generated from the project's version (CMakeLists.txt): the suite's version note.
#include \"${PROJECT_SOURCE_DIR}/foundation/include/foundation/Paths.h\"

VLM_FILE_VERSION(${PROJECT_VERSION_MAJOR}, ${PROJECT_VERSION_MINOR}, ${PROJECT_VERSION_PATCH}, ${PROJECT_VERSION_TWEAK});
")

function(vlm_own_target target)
  target_compile_options(${target} PRIVATE ${VLM_WARNINGS})
  get_target_property(kind ${target} TYPE)
  get_target_property(ownNote ${target} VLM_OWN_VERSION_NOTE)
  string(FIND "${CMAKE_CURRENT_SOURCE_DIR}/" "${PROJECT_SOURCE_DIR}/sdk/" inSdk)
  if((kind STREQUAL "EXECUTABLE" OR kind STREQUAL "SHARED_LIBRARY" OR kind STREQUAL "MODULE_LIBRARY")
     AND NOT ownNote AND NOT inSdk EQUAL 0)
    target_sources(${target} PRIVATE ${VLM_SUITE_VERSION_NOTE})
  endif()
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  if(VLM_SANITIZE)
    target_compile_options(${target} PRIVATE ${VLM_SANITIZER_FLAGS} ${VLM_SANITIZER_COMPILE_FLAGS})
    target_link_options(${target} PRIVATE ${VLM_SANITIZER_FLAGS})
    # The sanitizers' data (a record per check, each with addresses in it) gives a program hundreds
    # of thousands of relocations, which a position-independent program applies at every start,
    # writing to every page of its data. Sanitized programs are tests and what tests start, so they
    # are linked at a fixed address: the link applies them once, and a start reads the pages it needs.
    # (ThreadSanitizer's programs stay position-independent, as its runtime expects.)
    if(kind STREQUAL "EXECUTABLE" AND NOT VLM_SANITIZE_THREAD)
      target_link_options(${target} PRIVATE -no-pie)
    endif()
  endif()
  # Each program and library needs only the libraries it calls: the platform and desktop
  # libraries bring the browser and desktop toolkits, whose loading (under the sanitizers) costs
  # every process that does not use them about a second at start.
  if(kind STREQUAL "EXECUTABLE" OR kind STREQUAL "SHARED_LIBRARY" OR kind STREQUAL "MODULE_LIBRARY")
    target_link_options(${target} PRIVATE -Wl,--as-needed)
  endif()
  if(VLM_BUILD_FUZZERS)
    # Coverage feedback for the code under fuzzing; the fuzz targets link libFuzzer itself.
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()

function(vlm_foreign_module target)
  target_compile_options(${target} PRIVATE ${VLM_WARNINGS})
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden)
endfunction()

function(vlm_add_test name)
  cmake_parse_arguments(T "" "GROUP" "SOURCES;LIBS" ${ARGN})
  if(NOT T_GROUP)
    set(T_GROUP 8)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  set_target_properties(${name} PROPERTIES VLM_OWN_VERSION_NOTE ON)  # a test, not a deliverable
  vlm_own_target(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # The ctest entries, written when the program is built (cmake/VlmTestSuites.cmake), and again
  # when that script changes.
  set(entries ${CMAKE_CURRENT_BINARY_DIR}/${name}_entries.cmake)
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${VLM_TEST_SUITES_SCRIPT})
  add_custom_command(TARGET ${name} POST_BUILD
    BYPRODUCTS ${entries}
    COMMAND ${CMAKE_COMMAND} -D TEST_EXECUTABLE=$<TARGET_FILE:${name}> -D TEST_WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}
            -D TEST_TIMEOUT=${VLM_TEST_GUARD} -D TEST_GROUP=${T_GROUP} -D CTEST_FILE=${entries} -P ${VLM_TEST_SUITES_SCRIPT}
    VERBATIM)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake
    "if(EXISTS \"${entries}\")\n  include(\"${entries}\")\nelse()\n  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake)
endfunction()

function(vlm_add_plugin name)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS;INCLUDES" ${ARGN})
  add_library(${name} SHARED ${P_SOURCES})
  target_include_directories(${name} PRIVATE ${P_INCLUDES})
  target_link_libraries(${name} PRIVATE ${P_LIBS})
  set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${VLM_PLUGIN_DIR})
  vlm_own_target(${name})
endfunction()

function(vlm_add_plugin_test name)
  cmake_parse_arguments(T "" "PLUGIN;GROUP" "SOURCES;LIBS" ${ARGN})
  vlm_add_test(${name} GROUP ${T_GROUP} SOURCES ${T_SOURCES} LIBS ${T_LIBS})
  target_compile_definitions(${name} PRIVATE
    VLM_TRILLOHOST="$<TARGET_FILE:trillohost>"
    VLM_TRILLOCTL="$<TARGET_FILE:trilloctl>"
    VLM_PLUGIN_LIBRARY="$<TARGET_FILE:${T_PLUGIN}>")
  add_dependencies(${name} trillohost trilloctl ${T_PLUGIN})
endfunction()

function(vlm_add_bus_plugin_test name)
  cmake_parse_arguments(T "" "PLUGIN" "SOURCES;LIBS;DOUBLES;ENVIRONMENT" ${ARGN})
  find_program(VLM_DBUS_RUN_SESSION dbus-run-session)
  if(NOT VLM_DBUS_RUN_SESSION)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE vlm_plugin_test_support ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    VLM_TRILLOHOST="$<TARGET_FILE:trillohost>"
    VLM_TRILLOCTL="$<TARGET_FILE:trilloctl>"
    VLM_PLUGIN_LIBRARY="$<TARGET_FILE:${T_PLUGIN}>")
  add_dependencies(${name} trillohost trilloctl ${T_PLUGIN})
  while(T_DOUBLES)
    list(POP_FRONT T_DOUBLES define double)
    target_compile_definitions(${name} PRIVATE ${define}="$<TARGET_FILE:${double}>")
    add_dependencies(${name} ${double})
  endwhile()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests VLM_OWN_VERSION_NOTE ON)
  vlm_own_target(${name})
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(work ${CMAKE_BINARY_DIR}/tests/${folder})
  set(VLM_SERVICE_DIR ${work}/services)
  file(MAKE_DIRECTORY ${VLM_SERVICE_DIR})
  configure_file(${PROJECT_SOURCE_DIR}/platform/tests/com/session.conf.in ${work}/session.conf @ONLY)
  add_test(NAME ${name} COMMAND ${VLM_DBUS_RUN_SESSION} --config-file=${work}/session.conf -- $<TARGET_FILE:${name}>)
  set(environment VLM_DBUS_SERVICE_DIR=${VLM_SERVICE_DIR} ${T_ENVIRONMENT})
  set_tests_properties(${name} PROPERTIES TIMEOUT 240 ENVIRONMENT "${environment}")
endfunction()

function(vlm_add_fuzzer name)
  if(NOT VLM_BUILD_FUZZERS)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS;INCLUDES" ${ARGN})
  add_executable(fuzz_${name} ${F_SOURCES})
  target_include_directories(fuzz_${name} PRIVATE ${F_INCLUDES} ${PROJECT_SOURCE_DIR}/foundation/fuzz)
  target_link_libraries(fuzz_${name} PRIVATE ${F_LIBS} Threads::Threads)
  target_compile_options(fuzz_${name} PRIVATE ${VLM_WARNINGS} ${VLM_FUZZER_FLAGS})
  target_link_options(fuzz_${name} PRIVATE ${VLM_FUZZER_FLAGS})
  set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
endfunction()
