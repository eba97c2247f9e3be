# Adds every immediate subdirectory of DIR that has a CMakeLists.txt.
function(kestu_add_child_directories dir)
  set(root ${CMAKE_CURRENT_SOURCE_DIR}/${dir})
  if(NOT IS_DIRECTORY ${root})
    return()
  endif()
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${root} ${root}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${root}/${child} AND EXISTS ${root}/${child}/CMakeLists.txt)
      add_subdirectory(${root}/${child} ${CMAKE_CURRENT_BINARY_DIR}/${dir}/${child})
    endif()
  endforeach()
endfunction()

# kestu_add_test(NAME name SOURCES ... LIBS ... [LABELS ...] [TIMEOUT seconds] [PROPERTIES ...])
# One GoogleTest executable; its cases are registered with ctest one by one. PROPERTIES are further
# ctest properties of every case, e.g. RESOURCE_LOCK name.
function(kestu_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${T_NAME} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${T_NAME} PRIVATE KESTU_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  set(properties TIMEOUT ${T_TIMEOUT} ${T_PROPERTIES})
  # An empty value would shift the property pairs that follow it.
  if(T_LABELS)
    list(APPEND properties LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ${properties})
endfunction()

# kestu_add_library(NAME name SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
function(kestu_add_library)
  cmake_parse_arguments(L "" "NAME" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${L_NAME} STATIC ${L_SOURCES})
  target_include_directories(${L_NAME} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${L_NAME} PUBLIC ${L_PUBLIC_LIBS} Threads::Threads PRIVATE ${L_PRIVATE_LIBS})
endfunction()
