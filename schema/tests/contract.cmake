# The contract tests run protoc on the .proto files as an outside program would.
get_target_property(QORWIRE_PROTOC protobuf::protoc IMPORTED_LOCATION)
if(NOT QORWIRE_PROTOC)
  get_target_property(QORWIRE_PROTOC protobuf::protoc LOCATION)
endif()
foreach(t schema_contract schema_wire)
  target_compile_definitions(${t} PRIVATE
    QORWIRE_PROTOC="${QORWIRE_PROTOC}"
    QORWIRE_PROTO_DIR="${QORWIRE_PROTO_DIR}")
endforeach()
# The record table: every message and enum of the files above against the contract's table.
target_compile_definitions(schema_records PRIVATE
  QORWIRE_PROTO_DIR="${QORWIRE_PROTO_DIR}"
  QORWIRE_RECORD_TABLE="${CMAKE_CURRENT_SOURCE_DIR}/records.tsv")
