# Code generation for gRPC services (protoc with the gRPC C++ plugin).

# orvanta_add_grpc_proto(<target> PROTO <file> [GRPC])
# A library of the C++ code protoc generates from <file> (and with GRPC the
# service code), in ${CMAKE_CURRENT_BINARY_DIR}/auto_generate/proto. The
# generated code is compiled without the project's warning flags.
function(orvanta_add_grpc_proto target)
  cmake_parse_arguments(A "GRPC" "PROTO" "" ${ARGN})
  get_filename_component(proto_dir ${A_PROTO} DIRECTORY)
  get_filename_component(name ${A_PROTO} NAME_WE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/auto_generate/proto)
  set(outputs ${out}/${name}.pb.cc ${out}/${name}.pb.h)
  set(args --cpp_out=${out})
  if(A_GRPC)
    list(APPEND outputs ${out}/${name}.grpc.pb.cc ${out}/${name}.grpc.pb.h)
    list(APPEND args --grpc_out=${out} --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>)
  endif()
  add_custom_command(
      OUTPUT ${outputs}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
      COMMAND protobuf::protoc ${args} -I ${proto_dir} ${A_PROTO}
      DEPENDS ${A_PROTO} protobuf::protoc
      COMMENT "Generating C++ from ${name}.proto"
      VERBATIM)
  add_library(${target} STATIC ${outputs})
  target_include_directories(${target} SYSTEM PUBLIC ${out})
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf gRPC::grpc++)
endfunction()
