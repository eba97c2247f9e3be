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

# kestu_test_timeout(out seconds): the bound on a test's time in this build. A sanitized build runs
# our code several times slower (measured on the whole suite: see KESTU_TEST_TIMEOUT_FACTOR in the
# top CMakeLists.txt), so its bounds are the plain build's times that factor. A bound is there to end
# a hang, not to measure speed.
function(kestu_test_timeout out seconds)
  math(EXPR seconds "${seconds} * ${KESTU_TEST_TIMEOUT_FACTOR}")
  set(${out} ${seconds} PARENT_SCOPE)
endfunction()

# kestu_add_test(NAME name SOURCES ... LIBS ... [LABELS ...] [TIMEOUT seconds] [PROPERTIES ...]
#                [ALSO_ON_PIPEWIRE] [RUN_ALONE gtest-filter]
#                [PALETTES light|dark ... PALETTE_CASES gtest-filter])
# One GoogleTest executable; its cases are registered with ctest one by one. PROPERTIES are further
# ctest properties of every case, e.g. RESOURCE_LOCK name. ALSO_ON_PIPEWIRE registers every case a
# second time, named "pipewire.<case>", to run against PipeWire's pulse server
# (KESTU_SOUND_SERVER=pipewire; the lock kestu_pulseaudio becomes kestu_pipewire). The cases that
# RUN_ALONE's filter matches (e.g. "Fixture.Case:Fixture.Other") run with no other test beside them:
# they measure where a real server puts sound in time, which a machine busy with the other tests
# skews. PALETTES registers the cases that PALETTE_CASES matches once more per palette named
# ("<case>.light", "<case>.dark"), run with KESTU_TEST_PALETTE set to it: a program that calls
# kestu::testing::usePlatformPalette() before making its application object then has that palette
# as a desktop delivers it (tests/support/PlatformPalette.h).
function(kestu_add_test)
  cmake_parse_arguments(T "ALSO_ON_PIPEWIRE" "NAME;TIMEOUT;RUN_ALONE;PALETTE_CASES" "SOURCES;LIBS;LABELS;PROPERTIES;PALETTES" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  kestu_test_timeout(T_TIMEOUT ${T_TIMEOUT})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${T_NAME} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${T_NAME} PRIVATE KESTU_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  set(properties TIMEOUT ${T_TIMEOUT} ${T_PROPERTIES})
  # An empty value would shift the property pairs that follow it.
  if(T_LABELS)
    list(APPEND properties LABELS "${T_LABELS}")
  endif()
  # Each program lists its cases when ctest starts (PRE_TEST): loading a program linked with Qt and
  # the engines takes far longer than CMake's 5 s on a machine busy with other work, and a listing
  # that times out stops the whole run.
  kestu_test_timeout(discovery_timeout 120)
  set(servers default)
  if(T_ALSO_ON_PIPEWIRE)
    list(APPEND servers pipewire)
  endif()
  foreach(server IN LISTS servers)
    set(server_properties ${properties})
    set(prefix "")
    if(server STREQUAL "pipewire")
      list(TRANSFORM server_properties REPLACE "^kestu_pulseaudio$" "kestu_pipewire")
      list(APPEND server_properties ENVIRONMENT "KESTU_SOUND_SERVER=pipewire")
      set(prefix "pipewire.")
    endif()
    if(T_RUN_ALONE)
      gtest_discover_tests(${T_NAME}
        TEST_PREFIX "${prefix}"
        TEST_FILTER "-${T_RUN_ALONE}"
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT ${discovery_timeout}
        PROPERTIES ${server_properties})
      gtest_discover_tests(${T_NAME}
        TEST_PREFIX "${prefix}"
        TEST_FILTER "${T_RUN_ALONE}"
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT ${discovery_timeout}
        PROPERTIES ${server_properties} RUN_SERIAL TRUE)
    else()
      gtest_discover_tests(${T_NAME}
        TEST_PREFIX "${prefix}"
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT ${discovery_timeout}
        PROPERTIES ${server_properties})
    endif()
  endforeach()
  foreach(palette IN LISTS T_PALETTES)
    gtest_discover_tests(${T_NAME}
      TEST_FILTER "${T_PALETTE_CASES}"
      TEST_SUFFIX ".${palette}"
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT ${discovery_timeout}
      PROPERTIES ${properties} ENVIRONMENT "KESTU_TEST_PALETTE=${palette}")
  endforeach()
endfunction()

# kestu_add_instruction_set_runs(TARGET test-program [FILTER gtest-filter] [TIMEOUT seconds])
# Runs a test program's cases (those FILTER matches, all by default) once more for each instruction
# set below AVX-512 that the engines' loops are compiled for, with KESTU_INSTRUCTION_SET lowering the
# loops to it: "<program>.avx2" and "<program>.x86-64", each one ctest entry. On a processor without
# AVX-512 the default run is the AVX2 one already; nothing can raise the loops above the processor.
function(kestu_add_instruction_set_runs)
  cmake_parse_arguments(V "" "TARGET;FILTER;TIMEOUT" "" ${ARGN})
  if(NOT V_FILTER)
    set(V_FILTER "*")
  endif()
  if(NOT V_TIMEOUT)
    set(V_TIMEOUT 600)
  endif()
  kestu_test_timeout(timeout ${V_TIMEOUT})
  foreach(variant IN ITEMS avx2 x86-64)
    add_test(NAME ${V_TARGET}.${variant} COMMAND ${V_TARGET} --gtest_filter=${V_FILTER})
    set_tests_properties(${V_TARGET}.${variant} PROPERTIES ENVIRONMENT "KESTU_INSTRUCTION_SET=${variant}"
                         TIMEOUT ${timeout} LABELS instruction_sets)
  endforeach()
endfunction()

# kestu_add_library(NAME name SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
function(kestu_add_library)
  cmake_parse_arguments(L "" "NAME" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${L_NAME} STATIC ${L_SOURCES})
  target_include_directories(${L_NAME} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${L_NAME} PUBLIC ${L_PUBLIC_LIBS} Threads::Threads PRIVATE ${L_PRIVATE_LIBS})
endfunction()

# kestu_import_qml_modules(target MODULES qml-module-targets ...)
# Links static QML modules made by qt_add_qml_module (e.g. kestu_components) and their plugins into
# an executable and imports the plugins (Q_IMPORT_QML_PLUGIN). The program's engine must have
# "qrc:/qt/qml" on its import paths (Qt 6.4 does not add it): engine.addImportPath("qrc:/qt/qml").
function(kestu_import_qml_modules target)
  cmake_parse_arguments(Q "" "" "MODULES" ${ARGN})
  # A module's KESTU_QML_MODULE_DEPENDS names the modules its QML imports: they come along.
  set(pending ${Q_MODULES})
  while(pending)
    list(POP_FRONT pending module)
    get_target_property(depends ${module} KESTU_QML_MODULE_DEPENDS)
    if(depends)
      foreach(dependency IN LISTS depends)
        if(NOT dependency IN_LIST Q_MODULES)
          list(APPEND Q_MODULES ${dependency})
          list(APPEND pending ${dependency})
        endif()
      endforeach()
    endif()
  endwhile()
  list(REMOVE_DUPLICATES Q_MODULES)
  set(imports "")
  set(plugins "")
  foreach(module IN LISTS Q_MODULES)
    get_target_property(plugin ${module} QT_QML_MODULE_PLUGIN_TARGET)
    list(APPEND plugins ${plugin})
    string(APPEND imports "Q_IMPORT_QML_PLUGIN($<TARGET_PROPERTY:${plugin},QT_PLUGIN_CLASS_NAME>)\n")
  endforeach()
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${target}_qml_imports.cpp)
  file(GENERATE OUTPUT ${source} CONTENT
"// Generated by kestu_import_qml_modules.
#include <QtQml/qqmlextensionplugin.h>
${imports}")
  target_sources(${target} PRIVATE ${source})
  target_link_libraries(${target} PRIVATE ${Q_MODULES} ${plugins})
endfunction()

# kestu_add_qml_test(NAME name QML_FILES tst_a.qml ... [MODULES qml-module-targets ...] [LIBS ...]
#                    [DISPLAY offscreen|xvfb] [LABELS ...] [TIMEOUT seconds] [ENVIRONMENT VAR=value ...]
#                    [PALETTES light|dark ...] [SCREENSHOT_TOOL])
# One Qt Quick Test executable for the QML test files; each file is one ctest case named
# name.<file without .qml>. MODULES are static QML module targets made by qt_add_qml_module: they
# are linked with their plugins and imported (Kestu.TestSupport always is).
# DISPLAY offscreen (default) runs under QT_QPA_PLATFORM=offscreen (software rendering: no
# ShaderEffect or Qt5Compat effect draws); DISPLAY xvfb runs on the X server that
# scripts/services/xvfb.sh starts for scripts/run-tests.sh, with OpenGL, for pixels and
# screenshots, and is skipped without it. Screenshots go to $KESTU_SCREENSHOT_DIR or build/screens.
# PALETTES registers each file once per palette named (name.<file>.light, name.<file>.dark), run
# with KESTU_TEST_PALETTE set to it: the runner takes that palette as a desktop delivers it, through
# a platform theme (tests/support/PlatformPalette.h), and the case can check that it arrived.
# SCREENSHOT_TOOL builds the program but registers no ctest case: its files draw pictures for
# review and assert nothing else (run it by hand: `name -input tst_a.qml` with
# KESTU_TEST_DISPLAY set, or DISPLAY for an X server of one's own).
function(kestu_add_qml_test)
  cmake_parse_arguments(T "SCREENSHOT_TOOL" "NAME;TIMEOUT;DISPLAY" "QML_FILES;MODULES;LIBS;LABELS;ENVIRONMENT;PALETTES" ${ARGN})
  # Qt's imported targets are visible only in directories that looked for them.
  find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Qml Quick QuickTest)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  kestu_test_timeout(T_TIMEOUT ${T_TIMEOUT})
  if(NOT T_DISPLAY)
    set(T_DISPLAY offscreen)
  endif()
  if(NOT T_DISPLAY MATCHES "^(offscreen|xvfb)$")
    message(FATAL_ERROR "kestu_add_qml_test: DISPLAY must be offscreen or xvfb")
  endif()
  list(APPEND T_MODULES kestu_test_support_qml)
  set(main ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_main.cpp)
  file(GENERATE OUTPUT ${main} CONTENT
"// Generated by kestu_add_qml_test.
#include \"support/qml/QmlTestRunner.h\"

int main(int argc, char** argv) {
    return kestu::test::runQmlTests(argc, argv, \"${T_NAME}\", \"${T_DISPLAY}\", \"${CMAKE_CURRENT_SOURCE_DIR}\");
}
")
  add_executable(${T_NAME} ${main})
  target_link_libraries(${T_NAME} PRIVATE kestu_qml_test_runner ${T_LIBS})
  kestu_import_qml_modules(${T_NAME} MODULES ${T_MODULES})
  if(T_SCREENSHOT_TOOL)
    return()
  endif()

  foreach(file IN LISTS T_QML_FILES)
    get_filename_component(case ${file} NAME_WE)
    get_filename_component(path ${file} ABSOLUTE)
    # One registration without a platform theme, or one per palette.
    set(variants "${T_PALETTES}")
    if(NOT variants)
      set(variants "-")
    endif()
    foreach(palette IN LISTS variants)
      set(test ${T_NAME}.${case})
      set(environment ${T_ENVIRONMENT})
      if(NOT palette STREQUAL "-")
        set(test ${test}.${palette})
        list(APPEND environment KESTU_TEST_PALETTE=${palette})
      endif()
      add_test(NAME ${test} COMMAND ${T_NAME} -input ${path})
      set(properties TIMEOUT ${T_TIMEOUT} SKIP_RETURN_CODE 77)
      if(T_LABELS)
        list(APPEND properties LABELS "${T_LABELS}")
      endif()
      set_tests_properties(${test} PROPERTIES ${properties})
      if(environment)
        set_tests_properties(${test} PROPERTIES ENVIRONMENT "${environment}")
      endif()
    endforeach()
  endforeach()
endfunction()
