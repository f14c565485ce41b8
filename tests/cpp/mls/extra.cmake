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

# A well-formed file whose name the runner does not know must fail, not pass unchecked.
set(unknown_vectors "${CMAKE_CURRENT_BINARY_DIR}/mls_runner/unknown-format.json")
file(WRITE "${unknown_vectors}" "[{}]")
add_test(NAME mls_vectors.unknown_format_fails
  COMMAND ${CMAKE_COMMAND} -DRUNNER=$<TARGET_FILE:mls_vectors> -DFILE=${unknown_vectors}
          -DNAME=unknown-format -P "${CMAKE_CURRENT_LIST_DIR}/runner_fails.cmake")

# passive-client-random.json has the passive-client format; where the vector folder lacks it,
# the welcome file under that name shows that the runner checks it.
set(random_vectors "${ZANDREL_VECTORS_DIR}/mls/passive-client-random.json")
set(welcome_vectors "${ZANDREL_VECTORS_DIR}/mls/passive-client-welcome.json")
if(NOT EXISTS "${random_vectors}" AND EXISTS "${welcome_vectors}")
  configure_file("${welcome_vectors}"
    "${CMAKE_CURRENT_BINARY_DIR}/mls_runner/passive-client-random.json" COPYONLY)
  add_test(NAME mls_vectors.passive-client-random_name COMMAND mls_vectors
    "${CMAKE_CURRENT_BINARY_DIR}/mls_runner/passive-client-random.json")
endif()
