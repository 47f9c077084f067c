# Test helpers shared by every folder of src/.
#
#   sorv_add_test(NAME <name> SOURCES <files...> LIBS <libs...>)
#     a GoogleTest binary registered with CTest; built only with SORV_TESTS.
#     SORV_TESTDATA names the folder's testdata/ by its absolute path, so the
#     program passes from any working directory, as it is started by hand.
#
#   sorv_add_fuzzer(NAME <name> SOURCES <files...> LIBS <libs...> CORPUS <dir>)
#     a libFuzzer-style target (LLVMFuzzerTestOneInput). Without SORV_LIBFUZZER it
#     links a small driver that replays every file of CORPUS, and CTest runs that
#     replay, so the seed corpus is checked on every test run with any compiler.
#     With SORV_LIBFUZZER it links libFuzzer (the libraries are instrumented by the
#     top-level CMakeLists), and CTest replays the corpus through libFuzzer.
#
# Every test registered here has a time limit (SORV_TEST_TIMEOUT seconds), so that
# a test that hangs fails with its name instead of keeping CI waiting for ever.
#
# Every fuzz target is listed in <build>/fuzz_targets.tsv, one line each:
# name, executable, seed corpus (tab-separated), for scripts/fuzz. The target
# `sorv_fuzzers` builds them all.

if(SORV_TESTS)
  enable_testing()
endif()

# Seconds one CTest program may run. A GoogleTest binary runs all its cases in
# one process, and the whole suite, sanitizer tree included, takes about half an
# hour on two CPUs: a program still running after 15 minutes is taken to hang.
# CTest kills it and reports it as a timeout, with the output it had written.
set(SORV_TEST_TIMEOUT 900 CACHE STRING "Seconds one CTest program may run before it counts as hung")

function(sorv_add_test)
  if(NOT SORV_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(${T_NAME} PRIVATE SORV_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/testdata")
  add_test(NAME ${T_NAME} COMMAND ${T_NAME} --gtest_brief=1)
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${SORV_TEST_TIMEOUT})
endfunction()

function(sorv_add_fuzzer)
  if(NOT SORV_TESTS)
    return()
  endif()
  cmake_parse_arguments(F "" "NAME;CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT F_CORPUS)
    message(FATAL_ERROR "sorv_add_fuzzer(${F_NAME}): CORPUS is required")
  endif()
  set(driver)
  if(NOT SORV_LIBFUZZER)
    set(driver ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
  endif()
  add_executable(${F_NAME} ${F_SOURCES} ${driver})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  if(SORV_LIBFUZZER)
    target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
    add_test(NAME ${F_NAME}_corpus COMMAND ${F_NAME} -runs=0 ${F_CORPUS})
  else()
    add_test(NAME ${F_NAME}_corpus COMMAND ${F_NAME} ${F_CORPUS})
  endif()
  set_tests_properties(${F_NAME}_corpus PROPERTIES TIMEOUT ${SORV_TEST_TIMEOUT})
  add_dependencies(sorv_fuzzers ${F_NAME})
  set_property(GLOBAL APPEND_STRING PROPERTY SORV_FUZZER_LINES
               "${F_NAME}\t$<TARGET_FILE:${F_NAME}>\t${F_CORPUS}\n")
endfunction()

function(_sorv_write_fuzzer_list)
  get_property(lines GLOBAL PROPERTY SORV_FUZZER_LINES)
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/fuzz_targets.tsv CONTENT "${lines}")
endfunction()

if(SORV_TESTS)
  add_custom_target(sorv_fuzzers)
  # Runs once every folder has declared its targets.
  cmake_language(DEFER CALL _sorv_write_fuzzer_list)
endif()
