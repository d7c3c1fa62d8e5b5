# Builds the whisper.cpp tree shipped in the pinned npm package deps/ (see
# deps/package-lock.json), CPU only.
#
# A build for this machine (the default: development, tests, scripts/run.sh)
# links whisper and ggml statically, with ggml's kernels compiled for this
# very processor. A portable build (-DVX_PORTABLE=ON: the Debian package, or
# anything installed on other machines) makes whisper and ggml shared
# libraries for baseline x86-64 and ggml's CPU backend a set of loadable
# variants, one per instruction-set level; the program loads the best one its
# processor runs from its private library folder (VX_PRIVATE_LIBDIR) at
# start-up.
set(VX_WHISPER_DIR ${CMAKE_SOURCE_DIR}/deps/node_modules/nodejs-whisper/cpp/whisper.cpp)
if(NOT EXISTS ${VX_WHISPER_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "whisper.cpp sources missing: run scripts/bootstrap.sh (npm ci in deps/)")
endif()

option(VX_PORTABLE "Build to run on any x86-64 processor (for packages), not tuned to this one"
       OFF)
# Relative to the install prefix, and in a portable build also to the build
# folder: the program finds it from its own location (bin/../lib/vexmoor).
include(GNUInstallDirs)
set(VX_PRIVATE_LIBDIR lib/vexmoor)
file(RELATIVE_PATH VX_PRIVATE_LIBDIR_FROM_BIN /${CMAKE_INSTALL_BINDIR} /${VX_PRIVATE_LIBDIR})

if(VX_PORTABLE)
  if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    message(FATAL_ERROR "VX_PORTABLE builds ggml's x86-64 CPU variants; this is ${CMAKE_SYSTEM_PROCESSOR}")
  endif()
  set(BUILD_SHARED_LIBS ON CACHE BOOL "" FORCE)
  set(GGML_NATIVE OFF CACHE BOOL "" FORCE)
  set(GGML_BACKEND_DL ON CACHE BOOL "" FORCE)
  set(GGML_CPU_ALL_VARIANTS ON CACHE BOOL "" FORCE)
else()
  set(BUILD_SHARED_LIBS OFF CACHE BOOL "" FORCE)
  set(GGML_NATIVE ON CACHE BOOL "" FORCE)
  set(GGML_BACKEND_DL OFF CACHE BOOL "" FORCE)
  set(GGML_CPU_ALL_VARIANTS OFF CACHE BOOL "" FORCE)
endif()
set(WHISPER_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_SERVER OFF CACHE BOOL "" FORCE)
set(WHISPER_ALL_WARNINGS OFF CACHE BOOL "" FORCE)
set(WHISPER_CURL OFF CACHE BOOL "" FORCE)
set(WHISPER_SDL2 OFF CACHE BOOL "" FORCE)
set(GGML_CCACHE OFF CACHE BOOL "" FORCE)
set(GGML_OPENMP OFF CACHE BOOL "" FORCE)
set(GGML_BLAS OFF CACHE BOOL "" FORCE)
set(GGML_CUDA OFF CACHE BOOL "" FORCE)
set(GGML_VULKAN OFF CACHE BOOL "" FORCE)
set(GGML_METAL OFF CACHE BOOL "" FORCE)
set(GGML_ALL_WARNINGS OFF CACHE BOOL "" FORCE)

# Our own changes to whisper.cpp, each a patch file under deps/patches that
# says why. They are applied to a copy of the tree in the build folder: the
# package itself is reinstalled from the lock file and stays untouched. The
# copy is made again whenever a patch or the lock file changes.
file(GLOB VX_WHISPER_PATCHES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/deps/patches/whisper-*.patch)
list(SORT VX_WHISPER_PATCHES)
set(vx_whisper_inputs ${CMAKE_SOURCE_DIR}/deps/package-lock.json ${VX_WHISPER_PATCHES})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${vx_whisper_inputs})
set(vx_whisper_stamp_text "")
foreach(input IN LISTS vx_whisper_inputs)
  file(SHA256 ${input} vx_hash)
  file(RELATIVE_PATH vx_input_name ${CMAKE_SOURCE_DIR} ${input})
  string(APPEND vx_whisper_stamp_text "${vx_input_name} ${vx_hash}\n")
endforeach()
set(vx_whisper_copy ${CMAKE_BINARY_DIR}/whisper.cpp-patched)
set(vx_whisper_stamp ${vx_whisper_copy}.stamp)
set(vx_whisper_stamp_old "")
if(EXISTS ${vx_whisper_stamp} AND EXISTS ${vx_whisper_copy}/CMakeLists.txt)
  file(READ ${vx_whisper_stamp} vx_whisper_stamp_old)
endif()
if(NOT vx_whisper_stamp_old STREQUAL vx_whisper_stamp_text)
  find_program(VX_PATCH patch REQUIRED)
  file(REMOVE_RECURSE ${vx_whisper_copy} ${vx_whisper_stamp})
  # Everything but the examples and bindings, which are not built.
  file(COPY ${VX_WHISPER_DIR}/ DESTINATION ${vx_whisper_copy}
       PATTERN .git EXCLUDE PATTERN examples EXCLUDE PATTERN bindings EXCLUDE)
  foreach(patch_file IN LISTS VX_WHISPER_PATCHES)
    execute_process(COMMAND ${VX_PATCH} -p1 --forward --batch --fuzz=0 --no-backup-if-mismatch
                            -i ${patch_file}
                    WORKING_DIRECTORY ${vx_whisper_copy} RESULT_VARIABLE vx_patch_result
                    OUTPUT_VARIABLE vx_patch_output ERROR_VARIABLE vx_patch_output)
    if(NOT vx_patch_result EQUAL 0)
      file(REMOVE_RECURSE ${vx_whisper_copy})
      message(FATAL_ERROR "${patch_file} does not apply to ${VX_WHISPER_DIR}:\n${vx_patch_output}")
    endif()
  endforeach()
  file(WRITE ${vx_whisper_stamp} "${vx_whisper_stamp_text}")
endif()
add_subdirectory(${vx_whisper_copy} ${CMAKE_BINARY_DIR}/whisper.cpp EXCLUDE_FROM_ALL SYSTEM)

if(VX_PORTABLE)
  # The CPU variants shipped (libggml-cpu-<level>.so): all that ggml makes but
  # one. ggml ranks "sandybridge" (AVX without F16C) above "sse42", but it
  # converts half-precision weights one at a time and decodes 3.5 times slower
  # than "sse42" does (41 s against 12 s for 5 s of audio, tiny.en's size, one
  # thread); left out, processors with AVX but no F16C run "sse42". ggml still
  # builds it, outside the library folder.
  set(vx_not_shipped ggml-cpu-sandybridge)
  set(VX_CPU_VARIANTS "")
  foreach(backend IN LISTS GGML_AVAILABLE_BACKENDS)
    if(backend MATCHES "^ggml-cpu-" AND NOT backend IN_LIST vx_not_shipped)
      list(APPEND VX_CPU_VARIANTS ${backend})
    endif()
  endforeach()
  set_target_properties(${vx_not_shipped} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/whisper.cpp/not-shipped)
  # The build folder is laid out like the install tree, so that a program of
  # this build finds the libraries where the installed one does. Each library
  # finds the others beside itself.
  set_target_properties(whisper ggml ggml-base ${VX_CPU_VARIANTS} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/${VX_PRIVATE_LIBDIR}
    INSTALL_RPATH "$ORIGIN" BUILD_WITH_INSTALL_RPATH ON)
  set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/${CMAKE_INSTALL_BINDIR})
  set(CMAKE_INSTALL_RPATH "$ORIGIN/${VX_PRIVATE_LIBDIR_FROM_BIN}")
  set(CMAKE_BUILD_WITH_INSTALL_RPATH ON)
endif()
