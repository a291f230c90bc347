# One static library per top folder of src/. Each folder's CMakeLists.txt calls
#   trovane_library(<folder> [ASIO] DEPS <other trovane folders>)
# Every .cpp below the folder is compiled into trovane_<folder>. ASIO turns on the shared
# precompiled header of the Boost headers.
set(TROVANE_LIBRARIES "" CACHE INTERNAL "")

function(trovane_library name)
  cmake_parse_arguments(ARG "ASIO" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    set(sources ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(trovane_${name} STATIC ${sources})
  target_include_directories(trovane_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(trovane_${name} PUBLIC trovane_third_party)
  foreach(dep IN LISTS ARG_DEPS)
    target_link_libraries(trovane_${name} PUBLIC trovane_${dep})
  endforeach()
  if(ARG_ASIO)
    target_precompile_headers(trovane_${name} REUSE_FROM trovane_pch)
  endif()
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
  gtest_discover_tests(trovane_${name}_tests
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
endfunction()
