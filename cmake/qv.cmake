# Every package is one static library: qv_package(NAME SOURCES ... DEPS ...).
# A package folder whose name is X gives the target qv_X.
function(qv_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(qv_${name} STATIC ${P_SOURCES})
  target_include_directories(qv_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(qv_${name} PUBLIC ${P_DEPS} PRIVATE ${P_PRIVATE_DEPS})
endfunction()

# qv_test(NAME SOURCES ... DEPS ... LABELS unit|e2e|netns|browser [TIMEOUT s] [PROCESSORS n] [COST s])
# A gtest binary registered as one CTest test per binary, so fixtures that share
# processes or namespaces stay in one run. COST is about how many seconds the test takes
# (see qv_test_cost).
function(qv_test name)
  cmake_parse_arguments(T "" "TIMEOUT;PROCESSORS;COST" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # A namespace test runs several programs at once (a Guardian, a Core, servers); under the
  # sanitizers each takes hundreds of MB, and eight such tests side by side fill a CI machine's
  # memory. Counted as two slots, at most half of CTest's jobs are such tests.
  if(NOT T_PROCESSORS)
    if("netns" IN_LIST T_LABELS)
      set(T_PROCESSORS 2)
    else()
      set(T_PROCESSORS 1)
    endif()
  endif()
  add_test(NAME ${name} COMMAND ${name})
  # A netns test that cannot run prints "SKIPPED" and exits 77, which CTest reports as skipped.
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} SKIP_RETURN_CODE 77
    PROCESSORS ${T_PROCESSORS}
    ENVIRONMENT "QV_SOURCE_DIR=${CMAKE_SOURCE_DIR};QV_BINARY_DIR=${CMAKE_BINARY_DIR}")
  if(T_COST)
    qv_test_cost(${name} ${T_COST})
  endif()
endfunction()

# qv_test_cost(NAME seconds): what a test takes, measured in the default preset. CTest starts
# the costliest tests first; a clean build has no timings of earlier runs, and without these
# the longest tests, registered last, would start last and hold up the end of the run.
function(qv_test_cost name seconds)
  set_tests_properties(${name} PROPERTIES COST ${seconds})
endfunction()

# Adds every immediate subfolder of DIR that has a CMakeLists.txt, in name order,
# so that a new package needs no edit of a shared file.
function(qv_add_subdirs dir)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/${dir} ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*)
  list(SORT children)
  foreach(child ${children})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${dir}/${child})
    endif()
  endforeach()
endfunction()

# qv_corpus_fuzz(NAME SOURCE CORPUS DEPS...): a fuzz target whose seeds are in corpus/CORPUS
# beside it. Without QV_FUZZ it runs under the shared replay driver (seeds plus bounded
# mutations) as a test; with QV_FUZZ it is a libFuzzer binary.
function(qv_corpus_fuzz name source corpus)
  if(QV_FUZZ)
    add_executable(${name} ${source})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${name} ${source} ${CMAKE_SOURCE_DIR}/fuzz/replay_driver.cpp)
    add_test(NAME ${name} COMMAND ${name} ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${corpus})
    # The replay's mutations take a few seconds in a plain build and ten times that under the
    # sanitizers on a loaded machine; the bound is there to catch a hang, not a slow run.
    set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT 400)
  endif()
  target_link_libraries(${name} PRIVATE ${ARGN})
endfunction()

# qv_fuzz_max_len(NAME LEN): the longest input the fuzzer makes for NAME, for a target whose
# faults need long inputs (nesting deep enough to exhaust a stack). A libFuzzer binary gets
# NAME.options beside it (the file fuzzing services read; by hand pass -max_len=LEN); the
# replay driver cuts its mutated inputs to LEN.
function(qv_fuzz_max_len name len)
  if(QV_FUZZ)
    file(GENERATE OUTPUT $<TARGET_FILE_DIR:${name}>/${name}.options CONTENT "[libfuzzer]\nmax_len = ${len}\n")
  else()
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT QV_FUZZ_MAX_LEN=${len})
  endif()
endfunction()

# qv_release_program(NAME VERSION v): the qv program from the same objects, carrying the test
# release key, the given version and the test's release site in place of the shipped values.
function(qv_release_program name version)
  file(READ ${CMAKE_SOURCE_DIR}/tests/fixtures/release/test-release-key.pub key)
  string(STRIP "${key}" key)
  add_executable(${name} ${CMAKE_SOURCE_DIR}/src/main/main.cpp ${CMAKE_SOURCE_DIR}/tests/support/release_variant.cpp)
  target_compile_definitions(${name} PRIVATE QV_TEST_VERSION="${version}" QV_TEST_RELEASE_KEY="${key}")
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE qv_cli qv_setup qv_embedded_fixture)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/release-programs/${name})
endfunction()
