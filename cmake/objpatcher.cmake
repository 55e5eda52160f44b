# Helpers shared by every folder's CMakeLists.txt.
#
# OBJPATCHER_LIBFUZZER (clang only): every object of the build carries
# libFuzzer's coverage counters (-fsanitize=fuzzer-no-link), so that a fuzz
# target sees the branches of the libraries it drives, not only its own; the
# fuzz targets alone are linked with the libFuzzer driver (-fsanitize=fuzzer).
#
# objpatcher_library(NAME SOURCES ... DEPS ...)
#   One static library per folder. Headers are included by their path from the
#   repository root ("core/common/error.h").
#
# objpatcher_tests(NAME SOURCES ... DEPS ... [SHARDS n])
#   One GoogleTest binary per folder, registered as CTest test NAME, which runs
#   every suite except those named "*Threads" or "*Floods", and, where a source
#   declares such a suite, NAME_threads, which runs those. Suites named
#   "*Floods" form NAME_floods, run where OBJPATCHER_RUN_FLOODS (below). Under
#   ThreadSanitizer the binary is built from the sources that declare a
#   "*Threads" or "*Clients" suite, and only NAME_threads and NAME_clients
#   run; NAME_clients runs the "*Clients" suites (process tests that set
#   several clients on one service at once), which elsewhere run in NAME.
#
# objpatcher_fuzz(NAME SOURCE ... DEPS ... CORPUS dir)
#   A fuzz target: SOURCE defines LLVMFuzzerTestOneInput. With g++ it is linked
#   with the replay driver and CTest replays the seed corpus through it, where
#   OBJPATCHER_RUN_REPLAYS (below: under ASan + UBSan); with clang and OBJPATCHER_LIBFUZZER it is a
#   libFuzzer binary as well.
#
# objpatcher_test_cost(TEST ...)
#   Gives each TEST its seconds of cmake/test_costs.txt in this configuration
#   as its COST, so that ctest starts the longest first.

option(OBJPATCHER_LIBFUZZER "Also build libFuzzer binaries (clang only)" OFF)
if(OBJPATCHER_LIBFUZZER AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-fsanitize=fuzzer-no-link)
  add_link_options(-fsanitize=fuzzer-no-link)
endif()

option(OBJPATCHER_UNITY_TESTS "Compile the test sources of a binary together, in batches" ON)
set(OBJPATCHER_UNITY_BATCH 0 CACHE STRING "Test sources per batch; 0 puts all of a binary's in one")

# The test sources themselves build quicker at a lower level, and their own
# code is not what is looked at: without optimization under the sanitizers
# (at -O1 a test source takes about twice the time to compile there), at -O1
# in the optimized builds. The libraries they test keep the configuration's
# level. Under ASan the test sources check each access by a call into the
# sanitizer's runtime rather than by the same check written out inline at
# every access: the same check, and 5-8 % less time to compile.
set(test_optimization "")
if(OBJPATCHER_SANITIZE STREQUAL "address")
  set(test_optimization -O0 --param=asan-instrumentation-with-call-threshold=0)
elseif(OBJPATCHER_SANITIZE STREQUAL "thread")
  set(test_optimization -O0)
elseif(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo)$")
  set(test_optimization -O1)
endif()

# Where a test tells something, it runs; elsewhere it is neither built nor run.
# - The flood simulations (suites "*Floods"): single-threaded simulations over
#   minutes of a test's clock, of classes that have no threads of their own
#   (their caller serializes every call). They run in the build without a
#   sanitizer: under TSan they meet no second thread, and under ASan + UBSan
#   the unit tests of the same classes reach the same code (README, "Where
#   each test runs").
# - The fuzz replays feed their seeds on one thread, for the faults of reading
#   outside bytes: they run under ASan + UBSan, which sees every out-of-bounds
#   read, use after free and undefined operation where the build without a
#   sanitizer sees only those that crash (and has no assertions).
set(OBJPATCHER_RUN_FLOODS FALSE)
set(OBJPATCHER_RUN_REPLAYS FALSE)
if(OBJPATCHER_SANITIZE STREQUAL "")
  set(OBJPATCHER_RUN_FLOODS TRUE)
elseif(OBJPATCHER_SANITIZE STREQUAL "address")
  set(OBJPATCHER_RUN_REPLAYS TRUE)
endif()
# - Under TSan, the "*Threads" suites (objpatcher_tests); with
#   OBJPATCHER_TSAN_ALL_TESTS, every test of the binaries as in the other builds.
option(OBJPATCHER_TSAN_ALL_TESTS "Under TSan, build and run every test, not only the *Threads suites" OFF)
# - OBJPATCHER_OPTIMIZED_TESTS_WHERE_NEEDED (scripts/test sets it): the build
#   without a sanitizer builds and runs only the tests that tell something
#   there and not under ASan + UBSan, where every other test runs and fails
#   for the same faults and for memory and undefined behaviour besides: the
#   "*Floods" suites, and the sources whose tests change where ASan or
#   assertions are on (they name __SANITIZE_ADDRESS__ or NDEBUG: memory and
#   time bounds, the node pool's slabs, a release build's paths). A source
#   that names only __SANITIZE_THREAD__ runs alike here and under ASan +
#   UBSan, which runs it. Off, every test is built and run as in the ASan +
#   UBSan build.
option(OBJPATCHER_OPTIMIZED_TESTS_WHERE_NEEDED
       "Without a sanitizer, build and run only the tests a sanitizer changes or that run only there" OFF)

# The seconds of each test in each configuration (cmake/test_costs.txt, from a
# measured run of scripts/test): ctest starts the tests of the highest COST
# first, so that on few cores the longest does not start last. A test missing
# from the table starts after those listed.
if(OBJPATCHER_SANITIZE STREQUAL "address")
  set(cost_column 2)
elseif(OBJPATCHER_SANITIZE STREQUAL "thread")
  set(cost_column 3)
else()
  set(cost_column 1)
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/test_costs.txt)
file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/test_costs.txt cost_lines REGEX "^[A-Za-z]")
foreach(line IN LISTS cost_lines)
  string(REGEX MATCHALL "[^ \t]+" fields "${line}")
  list(GET fields 0 test)
  list(GET fields ${cost_column} cost)
  if(NOT cost STREQUAL "-")
    set(objpatcher_cost_${test} ${cost})
  endif()
endforeach()

function(objpatcher_test_cost)
  foreach(test IN LISTS ARGN)
    if(DEFINED objpatcher_cost_${test})
      set_tests_properties(${test} PROPERTIES COST ${objpatcher_cost_${test}})
    endif()
  endforeach()
endfunction()

# OBJPATCHER_PCH: the standard headers most sources include are compiled once
# per build and reused by every library, and with the test framework's
# headers once more for every test binary. Headers are then seen by a source
# even where it forgot to include them: build with OBJPATCHER_PCH=OFF to check.
option(OBJPATCHER_PCH "Precompile the common standard headers once for every library and test" ON)
if(OBJPATCHER_PCH)
  set(standard_headers <algorithm> <atomic> <functional> <map> <memory> <mutex> <string> <thread> <utility>
                       <vector>)
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/precompiled.cpp CONTENT "")
  add_library(objpatcher_precompiled OBJECT ${PROJECT_BINARY_DIR}/precompiled.cpp)
  target_include_directories(objpatcher_precompiled PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_precompile_headers(objpatcher_precompiled PRIVATE ${standard_headers})
  add_library(objpatcher_test_precompiled OBJECT ${PROJECT_BINARY_DIR}/precompiled.cpp)
  target_include_directories(objpatcher_test_precompiled PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(objpatcher_test_precompiled PRIVATE GTest::gtest GTest::gmock)
  target_compile_options(objpatcher_test_precompiled PRIVATE ${test_optimization})
  target_precompile_headers(objpatcher_test_precompiled PRIVATE ${standard_headers} <gtest/gtest.h>
                                                                <gmock/gmock.h>)
endif()

# OBJPATCHER_UNITY_LIBRARIES: the sources of a library are compiled together,
# OBJPATCHER_UNITY_LIBRARY_BATCH at a time, so that the headers they share are
# parsed once per batch. Each source's identity (`kSource`, its
# Common::SourceFile, or `kSourcePath` and `kLineTagBase`, in an anonymous
# namespace) takes a name of its own inside a batch; anything else a source
# keeps to itself (an anonymous namespace's names, aliases, `using` directives
# at file scope, macros) must not meet another source's: the build fails where
# two do. Such a source is compiled on its own (objpatcher_compiled_alone).
# OFF compiles every source on its own.
option(OBJPATCHER_UNITY_LIBRARIES "Compile the sources of a library together, in batches" ON)
set(OBJPATCHER_UNITY_LIBRARY_BATCH 8 CACHE STRING "Library sources per batch")
set(objpatcher_unity_before [=[
#define OBJPATCHER_UNITY_JOIN2(a, b) a##b
#define OBJPATCHER_UNITY_JOIN(a, b) OBJPATCHER_UNITY_JOIN2(a, b)
#define kSource OBJPATCHER_UNITY_JOIN(kSource_, OBJPATCHER_UNITY_ID)
#define kSourcePath OBJPATCHER_UNITY_JOIN(kSourcePath_, OBJPATCHER_UNITY_ID)
#define kLineTagBase OBJPATCHER_UNITY_JOIN(kLineTagBase_, OBJPATCHER_UNITY_ID)]=])
set(objpatcher_unity_after "#undef kSource\n#undef kSourcePath\n#undef kLineTagBase")
# The library sources compiled on their own, each with a name of its
# anonymous namespace that another source of its library has too, or a class
# whose member's type lies in that namespace (which g++ warns of in a file
# included by another, -Wsubobject-linkage).
set(objpatcher_compiled_alone
  core/file/restore.cpp           # kBlockSize and MessageError, as backup.cpp
  core/file/unix/posix_file.cpp   # kSetTimesCode, as posix_dir_control.cpp
  platform/async/tick_timer.cpp   # TickTimer::State's entries
  enterprise/common/async/gateway.cpp # GatewayLogic's state and mode
  xidl/object_manager.cpp         # Table, kMethodTable, ComponentInfoImpl, g_registered, as each xidl source
  xidl/view_manager.cpp
  service/service_core.cpp        # UnitPtr
  service/store_journal.cpp       # BigEndian32
  service/user_file.cpp           # WithCause
)
list(TRANSFORM objpatcher_compiled_alone PREPEND ${PROJECT_SOURCE_DIR}/)

function(objpatcher_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  if(OBJPATCHER_PCH)
    target_precompile_headers(${name} REUSE_FROM objpatcher_precompiled)
  endif()
  if(OBJPATCHER_UNITY_LIBRARIES)
    foreach(source ${ARG_SOURCES})
      get_filename_component(source ${source} ABSOLUTE)
      if(source IN_LIST objpatcher_compiled_alone)
        set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
      UNITY_BUILD_BATCH_SIZE ${OBJPATCHER_UNITY_LIBRARY_BATCH} UNITY_BUILD_UNIQUE_ID OBJPATCHER_UNITY_ID
      UNITY_BUILD_CODE_BEFORE_INCLUDE "${objpatcher_unity_before}"
      UNITY_BUILD_CODE_AFTER_INCLUDE "${objpatcher_unity_after}")
  endif()
endfunction()

# The test sources of a binary, compiled together in batches of
# OBJPATCHER_UNITY_BATCH (0: one batch): a batch includes every header its
# sources include first, then each source inside a namespace of its own, so
# that the helpers each test file keeps in its anonymous namespace never meet.
# A source that opens a named namespace or specializes a template is compiled
# on its own (its definitions must stay where they are declared). Headers must
# compile whatever was included before them. Sets `out` to the sources to build.
function(objpatcher_test_batches name out)
  set(alone "")
  set(together "")
  foreach(source ${ARGN})
    get_filename_component(source ${source} ABSOLUTE)
    file(READ ${source} text)
    if(text MATCHES "(^|\n)[ \t]*(namespace[ \t]+[A-Za-z_]|template[ \t]*<>)")
      list(APPEND alone ${source})
    else()
      list(APPEND together ${source})
    endif()
  endforeach()
  set(sources ${alone})
  list(LENGTH together count)
  set(size ${OBJPATCHER_UNITY_BATCH})
  if(size LESS_EQUAL 0)
    set(size ${count})
  endif()
  set(batch 0)
  while(together)
    list(SUBLIST together 0 ${size} members)
    list(LENGTH together count)
    if(count GREATER size)
      list(SUBLIST together ${size} -1 together)
    else()
      set(together "")
    endif()
    set(includes "")
    set(bodies "")
    set(index 0)
    foreach(source ${members})
      file(STRINGS ${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
      list(APPEND includes ${lines})
      string(APPEND bodies "namespace ObjpatcherTestSource${index} {\n#include \"${source}\"\n}\n")
      math(EXPR index "${index} + 1")
    endforeach()
    list(REMOVE_DUPLICATES includes)
    list(JOIN includes "\n" includes)
    set(file ${CMAKE_CURRENT_BINARY_DIR}/${name}_batch${batch}.cpp)
    file(CONFIGURE OUTPUT ${file} CONTENT "// Generated from the test sources of ${name}.\n${includes}\n${bodies}" @ONLY)
    list(APPEND sources ${file})
    math(EXPR batch "${batch} + 1")
  endwhile()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# The test NAME+SUFFIX runs binary NAME's tests of FILTER; with SHARDS > 1, as
# NAME+SUFFIX_shard0.. instead, one per GoogleTest shard. Their names are
# appended to the list OUT.
function(objpatcher_add_test name suffix filter shards out)
  set(environment "OBJPATCHER_SOURCE_DIR=${PROJECT_SOURCE_DIR};OBJPATCHER_BINARY_DIR=${PROJECT_BINARY_DIR}")
  set(added "")
  if(shards GREATER 1)
    math(EXPR last "${shards} - 1")
    foreach(shard RANGE ${last})
      add_test(NAME ${name}${suffix}_shard${shard} COMMAND ${name} --gtest_filter=${filter})
      set_tests_properties(${name}${suffix}_shard${shard} PROPERTIES
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${shard};${environment}")
      list(APPEND added ${name}${suffix}_shard${shard})
    endforeach()
  else()
    add_test(NAME ${name}${suffix} COMMAND ${name} --gtest_filter=${filter})
    set_tests_properties(${name}${suffix} PROPERTIES ENVIRONMENT "${environment}")
    list(APPEND added ${name}${suffix})
  endif()
  set(${out} ${${out}} ${added} PARENT_SCOPE)
endfunction()

function(objpatcher_tests name)
  cmake_parse_arguments(ARG "" "SHARDS" "SOURCES;DEPS" ${ARGN})
  set(threads_only FALSE)
  if(OBJPATCHER_SANITIZE STREQUAL "thread" AND NOT OBJPATCHER_TSAN_ALL_TESTS)
    set(threads_only TRUE)
  endif()
  set(uninstrumented_only FALSE)
  if(OBJPATCHER_SANITIZE STREQUAL "" AND OBJPATCHER_OPTIMIZED_TESTS_WHERE_NEEDED)
    set(uninstrumented_only TRUE)
  endif()
  # Suites named "*Threads" run as a test of their own, beside the others, and
  # so do suites named "*Floods" (simulations of floods over minutes of a
  # test's clock, the longest of a binary), so that they run beside the rest.
  set(threads_sources "")
  set(clients_sources "")
  set(uninstrumented_sources "")
  set(has_floods_suite FALSE)
  foreach(source ${ARG_SOURCES})
    file(READ ${source} text)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
    if(text MATCHES "Threads[ \t\r\n]*,")
      list(APPEND threads_sources ${source})
    endif()
    if(text MATCHES "Clients[ \t\r\n]*,")
      list(APPEND clients_sources ${source})
    endif()
    if(text MATCHES "Floods[ \t\r\n]*,")
      set(has_floods_suite TRUE)
    endif()
    if(text MATCHES "Floods[ \t\r\n]*,|__SANITIZE_ADDRESS__|NDEBUG")
      list(APPEND uninstrumented_sources ${source})
    endif()
  endforeach()
  if(uninstrumented_only)
    # Of the threads' sources, those built here; the binary holds no other.
    set(kept_threads "")
    foreach(source ${threads_sources})
      if(source IN_LIST uninstrumented_sources)
        list(APPEND kept_threads ${source})
      endif()
    endforeach()
    set(threads_sources ${kept_threads})
  endif()
  # Under TSan the binary holds only the sources that declare a "*Threads"
  # or "*Clients" suite, and runs those suites: they are the tests that set
  # threads, or the clients of one service process, against each other; every
  # other test runs in the optimized and ASan + UBSan builds (docs/development.md,
  # "Where each test runs").
  set(sources ${ARG_SOURCES})
  if(threads_only)
    set(sources ${threads_sources} ${clients_sources})
    list(REMOVE_DUPLICATES sources)
    if(NOT sources)
      return()
    endif()
  elseif(uninstrumented_only)
    set(sources ${uninstrumented_sources})
    if(NOT sources)
      return()
    endif()
  endif()
  set(built ${sources})
  if(OBJPATCHER_UNITY_TESTS)
    objpatcher_test_batches(${name} built ${sources})
  endif()
  add_executable(${name} ${built})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_options(${name} PRIVATE ${test_optimization})
  if(OBJPATCHER_PCH)
    target_precompile_headers(${name} REUSE_FROM objpatcher_test_precompiled)
  endif()
  # The longest binaries (SHARDS n) run each set of their suites as n tests,
  # one per GoogleTest shard (every n-th test), which run at once, so that no
  # one test ends long after the others.
  set(tests "")
  if(NOT threads_only)
    objpatcher_add_test(${name} "" "-*Threads.*:*Threads/*:*Floods.*" "${ARG_SHARDS}" tests)
  endif()
  if(threads_sources)
    objpatcher_add_test(${name} _threads "*Threads.*:*Threads/*" "${ARG_SHARDS}" tests)
  endif()
  if(threads_only AND clients_sources)
    objpatcher_add_test(${name} _clients "*Clients.*:*Clients/*" "${ARG_SHARDS}" tests)
  endif()
  if(has_floods_suite AND OBJPATCHER_RUN_FLOODS)
    objpatcher_add_test(${name} _floods "*Floods.*" "${ARG_SHARDS}" tests)
  endif()
  if(NOT tests)
    return()
  endif()
  objpatcher_test_cost(${tests})
  # The limit catches a hang, not a slow machine: a whole test binary under a
  # sanitizer, on 2 cores that other work shares, takes several minutes (the
  # flood tests make a TLS handshake for every connection).
  set_tests_properties(${tests} PROPERTIES TIMEOUT 1800)
endfunction()

function(objpatcher_fuzz name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  if(OBJPATCHER_RUN_REPLAYS)
    add_executable(${name}_replay ${ARG_SOURCES})
    target_link_libraries(${name}_replay PRIVATE ${ARG_DEPS} fuzz_replay_main)
    # The target's own code only hands the seeds to the libraries, which keep the configuration's level.
    target_compile_options(${name}_replay PRIVATE ${test_optimization})
    add_test(NAME ${name}_replay COMMAND ${name}_replay ${ARG_CORPUS})
    set_tests_properties(${name}_replay PROPERTIES TIMEOUT 300)
    objpatcher_test_cost(${name}_replay)
  endif()
  if(OBJPATCHER_LIBFUZZER AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_executable(${name} ${ARG_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  endif()
endfunction()

# objpatcher_folder(NAME DEPS ... [TEST_DEPS ...] [EXTRA_SOURCES ...] [TEST_SHARDS n])
#   The usual folder: every *.cpp beside the CMakeLists.txt except *_test.cpp
#   and *_fuzz.cpp builds the static library NAME; the *_test.cpp files build
#   NAME_test (its tests outside "*Threads" and "*Floods" as n CTest tests
#   NAME_test_shard0.., one per GoogleTest shard, where TEST_SHARDS is given);
#   each X_fuzz.cpp is a fuzz target replayed over corpus/X/.
function(objpatcher_folder name)
  cmake_parse_arguments(ARG "" "TEST_SHARDS" "DEPS;TEST_DEPS;EXTRA_SOURCES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "(_test|_fuzz)\\.cpp$")
  objpatcher_library(${name} SOURCES ${sources} ${ARG_EXTRA_SOURCES} DEPS ${ARG_DEPS})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    objpatcher_tests(${name}_test SOURCES ${tests} DEPS ${name} ${ARG_TEST_DEPS} SHARDS ${ARG_TEST_SHARDS})
  endif()
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp)
  foreach(fuzzer ${fuzzers})
    get_filename_component(target ${fuzzer} NAME_WE)
    objpatcher_fuzz(${target} SOURCES ${fuzzer} DEPS ${name} CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${target})
  endforeach()
endfunction()
