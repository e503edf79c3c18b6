# Run after a GoogleTest program is built (vlm_add_test): lists its tests and writes its ctest
# entries, each running up to TEST_GROUP tests in one process of the program: the tests of one
# suite, or whole suites smaller than that, taken together in the program's order. Starting a
# sanitized program costs more than most unit tests take, so a group pays it once, not once per
# test. An entry is named after its suite ("Suite"), its suites ("SuiteA+SuiteB"), its part of a
# suite too big for one entry ("Suite:2"), or with TEST_GROUP 1 after its test ("Suite.Test").
#
# Input (-D): TEST_EXECUTABLE, TEST_WORKING_DIR, TEST_TIMEOUT, TEST_GROUP, CTEST_FILE.
cmake_minimum_required(VERSION 3.25)

execute_process(
  COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${TEST_WORKING_DIR}"
  TIMEOUT 60
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE "${CTEST_FILE}")
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${result}):\n${listing}\n${errors}")
endif()

# When every test of an entry is skipped (and none fails) ctest shows the entry as skipped: the
# summary then ends with the list of skipped tests alone. A failure's list after it never matches.
set(all_skipped "\\[  PASSED  \\] 0 tests\\.\n\\[  SKIPPED \\] [0-9]+ tests?, listed below:\n(\\[  SKIPPED \\] [^\n]+\n)+$")

# The suites in the program's order, each with its tests ("Suite.Test").
set(suites "")
string(REPLACE ";" "," listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  # A suite's line starts in the first column ("Suite.", "Prefix/Suite.", "Suite/0.  # TypeParam = ...");
  # its tests follow indented ("  Test", "  Test/0  # GetParam() = ...").
  if(line MATCHES "^([A-Za-z0-9_/]+)\\.")
    set(suite "${CMAKE_MATCH_1}")
    string(MAKE_C_IDENTIFIER "${suite}" key)
    list(APPEND suites "${suite}")
    set(tests_${key} "")
  elseif(line MATCHES "^  ([A-Za-z0-9_/]+)")
    list(APPEND tests_${key} "${suite}.${CMAKE_MATCH_1}")
  endif()
endforeach()

set(content "")
function(add_entry name filter)
  string(APPEND content
    "add_test([==[${name}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${TEST_WORKING_DIR}]==]"
    " TIMEOUT ${TEST_TIMEOUT} SKIP_REGULAR_EXPRESSION [==[${all_skipped}]==])\n")
  set(content "${content}" PARENT_SCOPE)
endfunction()

# Whole suites gathered for one entry: their names and filters, and how many tests they hold.
set(packed_names "")
set(packed_filters "")
set(packed_count 0)
function(flush_pack)
  if(packed_names)
    string(REPLACE ";" "+" name "${packed_names}")
    string(REPLACE ";" ":" filter "${packed_filters}")
    add_entry("${name}" "${filter}")
  endif()
  set(content "${content}" PARENT_SCOPE)
  set(packed_names "" PARENT_SCOPE)
  set(packed_filters "" PARENT_SCOPE)
  set(packed_count 0 PARENT_SCOPE)
endfunction()

foreach(suite IN LISTS suites)
  string(MAKE_C_IDENTIFIER "${suite}" key)
  list(LENGTH tests_${key} count)
  if(TEST_GROUP EQUAL 1)
    foreach(test IN LISTS tests_${key})
      add_entry("${test}" "${test}")
    endforeach()
  elseif(count LESS TEST_GROUP)
    math(EXPR together "${packed_count} + ${count}")
    if(together GREATER TEST_GROUP)
      flush_pack()
      set(together ${count})
    endif()
    list(APPEND packed_names "${suite}")
    list(APPEND packed_filters "${suite}.*")
    set(packed_count ${together})
  elseif(count EQUAL TEST_GROUP)
    add_entry("${suite}" "${suite}.*")
  else()
    set(part 0)
    set(group "")
    foreach(test IN LISTS tests_${key})
      list(APPEND group "${test}")
      list(LENGTH group size)
      if(size EQUAL TEST_GROUP)
        math(EXPR part "${part} + 1")
        string(REPLACE ";" ":" filter "${group}")
        add_entry("${suite}:${part}" "${filter}")
        set(group "")
      endif()
    endforeach()
    if(group)
      math(EXPR part "${part} + 1")
      string(REPLACE ";" ":" filter "${group}")
      add_entry("${suite}:${part}" "${filter}")
    endif()
  endif()
endforeach()
flush_pack()
file(WRITE "${CTEST_FILE}" "${content}")
