# Test helpers shared by every folder of src/.
#
#   sorv_add_test(NAME <name> SOURCES <files...> LIBS <libs...>)
#     a GoogleTest binary registered with CTest; built only with SORV_TESTS.
#
#   sorv_add_fuzzer(NAME <name> SOURCES <files...> LIBS <libs...> CORPUS <dir>)
#     a libFuzzer-style target (LLVMFuzzerTestOneInput). Without SORV_LIBFUZZER it
#     links a small driver that replays every file of CORPUS, and CTest runs that
#     replay, so the seed corpus is checked on every test run with any compiler.

if(SORV_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  find_package(Threads REQUIRED)
endif()

function(sorv_add_test)
  if(NOT SORV_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME} --gtest_brief=1
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()

function(sorv_add_fuzzer)
  if(NOT SORV_TESTS)
    return()
  endif()
  cmake_parse_arguments(F "" "NAME;CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  if(SORV_LIBFUZZER)
    target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
    target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  else()
    target_sources(${F_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    add_test(NAME ${F_NAME}_corpus COMMAND ${F_NAME} ${F_CORPUS})
  endif()
endfunction()
