# Every library from outside the tree, found once for the whole build. The
# folders link only the targets named here:
#
#   Threads::Threads     the thread library
#   SQLite3::SQLite3     SQLite (the data store)
#   CURL::libcurl        libcurl (inference over HTTP)
#   ZLIB::ZLIB           zlib (compressed replies of inference)
#   PkgConfig::RE2       RE2 (patterns of the tools and the evaluators)
#   asio::asio           standalone Asio, headers only, without Boost
#   idn2::idn2           libidn2 (international host names)
#   utf8proc::utf8proc   utf8proc (Unicode categories and widths)
#   GTest::gtest, GTest::gtest_main     GoogleTest, with SORV_TESTS
#   Python::Module       the interpreter's headers, with SORV_PYTHON
#
# Imported targets made here are seen by every folder added after this file is
# included from the top-level CMakeLists.

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

find_package(SQLite3 REQUIRED)
# CMake 4 took SQLite3::SQLite3 as the name; older releases know only SQLite::SQLite3.
if(NOT TARGET SQLite3::SQLite3)
  add_library(SQLite3::SQLite3 ALIAS SQLite::SQLite3)
endif()

find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)

pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)

find_path(SORV_ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(asio::asio INTERFACE IMPORTED)
target_include_directories(asio::asio INTERFACE ${SORV_ASIO_INCLUDE_DIR})
# Asio 1.22 recognises C++20 coroutines for g++ only; clang with libstdc++ has
# them too.
# Its record of what each thread runs is kept in POSIX thread-specific data
# rather than in a __thread variable: the module is loaded by dlopen, so such
# a variable would be made on each thread's first use by malloc, and glibc
# ends the process where that malloc fails (see src/base/thread_local.hpp).
target_compile_definitions(asio::asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_HAS_CO_AWAIT=1
                                                ASIO_HAS_STD_COROUTINE=1 ASIO_DISABLE_THREAD_KEYWORD_EXTENSION)
target_link_libraries(asio::asio INTERFACE Threads::Threads)

# Neither ships a CMake package or a find module.
foreach(lib idn2 utf8proc)
  string(TOUPPER ${lib} upper)
  find_library(SORV_${upper}_LIBRARY ${lib} REQUIRED)
  find_path(SORV_${upper}_INCLUDE_DIR ${lib}.h REQUIRED)
  add_library(${lib}::${lib} UNKNOWN IMPORTED)
  set_target_properties(${lib}::${lib} PROPERTIES IMPORTED_LOCATION ${SORV_${upper}_LIBRARY}
                                                  INTERFACE_INCLUDE_DIRECTORIES ${SORV_${upper}_INCLUDE_DIR})
endforeach()

if(SORV_TESTS)
  find_package(GTest REQUIRED)
endif()

if(SORV_PYTHON)
  find_package(Python 3.10 REQUIRED COMPONENTS Interpreter Development.Module)
endif()
