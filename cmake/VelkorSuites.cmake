# Run after a test program is linked: lists its GoogleTest suites and writes one CTest test per suite, so
# that each suite runs in a process of its own. A sanitizer-instrumented test program takes the better part
# of a second to start and to check for leaks at exit; one process per test made that the bulk of the suite's
# time.
#
# Inputs (-D): TEST_TARGET, TEST_EXECUTABLE, TEST_WORKING_DIR, TEST_TIMEOUT, TEST_LABELS (comma separated),
# TEST_SOURCE_DIR, TEST_BINARY_DIR, CTEST_FILE.

# The listing leaves nothing to find: without the leak check at exit, a sanitizer program lists its tests in
# half the time.
if("$ENV{ASAN_OPTIONS}" STREQUAL "")
  set(ENV{ASAN_OPTIONS} "detect_leaks=0")
else()
  set(ENV{ASAN_OPTIONS} "$ENV{ASAN_OPTIONS}:detect_leaks=0")
endif()
execute_process(
  COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${TEST_WORKING_DIR}"
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  RESULT_VARIABLE status
  TIMEOUT 60)
if(NOT status EQUAL 0)
  file(REMOVE "${CTEST_FILE}")
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${status}):\n${errors}")
endif()

# Suite lines start in the first column ("Suite." or "Prefix/Suite/0.  # TypeParam = ..."); test lines are
# indented.
string(REPLACE ";" "" listing "${listing}")
string(REGEX MATCHALL "(^|\n)[^ \n][^\n]*" suite_lines "${listing}")
string(REPLACE "," ";" labels "${TEST_LABELS}")
set(out "")
foreach(line IN LISTS suite_lines)
  string(REGEX REPLACE "#.*" "" line "${line}")
  string(STRIP "${line}" line)
  if(NOT line MATCHES "\\.$")
    continue()  # not a suite line (gtest_main's greeting)
  endif()
  string(REGEX REPLACE "\\.$" "" suite "${line}")
  if(suite STREQUAL "" OR suite MATCHES "^DISABLED_")
    continue()
  endif()
  set(name "${TEST_TARGET}:${suite}")
  string(APPEND out
    "add_test([==[${name}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${TEST_WORKING_DIR}]==]"
    " TIMEOUT ${TEST_TIMEOUT}"
    " ENVIRONMENT [==[VELKOR_SOURCE_DIR=${TEST_SOURCE_DIR};VELKOR_BINARY_DIR=${TEST_BINARY_DIR}]==]")
  if(labels)
    string(APPEND out " LABELS [==[${labels}]==]")
  endif()
  string(APPEND out ")\n")
endforeach()
file(WRITE "${CTEST_FILE}.new" "${out}")
file(RENAME "${CTEST_FILE}.new" "${CTEST_FILE}")
