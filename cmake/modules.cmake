# vk_module(target dir): a static library of every dir/*.cpp except *_main.cpp;
# an interface library while the folder holds no sources yet.
function(vk_module target dir)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_main\\.cpp$")
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC Threads::Threads)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR}/src)
  endif()
endfunction()

# vk_link(target libs...): PUBLIC for static libraries, INTERFACE otherwise.
function(vk_link target)
  get_target_property(kind ${target} TYPE)
  if(kind STREQUAL "INTERFACE_LIBRARY")
    target_link_libraries(${target} INTERFACE ${ARGN})
  else()
    target_link_libraries(${target} PUBLIC ${ARGN})
  endif()
endfunction()

# vk_tests(name dir libs...): one GoogleTest executable test_<name> of every
# dir/*_test.cpp, each test registered with ctest on its own. Nothing when
# VK_TESTS is off.
function(vk_tests name dir)
  if(NOT VK_TESTS)
    return()
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(test_${name} ${srcs})
  set_target_properties(test_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE ${ARGN} vk_testsupport GTest::gmock GTest::gtest_main)
  target_compile_definitions(test_${name} PRIVATE
    VK_BIN_DIR="${VK_BIN_DIR}" VK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  set(VK_TEST_TARGETS ${VK_TEST_TARGETS} test_${name} PARENT_SCOPE)
endfunction()
