# One static library per top folder of src/. Each folder's CMakeLists.txt calls
#   trovane_library(<folder> DEPS <other trovane folders>)
# Every .cpp below the folder is compiled into trovane_<folder>. No precompiled header: one of
# Asio and Beast cost more to load in each file than it saved, even in the files that use Asio;
# what keeps a file light is that its headers include only what it needs.
#
# DEPS names exactly the folders whose headers the folder includes, each one listed before it in
# TROVANE_FOLDERS (src/CMakeLists.txt). The layers hold by construction:
# - a library sees only its own headers and those of the folders below it that it links: each
#   library's include directory holds a single link, <views>/<folder>/<folder> -> src/<folder>, so
#   `#include "app/..."` from config/ fails to compile;
# - the configure step stops when DEPS differs from the folders the sources include, or names a
#   folder that is not below this one;
# - the libraries link without a rescan group, so a cycle fails the link.
set(TROVANE_LIBRARIES "" CACHE INTERNAL "")

# The top folders named by the `#include "<folder>/..."` lines of `files`, in `out`.
function(trovane_included_folders out)
  set(found "")
  foreach(file IN LISTS ARGN)
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]+[\"<][a-z_]+/")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+[\"<]([a-z_]+)/.*" "\\1" folder "${line}")
      if(IS_DIRECTORY ${PROJECT_SOURCE_DIR}/src/${folder})
        list(APPEND found ${folder})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES found)
  list(SORT found)
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(trovane_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.hpp)
  if(NOT sources)
    message(FATAL_ERROR "src/${name} has no code: leave it out of TROVANE_FOLDERS until it has")
  endif()
  foreach(dep IN LISTS ARG_DEPS)
    if(NOT TARGET trovane_${dep})
      message(FATAL_ERROR "src/${name} lists ${dep} in DEPS, but ${dep} is not below ${name} in TROVANE_FOLDERS")
    endif()
  endforeach()
  trovane_included_folders(included ${sources} ${headers})
  list(REMOVE_ITEM included ${name})
  set(declared ${ARG_DEPS})
  list(SORT declared)
  if(NOT "${included}" STREQUAL "${declared}")
    message(FATAL_ERROR "src/${name}/CMakeLists.txt: DEPS must name exactly the folders its code includes: "
                        "DEPS ${declared}; included ${included}")
  endif()

  add_library(trovane_${name} STATIC ${sources})
  set(view ${PROJECT_BINARY_DIR}/include-views/${name})
  file(MAKE_DIRECTORY ${view})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${name} ${view}/${name} SYMBOLIC)
  target_include_directories(trovane_${name} PUBLIC ${view})
  target_link_libraries(trovane_${name} PUBLIC trovane_third_party)
  foreach(dep IN LISTS ARG_DEPS)
    target_link_libraries(trovane_${name} PUBLIC trovane_${dep})
  endforeach()
  set(TROVANE_LIBRARIES ${TROVANE_LIBRARIES} trovane_${name} CACHE INTERNAL "")
endfunction()

# Tests: every *_test.cpp below tests/<folder> goes into one executable per folder.
function(trovane_tests name)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*_test.cpp)
  if(NOT sources)
    return()
  endif()
  file(GLOB_RECURSE support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*_support.cpp)
  add_executable(trovane_${name}_tests ${sources} ${support})
  target_include_directories(trovane_${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(trovane_${name}_tests PRIVATE trovane_all trovane_test_support GTest::gmock GTest::gtest_main)
  add_dependencies(trovane_${name}_tests trovane)
  target_precompile_headers(trovane_${name}_tests REUSE_FROM trovane_test_pch)
  target_compile_options(trovane_${name}_tests PRIVATE ${TROVANE_TEST_OPTIMIZATION})
  # Batches of eight files, each compiled as one: a test file is mostly the headers it shares with
  # the others of its folder, and the test programs took twice the CPU compiled file by file.
  # TROVANE_UNITY_SKIP (tests/CMakeLists.txt) names the files that cannot share a batch.
  set_target_properties(trovane_${name}_tests PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  foreach(source IN LISTS sources support)
    get_filename_component(file ${source} NAME)
    if("${name}/${file}" IN_LIST TROVANE_UNITY_SKIP)
      set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
  gtest_discover_tests(trovane_${name}_tests
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
endfunction()

# Inner layers of a top folder. After trovane_library(<folder> ...), each call
#   trovane_inner_folder(<folder> <inner> DEPS <inner folders>)
# declares one inner folder (a path below src/<folder>, e.g. `control/session`), bottom-up: DEPS
# names exactly the inner folders its code includes, each declared before it. A file belongs to
# the deepest declared folder holding it, and an include of "<folder>/<path>" names the deepest
# declared folder holding <path>. trovane_inner_folders_done(<folder>) then checks that every
# file of the folder belongs to a declared inner folder. Configuring stops where any of this
# fails, the way it does for the top folders.
function(trovane_inner_owner out folder path)
  get_property(declared GLOBAL PROPERTY TROVANE_INNER_${folder})
  set(best "")
  foreach(inner IN LISTS declared)
    string(LENGTH "${inner}" len)
    string(LENGTH "${best}" best_len)
    if(path MATCHES "^${inner}/" AND len GREATER best_len)
      set(best ${inner})
    endif()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

function(trovane_inner_folder folder inner)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  if(NOT IS_DIRECTORY ${PROJECT_SOURCE_DIR}/src/${folder}/${inner})
    message(FATAL_ERROR "src/${folder}: inner folder ${inner} does not exist")
  endif()
  get_property(declared GLOBAL PROPERTY TROVANE_INNER_${folder})
  foreach(dep IN LISTS ARG_DEPS)
    if(NOT dep IN_LIST declared)
      message(FATAL_ERROR "src/${folder}/${inner} lists ${dep} in DEPS, but ${dep} is not declared below it")
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY TROVANE_INNER_${folder} ${inner})
  string(REPLACE "/" "." key "${inner}")
  set_property(GLOBAL PROPERTY TROVANE_INNER_DEPS_${folder}_${key} "${ARG_DEPS}")
endfunction()

function(trovane_inner_folders_done folder)
  set(root ${PROJECT_SOURCE_DIR}/src/${folder})
  get_property(declared GLOBAL PROPERTY TROVANE_INNER_${folder})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${root}/*.cpp ${root}/*.hpp)
  foreach(inner IN LISTS declared)
    set(included_${inner} "")
  endforeach()
  foreach(file IN LISTS files)
    file(RELATIVE_PATH rel ${root} ${file})
    trovane_inner_owner(owner ${folder} ${rel})
    if(owner STREQUAL "")
      message(FATAL_ERROR "src/${folder}/${rel} is in no inner folder: declare its folder in src/${folder}/CMakeLists.txt")
    endif()
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]+\"${folder}/")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"${folder}/([^\"]+)\".*" "\\1" path "${line}")
      trovane_inner_owner(target ${folder} ${path})
      if(target STREQUAL "")
        message(FATAL_ERROR "src/${folder}/${rel} includes ${folder}/${path}, which is in no inner folder")
      endif()
      if(NOT target STREQUAL owner)
        list(APPEND included_${owner} ${target})
      endif()
    endforeach()
  endforeach()
  foreach(inner IN LISTS declared)
    string(REPLACE "/" "." key "${inner}")
    get_property(wanted GLOBAL PROPERTY TROVANE_INNER_DEPS_${folder}_${key})
    set(included ${included_${inner}})
    list(REMOVE_DUPLICATES included)
    list(SORT included)
    list(SORT wanted)
    if(NOT "${included}" STREQUAL "${wanted}")
      message(FATAL_ERROR "src/${folder}/CMakeLists.txt: DEPS of ${inner} must name exactly the inner folders its code includes: "
                          "DEPS ${wanted}; included ${included}")
    endif()
  endforeach()
endfunction()
