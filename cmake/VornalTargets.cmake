# Warnings that hold for our own code only (generated and outside code is exempt).
set(VORNAL_WARNINGS -Wall -Wextra -Werror)
if(VORNAL_BUILD_FUZZERS)
  # The fuzz build uses clang, whose warning set differs; g++ builds keep -Werror.
  set(VORNAL_WARNINGS -Wall -Wextra)
endif()
if(VORNAL_SANITIZE)
  # Instrumented code trips g++'s flow-based warnings inside Boost.Beast.
  list(APPEND VORNAL_WARNINGS -Wno-maybe-uninitialized)
endif()

# Test code (test bodies, test-only stubs) is optimised for compile time: a third of the
# cost of a test unit is the optimiser working on macro-expanded test bodies, while the code
# under test keeps the build type's optimisation. -Og keeps the warnings that need data-flow
# analysis; -O0 would save no more than a few per cent, the rest of a test unit's cost being
# its headers and templates.
set(VORNAL_TEST_OPTIMIZATION -Og)

# Our targets compile in unity batches when VORNAL_UNITY_BUILD is on (see the top level).
function(vornal_unity target)
  if(VORNAL_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
      UNITY_BUILD_BATCH_SIZE ${VORNAL_UNITY_BATCH_SIZE})
  endif()
endfunction()

# vornal_generated_sources(TARGET a.pb.cc b.pb.cc ...)
# Adds protoc's output to a target, in batches when VORNAL_UNITY_BUILD is on. Most of the cost
# of a generated unit is reading the protobuf runtime headers and the headers of the schemas it
# imports, which a batch reads once. CMake's own unity build cannot batch these files: every
# .pb.cc defines the file-level statics `schemas` and `file_default_instances`, so each include
# of a batch renames them for its file.
function(vornal_generated_sources target)
  target_sources(${target} PRIVATE ${ARGN})
  if(NOT VORNAL_UNITY_BUILD)
    return()
  endif()
  set(sources ${ARGN})
  list(FILTER sources INCLUDE REGEX "\\.cc$")
  # Still listed, but compiled through the batches only; listing them keeps the protoc
  # commands that make them ahead of the batches' compilation.
  set_source_files_properties(${sources} PROPERTIES HEADER_FILE_ONLY ON)
  list(LENGTH sources count)
  if(count EQUAL 0)
    return()
  endif()
  math(EXPR batches "(${count} + ${VORNAL_UNITY_BATCH_SIZE} - 1) / ${VORNAL_UNITY_BATCH_SIZE}")
  math(EXPR per_batch "(${count} + ${batches} - 1) / ${batches}")
  set(index 0)
  set(batch 0)
  set(content "")
  foreach(source IN LISTS sources)
    string(APPEND content
      "#define schemas schemas_${index}\n"
      "#define file_default_instances file_default_instances_${index}\n"
      "#include \"${source}\"\n"
      "#undef schemas\n"
      "#undef file_default_instances\n")
    math(EXPR index "${index} + 1")
    math(EXPR filled "${index} % ${per_batch}")
    if(filled EQUAL 0 OR index EQUAL count)
      set(unit ${CMAKE_CURRENT_BINARY_DIR}/${target}_batches/batch_${batch}.cc)
      # Rewritten only when the list changes, so a new configure recompiles nothing.
      file(CONFIGURE OUTPUT ${unit} CONTENT "${content}" @ONLY)
      target_sources(${target} PRIVATE ${unit})
      math(EXPR batch "${batch} + 1")
      set(content "")
    endif()
  endforeach()
endfunction()

# vornal_library(NAME SRCS a.cc b.cc DEPS x y)
# A static library of one area; PUBLIC include root is the source tree.
function(vornal_library name)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SRCS})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  target_compile_options(${name} PRIVATE ${VORNAL_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  vornal_unity(${name})
endfunction()

# vornal_test(NAME SRCS a_test.cc DEPS lib [LABELS integration] [TIMEOUT s])
# One GoogleTest executable, registered with ctest as one test so that
# process-wide fixtures (servers) start once per executable.
function(vornal_test name)
  if(NOT VORNAL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SRCS;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SRCS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  target_compile_options(${name} PRIVATE ${VORNAL_WARNINGS} ${VORNAL_TEST_OPTIMIZATION})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  vornal_unity(${name})
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "VORNAL_SOURCE_DIR=${CMAKE_SOURCE_DIR};VORNAL_BINARY_DIR=${CMAKE_BINARY_DIR}")
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()

# vornal_fuzzer(NAME SRCS a_fuzzer.cc DEPS lib [RUNS n] [SEED s] [CORPUS seed-dir])
# A libFuzzer target (only with -DVORNAL_BUILD_FUZZERS=ON and clang), registered with ctest
# to run a fixed number of iterations so that CI exercises it on every build; with SEED, the
# same inputs on every run.
function(vornal_fuzzer name)
  if(NOT VORNAL_BUILD_FUZZERS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "RUNS;SEED;CORPUS" "SRCS;DEPS" ${ARGN})
  if(NOT ARG_RUNS)
    set(ARG_RUNS 20000)
  endif()
  set(seed_option "")
  if(ARG_SEED)
    set(seed_option "-seed=${ARG_SEED}")
  endif()
  add_executable(${name} ${ARG_SRCS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  # With CORPUS, the runs start from its seeds (read-only in the source tree) and what they find
  # goes to a directory of the build tree.
  set(corpus_dirs "")
  if(ARG_CORPUS)
    set(found_dir ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
    file(MAKE_DIRECTORY ${found_dir})
    set(corpus_dirs ${found_dir} ${ARG_CORPUS})
  endif()
  add_test(NAME ${name}
    COMMAND ${name} ${seed_option} -runs=${ARG_RUNS} -max_len=65536 ${corpus_dirs})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 300)
endfunction()
