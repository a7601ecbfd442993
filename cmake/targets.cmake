# Targets of the source tree, one per folder, and the layer rule they follow:
#   platform -> config -> common -> modules -> app
# Each target sees, as include directories, only its own folders and those of the targets it
# uses: a staging folder per target links the target's folders under their src/ paths, so an
# include of an unnamed folder does not compile. tests/check_layers.py checks the include lines
# against the same declarations (written to layers.txt by orv_write_layer_manifest).

set(ORV_INCLUDE_STAGE ${CMAKE_BINARY_DIR}/include)

# The one precompiled header; every target reuses it instead of building its own.
function(orv_precompiled_header)
  file(WRITE ${CMAKE_BINARY_DIR}/generated/pch_anchor.cpp "// Carries the shared precompiled header.\n")
  add_library(orv_pch STATIC ${CMAKE_BINARY_DIR}/generated/pch_anchor.cpp)
  target_link_libraries(orv_pch PRIVATE nlohmann_json::nlohmann_json fmt::fmt)
  target_precompile_headers(orv_pch PRIVATE
    <nlohmann/json.hpp> <string> <string_view> <vector> <map> <memory> <functional> <optional>
    <expected> <chrono>)
endfunction()

function(orv_use_pch name)
  get_target_property(type ${name} TYPE)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    target_precompile_headers(${name} REUSE_FROM orv_pch)
  endif()
endfunction()

# Test code (the test executables, their support library and fakes) is compiled for a quick
# build rather than for speed: the code under test comes optimised from the libraries it links,
# and at -O2 the tests' own code took half of a clean build. Its precompiled header, made with
# the same options, holds the test framework as well.
set(ORV_TEST_OPTIMIZATION -Og)
function(orv_test_precompiled_header)
  file(WRITE ${CMAKE_BINARY_DIR}/generated/test_pch_anchor.cpp "// Carries the precompiled header of test code.\n")
  add_library(orv_test_pch STATIC ${CMAKE_BINARY_DIR}/generated/test_pch_anchor.cpp)
  target_link_libraries(orv_test_pch PRIVATE nlohmann_json::nlohmann_json fmt::fmt GTest::gtest GTest::gmock)
  target_compile_options(orv_test_pch PRIVATE ${ORV_TEST_OPTIMIZATION})
  target_precompile_headers(orv_test_pch PRIVATE
    <nlohmann/json.hpp> <string> <string_view> <vector> <map> <memory> <functional> <optional>
    <expected> <chrono> <gtest/gtest.h> <gmock/gmock.h>)
endfunction()

function(orv_test_code name)
  target_compile_options(${name} PRIVATE ${ORV_TEST_OPTIMIZATION})
  target_precompile_headers(${name} REUSE_FROM orv_test_pch)
endfunction()

# orv_library(name DIRS dir... [USES target...] [LIBS lib...] [MODULE [NAMED dir...]])
# A static library of every .cpp in the given folders (not recursive), or an interface library
# when they hold headers only. USES: our own targets it builds on (their folders become
# visible); LIBS: outside libraries. MODULE: a folder of src/modules, which also sees every
# target below the modules (ORV_BELOW_MODULES) but only the module folders it names (NAMED).
function(orv_library name)
  cmake_parse_arguments(ARG "MODULE" "" "DIRS;USES;LIBS;NAMED" ${ARGN})
  set(sources "")
  set(stage ${ORV_INCLUDE_STAGE}/${name})
  foreach(dir ${ARG_DIRS})
    file(GLOB dir_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND sources ${dir_sources})
    string(REGEX REPLACE "^src/" "" below_src ${dir})
    get_filename_component(parent ${stage}/${below_src} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    # A build folder copied from another checkout keeps links into that tree: point them here.
    set(link_target "")
    if(IS_SYMLINK ${stage}/${below_src})
      file(READ_SYMLINK ${stage}/${below_src} link_target)
    endif()
    if(NOT link_target STREQUAL "${PROJECT_SOURCE_DIR}/${dir}")
      file(REMOVE ${stage}/${below_src})
      file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${dir} ${stage}/${below_src} SYMBOLIC)
    endif()
    set_property(GLOBAL PROPERTY ORV_OWNER_${dir} ${name})
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    set(scope PUBLIC)
  else()
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${name} ${scope} ${stage})
  target_link_libraries(${name} ${scope} ${ARG_USES} ${ARG_LIBS})
  orv_use_pch(${name})

  # What the include check allows: the target's own folders, plus for a layer target the
  # folders its uses see, plus for a module the layers below and the named modules' folders.
  set(sees ${ARG_DIRS})
  if(ARG_MODULE)
    get_property(below GLOBAL PROPERTY ORV_BELOW_MODULES)
    foreach(target ${below})
      get_property(dirs GLOBAL PROPERTY ORV_SEES_${target})
      list(APPEND sees ${dirs})
    endforeach()
    list(APPEND sees ${ARG_NAMED})
  else()
    foreach(target ${ARG_USES})
      get_property(dirs GLOBAL PROPERTY ORV_SEES_${target})
      list(APPEND sees ${dirs})
    endforeach()
  endif()
  list(REMOVE_DUPLICATES sees)
  set_property(GLOBAL PROPERTY ORV_DIRS_${name} ${ARG_DIRS})
  set_property(GLOBAL PROPERTY ORV_SEES_${name} ${sees})
  set_property(GLOBAL APPEND PROPERTY ORV_TARGETS ${name})
endfunction()

# Registers folders built by a target of its own (an executable) with the include check.
function(orv_check_as name)
  cmake_parse_arguments(ARG "" "" "DIRS;USES" ${ARGN})
  set(sees ${ARG_DIRS})
  foreach(target ${ARG_USES})
    get_property(dirs GLOBAL PROPERTY ORV_SEES_${target})
    list(APPEND sees ${dirs})
  endforeach()
  list(REMOVE_DUPLICATES sees)
  set_property(GLOBAL PROPERTY ORV_DIRS_${name} ${ARG_DIRS})
  set_property(GLOBAL PROPERTY ORV_SEES_${name} ${sees})
  set_property(GLOBAL APPEND PROPERTY ORV_TARGETS ${name})
endfunction()

# orv_embed_file(target file function): compiles the bytes of a file into the target, returned by
# `std::string_view function()` (a qualified name such as orv::x::Text), so nothing is read from
# disk at run time. The source is regenerated whenever the file changes.
function(orv_embed_file target file function)
  string(REPLACE "::" "_" flat ${function})
  set(out ${CMAKE_BINARY_DIR}/generated/embedded/${flat}.cpp)
  file(RELATIVE_PATH label ${PROJECT_SOURCE_DIR} ${file})
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${file} -DOUT=${out} -DFUNCTION=${function} -DLABEL=${label}
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake
    DEPENDS ${file} ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake
    COMMENT "Embedding ${label}")
  target_sources(${target} PRIVATE ${out})
endfunction()

# The target name of a module folder ("base/user" -> orv_mod_base_user).
function(orv_module_target out path)
  string(REPLACE "/" "_" flat ${path})
  set(${out} orv_mod_${flat} PARENT_SCOPE)
endfunction()

# One target per folder of src/modules holding sources. A folder names what it builds on in
# an optional module.cmake beside its sources:
#   set(MODULE_USES base/model base/role)   # other module folders
#   set(MODULE_LIBS ICU::uc)                      # outside libraries
#   set(MODULE_EMBED data.json ns::DataText)      # files compiled in: file, function (pairs)
# Modules are defined after the layers below them, whose targets are in ORV_BELOW_MODULES.
function(orv_modules out)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/modules/*.cpp
       ${PROJECT_SOURCE_DIR}/src/modules/*.h)
  set(dirs "")
  foreach(file ${files})
    get_filename_component(dir ${file} DIRECTORY)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src/modules ${dir})
    list(APPEND dirs ${rel})
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  list(SORT dirs)
  get_property(below GLOBAL PROPERTY ORV_BELOW_MODULES)
  set(targets "")
  foreach(path ${dirs})
    set(MODULE_USES "")
    set(MODULE_LIBS "")
    set(MODULE_EMBED "")
    set(config ${PROJECT_SOURCE_DIR}/src/modules/${path}/module.cmake)
    if(EXISTS ${config})
      include(${config})
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${config})
    endif()
    set(uses "")
    set(named "")
    foreach(used ${MODULE_USES})
      if(NOT EXISTS ${PROJECT_SOURCE_DIR}/src/modules/${used})
        message(FATAL_ERROR "src/modules/${path}/module.cmake names a missing module: ${used}")
      endif()
      orv_module_target(t ${used})
      list(APPEND uses ${t})
      list(APPEND named src/modules/${used})
    endforeach()
    orv_module_target(name ${path})
    orv_library(${name} MODULE NAMED ${named} DIRS src/modules/${path} USES ${below} ${uses} LIBS ${MODULE_LIBS})
    while(MODULE_EMBED)
      list(POP_FRONT MODULE_EMBED file function)
      orv_embed_file(${name} ${PROJECT_SOURCE_DIR}/src/modules/${path}/${file} ${function})
    endwhile()
    list(APPEND targets ${name})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Writes layers.txt: per target, its folders and the folders its files may include.
function(orv_write_layer_manifest)
  get_property(targets GLOBAL PROPERTY ORV_TARGETS)
  set(text "")
  foreach(target ${targets})
    get_property(dirs GLOBAL PROPERTY ORV_DIRS_${target})
    get_property(sees GLOBAL PROPERTY ORV_SEES_${target})
    string(REPLACE ";" " " dirs "${dirs}")
    string(REPLACE ";" " " sees "${sees}")
    string(APPEND text "${target}|${dirs}|${sees}\n")
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/layers.txt "${text}")
endfunction()

# orv_unshuffled(path test...): tests of tests/<path> that depend on running first in their
# process; shuffled runs give each a process of its own.
function(orv_unshuffled path)
  set_property(GLOBAL APPEND PROPERTY ORV_UNSHUFFLED_${path} ${ARGN})
endfunction()

# One test executable per folder of tests/ holding *_test.cpp files. tests/<path> tests the
# source folder src/<path> and links its target; tests above the config layer also link the
# assembled application, which their fixtures start or open.
function(orv_tests)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/*_test.cpp)
  set(dirs "")
  foreach(file ${files})
    get_filename_component(dir ${file} DIRECTORY)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${dir})
    list(APPEND dirs ${rel})
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  foreach(path ${dirs})
    get_property(target GLOBAL PROPERTY ORV_OWNER_src/${path})
    if(NOT target)
      message(FATAL_ERROR "tests/${path} mirrors no source folder with a target")
    endif()
    file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${path}/*_test.cpp)
    string(REPLACE "/" "_" name ${path})
    set(name ${name}_tests)
    add_executable(${name} ${sources})
    target_link_libraries(${name} PRIVATE ${target} orv_testsupport GTest::gtest_main GTest::gmock)
    if(NOT path MATCHES "^(platform|config)(/|$)")
      target_link_libraries(${name} PRIVATE orv_app)
    endif()
    orv_test_code(${name})
    if(ORV_TEST_SHUFFLE)
      # The whole executable in one process, its tests in a random order (the seed is printed);
      # the tests that cannot be shuffled (orv_unshuffled) run alone, each in its own process.
      get_property(alone GLOBAL PROPERTY ORV_UNSHUFFLED_${path})
      set(filter "")
      foreach(test ${alone})
        add_test(NAME ${name}.${test} COMMAND ${name} --gtest_filter=${test})
        string(APPEND filter ":${test}")
      endforeach()
      if(filter)
        string(SUBSTRING "${filter}" 1 -1 filter)
        add_test(NAME ${name} COMMAND ${name} --gtest_shuffle --gtest_filter=-${filter})
      else()
        add_test(NAME ${name} COMMAND ${name} --gtest_shuffle)
      endif()
      set_tests_properties(${name} PROPERTIES TIMEOUT 900)
    else()
      gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
    endif()
  endforeach()
endfunction()
