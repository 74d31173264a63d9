# ovla_bench_reference(target script): lets a benchmark program print the reference library's
# figures beside its own. `script` (beside the calling CMakeLists.txt) prints them as one JSON
# line; bench/reference/reference_rates.hpp runs it through the definitions set here. Without
# Node and npm the program builds anyway and says there is no comparison.
include_guard(GLOBAL)

function(ovla_bench_reference target script)
  if(NOT TARGET ${target})
    return()
  endif()
  find_program(OVLA_NODE node)
  find_program(OVLA_NPM npm)
  if(NOT OVLA_NODE OR NOT OVLA_NPM)
    return()
  endif()
  # One installation of the interop harness's pinned package serves every benchmark.
  set(reference_dir ${PROJECT_BINARY_DIR}/bench/reference/node)
  if(NOT TARGET bench_reference_install)
    # Needs the network once; when that fails the benchmarks run without the reference.
    add_custom_target(bench_reference_install ALL
      COMMAND bash ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/reference-setup.sh
              ${PROJECT_SOURCE_DIR}/tests/interop ${reference_dir}
      VERBATIM)
  endif()
  add_dependencies(${target} bench_reference_install)
  target_compile_definitions(${target} PRIVATE
    BENCH_REFERENCE_NODE="${OVLA_NODE}"
    BENCH_REFERENCE_SCRIPT="${CMAKE_CURRENT_SOURCE_DIR}/${script}"
    BENCH_REFERENCE_MODULES="${reference_dir}/node_modules")
endfunction()
