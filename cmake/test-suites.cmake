# Run after a test program is linked (cmake -P): lists its test suites and writes the ctest file that
# registers one test per suite, `PROGRAM_NAME/Suite`, which runs the program with a filter on that
# suite. One process per suite rather than one per test: a sanitizer-instrumented program spends a
# third of a second starting and checking for leaks at exit, which for the many short unit tests
# was most of the suite's time.
#
# Variables: PROGRAM (the program's path), PROGRAM_NAME, OUTPUT (the ctest file to write),
# WORKING_DIRECTORY, TIMEOUT (seconds, per suite).

execute_process(
  COMMAND "${PROGRAM}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKING_DIRECTORY}"
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  RESULT_VARIABLE status
  TIMEOUT 60)
if(NOT status EQUAL 0)
  file(REMOVE "${OUTPUT}")
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${status}):\n${listing}${errors}")
endif()

set(script "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  # A suite's line starts in the first column and ends its name with a dot ("Suite." or, for typed
  # and parameterised suites, "Prefix/Suite/0.  # TypeParam = ..."); test names are indented.
  if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.( |$)")
    set(suite "${CMAKE_MATCH_1}")
    set(name "${PROGRAM_NAME}/${suite}")
    string(APPEND script
      "add_test([==[${name}]==] [==[${PROGRAM}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${name}]==] PROPERTIES TIMEOUT ${TIMEOUT}"
      " WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==])\n")
  endif()
endforeach()
file(WRITE "${OUTPUT}" "${script}")
