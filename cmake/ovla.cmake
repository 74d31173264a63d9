# Shared build rules: warnings, sanitizers, third-party packages and the helpers every folder uses.

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

if(OVLA_STATIC_DEPS)
  # Every library search (pkg-config's and find_library's) takes the archive when there is one.
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a .so)
endif()

add_library(ovla_options INTERFACE)
# A warning fails the test build (make test, CI). Third-party headers are system headers, whose
# warnings g++ does not show.
target_compile_options(ovla_options INTERFACE -Wall -Wextra $<$<BOOL:${OVLA_TESTS}>:-Werror>)
# g++ 12 mistakes the frame deallocation of Asio coroutines for a mismatched delete; the warning
# is a known false positive there and would bury real ones.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(ovla_options INTERFACE -Wno-mismatched-new-delete)
endif()
# g++ collects its garbage whenever its heap has doubled since the last collection, from 128 MB up;
# from 512 MB up, a compile spends 5 % less time on the whole (up to 12 % for a small one that
# never reaches it) for a few percent more memory in the largest batches.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(ovla_options INTERFACE --param=ggc-min-heapsize=524288)
endif()
target_include_directories(ovla_options INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
target_link_libraries(ovla_options INTERFACE Threads::Threads)
# mold links the many statically linked test programs several times faster than ld.bfd.
find_program(OVLA_MOLD mold)
if(OVLA_MOLD)
  target_link_options(ovla_options INTERFACE -fuse-ld=mold)
endif()
# Asio's and Beast's non-template code is compiled once (platform/base/asio_impl.cpp,
# platform/runtime/beast_impl.cpp) rather than in every file that includes them.
target_compile_definitions(ovla_options INTERFACE BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)
if(OVLA_SANITIZE)
  # UBSan checks the program's own code, the libraries every test program links; the files of a
  # test program (its target has OVLA_TEST_PROGRAM set: ovla_tests sets it) are built with ASan
  # alone. UBSan's checks were about a third of a test batch's compile, and test programs' files are
  # over half of the build. Three of UBSan's checks are left out: they were over a quarter of a
  # library batch's compile (a check on every pointer used and every member reached), and what they
  # would find is found otherwise or unlikely here: `null` (ASan reports an access through a null
  # pointer itself), `alignment` (x86 reads unaligned data; the byte parsers copy with memcpy) and
  # `vptr` (a dynamic-type check on every member access of a polymorphic class, Asio's and Beast's
  # streams above all; the program's own kinds are variants, not class hierarchies).
  # ASan's use-after-return code stays, though it runs only when asked for at run time: without it,
  # g++ 12 laid out coroutine frames that ASan then reported as reading outside a stack variable.
  target_compile_options(ovla_options INTERFACE -fsanitize=address -fno-omit-frame-pointer
    "$<$<NOT:$<BOOL:$<TARGET_PROPERTY:OVLA_TEST_PROGRAM>>>:-fsanitize=undefined;-fno-sanitize=alignment,null,vptr;-fno-sanitize-recover=undefined>")
  # Programs are linked position-dependent: UBSan's data for each of its millions of checks holds
  # pointers, and a position-independent program had the loader relocate every one of them (about
  # 100 MB of relocations) each time a test started, most of a test program's start-up. Their code
  # is compiled position-dependent too (Debian's g++ defaults to -fPIE), which is simpler code to
  # generate, assemble and link.
  target_compile_options(ovla_options INTERFACE -fno-pie)
  target_link_options(ovla_options INTERFACE -fsanitize=address,undefined -no-pie)
endif()

if(OVLA_STATIC_DEPS)
  # What the archives need beside them, which the shared libraries named themselves: GLib's regular
  # expressions, SQLite's zlib, and the codecs of libtiff. The image libraries are linked by name
  # (stb, webp, tiff, jpeg); targets of those names make the names mean the archives.
  function(ovla_static_archive name)
    find_library(OVLA_STATIC_${name} NAMES lib${name}.a REQUIRED)
    set(OVLA_STATIC_${name} ${OVLA_STATIC_${name}} PARENT_SCOPE)
  endfunction()
  foreach(archive pcre2-8 z zstd lzma deflate jbig Lerc stb webp tiff jpeg)
    ovla_static_archive(${archive})
  endforeach()
  foreach(image stb webp jpeg)
    add_library(${image} STATIC IMPORTED GLOBAL)
    set_target_properties(${image} PROPERTIES IMPORTED_LOCATION ${OVLA_STATIC_${image}})
  endforeach()
  add_library(tiff STATIC IMPORTED GLOBAL)
  set_target_properties(tiff PROPERTIES IMPORTED_LOCATION ${OVLA_STATIC_tiff} INTERFACE_LINK_LIBRARIES
    "${OVLA_STATIC_webp};${OVLA_STATIC_Lerc};${OVLA_STATIC_jbig};${OVLA_STATIC_zstd};${OVLA_STATIC_lzma};${OVLA_STATIC_jpeg};${OVLA_STATIC_deflate};${OVLA_STATIC_z}")
  target_link_libraries(ovla_options INTERFACE ${OVLA_STATIC_pcre2-8} ${OVLA_STATIC_z})
endif()

if(OVLA_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(OVLA_BENCH)
  find_package(benchmark REQUIRED)
endif()

# ovla_component(dir): add a folder of the source tree when it exists and is selected.
function(ovla_component dir)
  if(NOT EXISTS "${PROJECT_SOURCE_DIR}/${dir}/CMakeLists.txt")
    return()
  endif()
  if(OVLA_COMPONENTS AND NOT "${dir}" IN_LIST OVLA_COMPONENTS)
    return()
  endif()
  add_subdirectory(${dir})
endfunction()

# ovla_library(name SOURCES ... [DEPS ...]): one static library of a folder.
function(ovla_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC ovla_options platform_asio ${ARG_DEPS})
endfunction()

# ovla_tests(name SOURCES ... [DEPS ...] [EACH_TEST]): a GoogleTest program registered with ctest,
# one ctest test per test suite (cmake/test-suites.cmake says why), or with EACH_TEST one per test,
# for programs whose tests each run for seconds and gain from running side by side.
function(ovla_tests name)
  if(NOT OVLA_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "EACH_TEST" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES OVLA_TEST_PROGRAM ON)
  target_link_libraries(${name} PRIVATE ovla_options platform_asio ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(ARG_EACH_TEST)
    # Started before the short unit tests (ctest starts the costliest first).
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 COST 20)
    return()
  endif()
  set(suites "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake")
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D "PROGRAM=$<TARGET_FILE:${name}>" -D "PROGRAM_NAME=${name}"
            -D "OUTPUT=${suites}" -D "WORKING_DIRECTORY=${CMAKE_CURRENT_BINARY_DIR}" -D TIMEOUT=300
            -P ${PROJECT_SOURCE_DIR}/cmake/test-suites.cmake
    BYPRODUCTS ${suites}
    VERBATIM)
  # ctest reads the list when it runs; a program not built yet shows as one failing test.
  set(include "${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake")
  file(WRITE ${include}
    "if(EXISTS [==[${suites}]==])\n"
    "  include([==[${suites}]==])\n"
    "else()\n"
    "  add_test([==[${name}_NOT_BUILT]==] [==[${name}_NOT_BUILT]==])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include})
endfunction()

# ovla_bench(name SOURCES ... [DEPS ...]): a Google Benchmark program, built for `make bench`.
function(ovla_bench name)
  if(NOT OVLA_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  foreach(dep ${ARG_DEPS})
    if(NOT TARGET ${dep})
      return()  # the folder it measures is not part of this build
    endif()
  endforeach()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ovla_options platform_asio ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/benchmarks)
endfunction()

# ovla_use_asio_pch(target): precompile Boost.Asio and the standard headers that come with it for a
# target that uses Asio heavily. Off unless OVLA_ASIO_PCH is set: measured with g++ 12 on this code,
# the precompiled header (150-210 MB with -g and the sanitizers) costs more to load than parsing
# Asio does (about 6 s of a 30-40 s compile; coroutine code generation dominates), so a build with it
# was slower, not faster. The same holds for the test programs' headers (GoogleTest and GoogleMock
# with the standard library and Asio, 144 MB): a test file compiled alone spent about 1 s less in
# the compiler and about 1.7 s more in the kernel loading it, and a unity batch of eight test files,
# where code generation is two thirds of the time and parsing under a fifth, gained under 3 %.
# Measured again with -g1 and batches of up to 16: one header of the standard library, Asio's
# coroutine headers and fmt (105 MB precompiled; 143 MB with GoogleTest and GoogleMock for the
# tests) took a batch of the client library from 19 s to 18, and test batches from 4 % slower to
# 9 % faster: the time goes to instantiating and generating code, which a precompiled header
# doesn't save. Call it anyway from Asio-heavy targets so the switch reaches them.
option(OVLA_ASIO_PCH "Precompile Boost.Asio for Asio-heavy targets" OFF)
function(ovla_use_asio_pch target)
  if(NOT OVLA_ASIO_PCH OR NOT TARGET ${target})
    return()
  endif()
  target_precompile_headers(${target} PRIVATE
    <boost/asio.hpp>
    <boost/asio/awaitable.hpp>
    <boost/asio/co_spawn.hpp>
    <boost/asio/use_awaitable.hpp>
    <boost/asio/any_completion_handler.hpp>
    <expected> <functional> <memory> <optional> <string> <string_view> <utility> <variant> <vector>)
  if(CCACHE_PROGRAM)
    # ccache caches these compiles too once it may trust the precompiled header.
    target_compile_options(${target} PRIVATE -fpch-preprocess)
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER
      "${CMAKE_COMMAND};-E;env;CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime;${CCACHE_PROGRAM}")
  endif()
endfunction()

# ovla_unity_apart(FILE... [FROM FILE...]): files of one target that a unity build never puts in
# one batch, as they define the same file-local name (in an anonymous namespace, or static): with
# FROM, each file before it is kept apart from each after it; without, every two of them. Paths
# are relative to the source tree; cmake/unity-batches.cmake holds the calls.
function(ovla_unity_apart)
  cmake_parse_arguments(ARG "" "" "FROM" ${ARGN})
  set(left ${ARG_UNPARSED_ARGUMENTS})
  set(right ${ARG_FROM})
  if(NOT ARG_FROM)
    set(right ${left})
  endif()
  foreach(a ${left})
    foreach(b ${right})
      if(NOT a STREQUAL b)
        set_property(GLOBAL APPEND PROPERTY "OVLA_UNITY_APART ${PROJECT_SOURCE_DIR}/${a}" "${PROJECT_SOURCE_DIR}/${b}")
        set_property(GLOBAL APPEND PROPERTY "OVLA_UNITY_APART ${PROJECT_SOURCE_DIR}/${b}" "${PROJECT_SOURCE_DIR}/${a}")
      endif()
    endforeach()
  endforeach()
endfunction()

# ovla_unity_batches(): the batches of a unity build, chosen for every target once all exist
# (called at the end of the top-level CMakeLists.txt). A target's C++ files are taken in the order
# it lists them, each into the batch with the fewest files among those with room (the target's
# UNITY_BUILD_BATCH_SIZE) that hold no file it must be kept apart from, or else a new one: a target
# whose clashes need several batches gets them evenly filled. Files listed in OVLA_UNITY_SOLO are
# compiled alone.
function(ovla_unity_batches)
  if(NOT OVLA_UNITY)
    return()
  endif()
  include(${PROJECT_SOURCE_DIR}/cmake/unity-batches.cmake)
  set(solo "")
  foreach(file ${OVLA_UNITY_SOLO})
    list(APPEND solo "${PROJECT_SOURCE_DIR}/${file}")
  endforeach()
  set(dirs ${PROJECT_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
      _ovla_unity_batch_target(${dir} ${target} "${solo}")
    endforeach()
  endwhile()
endfunction()

function(_ovla_unity_batch_target dir target solo)
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
    return()
  endif()
  get_target_property(unity ${target} UNITY_BUILD)
  get_target_property(sources ${target} SOURCES)
  if(NOT unity OR NOT sources)
    return()
  endif()
  get_target_property(size ${target} UNITY_BUILD_BATCH_SIZE)
  set(count 0)  # batches so far; batch i holds the files in batch_<i>
  foreach(source ${sources})
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE file)
    if(NOT file MATCHES "\\.(cpp|cc|cxx)$")
      continue()
    endif()
    if(file IN_LIST solo)
      set_source_files_properties(${file} DIRECTORY ${dir} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      continue()
    endif()
    # What CMake itself leaves out of a batch: files with options of their own, and a file two
    # targets of a folder share, which has its batch from the first.
    get_source_file_property(own ${file} DIRECTORY ${dir} COMPILE_OPTIONS)
    get_source_file_property(defs ${file} DIRECTORY ${dir} COMPILE_DEFINITIONS)
    get_source_file_property(group ${file} DIRECTORY ${dir} UNITY_GROUP)
    if(own OR defs OR group)
      continue()
    endif()
    get_property(apart GLOBAL PROPERTY "OVLA_UNITY_APART ${file}")
    set(chosen "")
    set(fewest 0)
    set(i 0)
    while(i LESS count)
      list(LENGTH batch_${i} held)
      if((size EQUAL 0 OR held LESS size) AND (chosen STREQUAL "" OR held LESS fewest))
        set(clash FALSE)
        foreach(other ${apart})
          if(other IN_LIST batch_${i})
            set(clash TRUE)
            break()
          endif()
        endforeach()
        if(NOT clash)
          set(chosen ${i})
          set(fewest ${held})
        endif()
      endif()
      math(EXPR i "${i} + 1")
    endwhile()
    if(chosen STREQUAL "")
      set(chosen ${count})
      set(batch_${count} "")
      math(EXPR count "${count} + 1")
    endif()
    list(APPEND batch_${chosen} ${file})
    set_source_files_properties(${file} DIRECTORY ${dir} PROPERTIES UNITY_GROUP "${target}_${chosen}")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD_MODE GROUP)
endfunction()
