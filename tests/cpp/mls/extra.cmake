# The MLS interop vector runner: `mls_vectors FILE...` checks every case of each file
# against the handler registered for its file name.
find_package(nlohmann_json REQUIRED)
file(GLOB vector_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/vectors/*.cpp")
add_executable(mls_vectors ${vector_sources})
target_include_directories(mls_vectors PRIVATE "${CMAKE_CURRENT_LIST_DIR}/..")
target_link_libraries(mls_vectors PRIVATE mls nlohmann_json::nlohmann_json)
file(GLOB mls_vector_files "${ZANDREL_VECTORS_DIR}/mls/*.json")
foreach(vector_file ${mls_vector_files})
  get_filename_component(vector_name ${vector_file} NAME_WE)
  add_test(NAME mls_vectors.${vector_name} COMMAND mls_vectors ${vector_file})
endforeach()
