# Shared helpers for our own targets.

set(VX_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
    -Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # g++ 12 reports -Wrestrict inside std::string's own code at -O3 and with
  # sanitizers (a known false positive of that release).
  list(APPEND VX_WARNINGS -Wno-restrict)
endif()

# vx_library(name SOURCES ... DEPS ...): one library per module folder; headers are
# included as "module/header.h" from src/.
function(vx_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(vx_${name} STATIC ${ARG_SOURCES})
  target_include_directories(vx_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(vx_${name} PRIVATE ${VX_WARNINGS})
  target_link_libraries(vx_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# vx_test(name SOURCES ... DEPS ... [LABELS ...] [TIMEOUT s] [ONE_PROCESS] [SOUND_SERVERS] [SERIAL]):
# a GoogleTest executable registered with CTest as one test per case, or with ONE_PROCESS as a
# single test that runs every case in one process (for suites that share a costly fixture, such
# as a window driven through WebDriver, set up once per process). With SOUND_SERVERS each test
# runs on both private sound servers (tests/support/pulse_server.h): as is on PulseAudio, and
# again with the suffix "/pipewire" and the one label "pipewire" on PipeWire (the sanitizer runs
# leave that label out). SERIAL tests run while no other test does: they measure how busy the
# processors are.
function(vx_test name)
  cmake_parse_arguments(ARG "ONE_PROCESS;SOUND_SERVERS;SERIAL" "TIMEOUT" "SOURCES;DEPS;LABELS"
                        ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${VX_WARNINGS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest vx_test_main GTest::gmock)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(props TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  if(ARG_SOUND_SERVERS)
    list(APPEND props ENVIRONMENT VX_SOUND_SERVER=pulseaudio)
  endif()
  if(ARG_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  if(ARG_ONE_PROCESS)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES ${props})
    if(ARG_SOUND_SERVERS)
      add_test(NAME ${name}/pipewire COMMAND ${name})
      set_tests_properties(${name}/pipewire PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS pipewire
        ENVIRONMENT VX_SOUND_SERVER=pipewire)
    endif()
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
    if(ARG_SOUND_SERVERS)
      # Discovered tests take one label only: a list does not survive discovery.
      gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_SUFFIX "/pipewire"
        PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS pipewire ENVIRONMENT VX_SOUND_SERVER=pipewire)
    endif()
  endif()
endfunction()

function(vx_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${VX_WARNINGS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
  add_dependencies(vx_benchmarks ${name})
endfunction()

function(vx_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  add_dependencies(vx_fuzzers ${name})
endfunction()
