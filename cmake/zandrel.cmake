# Shared compile settings and the one-library-per-folder convention.

add_library(zandrel_options INTERFACE)
target_compile_options(zandrel_options INTERFACE -Wall -Wextra -Wpedantic -Wshadow
  -Wnon-virtual-dtor -Wcast-align -Wunused -Woverloaded-virtual -Wnull-dereference
  -Wimplicit-fallthrough)
if(ZANDREL_WERROR)
  target_compile_options(zandrel_options INTERFACE -Werror)
endif()
if(ZANDREL_SANITIZE)
  target_compile_options(zandrel_options INTERFACE -fsanitize=address,undefined
    -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(zandrel_options INTERFACE -fsanitize=address,undefined)
endif()

# zandrel_folder_library(<target> <dir> [DEPS ...]): a static library of every .cpp in
# <dir>, or an interface library while the folder holds headers only.
function(zandrel_folder_library target dir)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${dir}/*.cpp")
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${target} PUBLIC zandrel_options ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${target} INTERFACE zandrel_options ${ARG_DEPS})
  endif()
endfunction()
