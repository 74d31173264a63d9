# ovla_proto_library(<target> PROTOS <a.proto> ... [SOURCES <hand-written .cpp>...] [DEPS <libraries>...])
#
# Compiles protobuf schemas with protoc and the ovla generator (protoc-gen-ovla) at build time and
# makes a static library of the generated code. Schema paths are relative to the calling folder;
# imports are resolved from the repository root, so a schema imports others by their path from
# there (`import "platform/proto/options.proto";`). For `dir/name.proto` the generated header is
# included as "dir/name.pb.hpp". The C++ namespace is the schema's package with dots turned into
# `::` (package `brenik.proto` -> namespace `brenik::proto`); see generator/generator.hpp for the
# shape of the generated code. SOURCES adds hand-written code to the library; DEPS names the
# libraries of schemas imported from other folders.
function(ovla_proto_library name)
  cmake_parse_arguments(ARG "" "" "PROTOS;SOURCES;DEPS" ${ARGN})
  set(out_dir ${PROJECT_BINARY_DIR}/generated)
  set(sources)
  set(headers)
  set(inputs)
  foreach(proto ${ARG_PROTOS})
    get_filename_component(abs ${proto} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
    string(REGEX REPLACE "\\.proto$" "" base ${rel})
    list(APPEND sources ${out_dir}/${base}.pb.cpp)
    list(APPEND headers ${out_dir}/${base}.pb.hpp)
    list(APPEND inputs ${abs})
  endforeach()
  file(MAKE_DIRECTORY ${out_dir})
  add_custom_command(
    OUTPUT ${sources} ${headers}
    COMMAND ${OVLA_PROTOC} --plugin=protoc-gen-ovla=$<TARGET_FILE:ovla_protoc_gen> --ovla_out=${out_dir}
            -I ${PROJECT_SOURCE_DIR} ${inputs}
    DEPENDS ${inputs} ovla_protoc_gen ${PROJECT_SOURCE_DIR}/platform/proto/options.proto
    COMMENT "Generating C++ for ${name} from ${ARG_PROTOS}"
    VERBATIM)
  ovla_library(${name} SOURCES ${sources} ${ARG_SOURCES} DEPS platform_proto ${ARG_DEPS})
endfunction()
