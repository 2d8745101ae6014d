# Shared helpers for the unit's targets.

# Warnings for our own code; third-party headers come in as SYSTEM includes.
function(unit_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-missing-field-initializers)
  # GCC 12 with optimisation reports overlapping copies inside std::string's
  # insert-at-front ("literal" + string; GCC bug 105651), out-of-bounds copies
  # and overflows inside std::vector's range insert, and a "use after delete"
  # inside the inlined destructors of vectors held in a local table, and a
  # "may be used uninitialized" string inside a brace-initialised table of
  # structs (the sanitizer build runs that code clean): known false positives,
  # left warnings rather than errors in every optimised build type.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    set(opt "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
    target_compile_options(${target} PRIVATE $<${opt}:-Wno-error=restrict> $<${opt}:-Wno-error=array-bounds>
                           $<${opt}:-Wno-error=stringop-overflow> $<${opt}:-Wno-error=use-after-free>
                           $<${opt}:-Wno-error=maybe-uninitialized>)
  endif()
endfunction()

# A shared library that exports only the names listed in <export_map> (a version script).
function(unit_shared_library target export_map)
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_link_options(${target} PRIVATE
    "-Wl,--version-script=${export_map}" "-Wl,--exclude-libs,ALL")
  # Every name resolved at link time, except in clang's sanitizer builds:
  # clang links the sanitizer (and fuzzer coverage) runtime into the program
  # only, so a shared library's references to it stay open until it is loaded.
  if(NOT (UNIT_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "Clang"))
    target_link_options(${target} PRIVATE "-Wl,--no-undefined")
  endif()
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${export_map})
endfunction()

# A GoogleTest program registered with CTest; sources are relative to the caller.
function(unit_test name)
  # NETNS: every test of the program runs inside its own network namespace.
  # RESOURCE_LOCK: tests that share a machine-wide name (message queues in
  # /dev/shm are not confined by a network namespace) never run at once.
  cmake_parse_arguments(UT "NETNS" "TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${UT_SOURCES})
  unit_warnings(${name})
  if(UT_NETNS)
    set(ut_main unit_test_main_netns)
  else()
    set(ut_main GTest::gtest_main)
  endif()
  target_link_libraries(${name} PRIVATE ${UT_LIBS} ${ut_main} unit_test_support GTest::gtest GTest::gmock Threads::Threads)
  target_compile_definitions(${name} PRIVATE UNIT_FIXTURES_DIR="${UNIT_FIXTURES_DIR}")
  if(NOT UT_TIMEOUT)
    set(UT_TIMEOUT 300)
  endif()
  # Peers started as "python3" by name run the interpreter tests/CMakeLists.txt found.
  set(ut_props TIMEOUT ${UT_TIMEOUT} ENVIRONMENT_MODIFICATION "PATH=path_list_prepend:${UNIT_PYTHON3_BIN}")
  if(UT_RESOURCE_LOCK)
    list(APPEND ut_props RESOURCE_LOCK ${UT_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60 PROPERTIES ${ut_props})
endfunction()

# Builds with the benchmarks keep frame pointers in every target, so that
# `perf record -g` follows call chains through our libraries and programs.
if(UNIT_BUILD_BENCH)
  add_compile_options(-fno-omit-frame-pointer)
  include(CheckCXXCompilerFlag)
  check_cxx_compiler_flag(-mno-omit-leaf-frame-pointer UNIT_HAVE_LEAF_FP)
  if(UNIT_HAVE_LEAF_FP)
    add_compile_options(-mno-omit-leaf-frame-pointer)
  endif()
endif()
