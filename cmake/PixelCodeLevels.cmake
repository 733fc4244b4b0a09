# SPDX-License-Identifier: GPL-3.0-or-later
# The pixel code built for two instruction-set levels in one program.
#
#   rawkiln_pixel_code_levels(<target> [<source>...])
#
# compiles the named sources of <target> (all of them when none is named)
# twice, for plain x86-64 and for x86-64-v3 (AVX2, FMA, BMI2, F16C), with the
# target's own options, and puts in their place one object that holds both
# builds (cmake/pixel_code_unit.py): each function the sources define is
# chosen once, when the program is loaded, from what the processor runs
# (base/pixel_code.cpp). Floating-point contraction is off everywhere, so the
# two builds compute the same values; the wider vectors only make them
# faster. Elsewhere than on x86-64, and with RAWKILN_PIXEL_CODE_LEVELS off,
# the sources are built once, for the target's own level.
include_guard(GLOBAL)
find_package(Python3 COMPONENTS Interpreter REQUIRED)

function(rawkiln_pixel_code_levels target)
  if(NOT RAWKILN_PIXEL_CODE_LEVELS)
    return()
  endif()
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(all_sources ${target} SOURCES)
  set(sources ${ARGN})
  if(NOT sources)
    set(sources ${all_sources})
  endif()
  set(remaining ${all_sources})
  set(absolute)
  foreach(source IN LISTS sources)
    list(REMOVE_ITEM remaining ${source})
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir} OUTPUT_VARIABLE path)
    foreach(property COMPILE_OPTIONS COMPILE_DEFINITIONS INCLUDE_DIRECTORIES)
      get_source_file_property(value ${path} DIRECTORY ${dir} ${property})
      if(value)
        set_source_files_properties(${path} PROPERTIES ${property} "${value}")
      endif()
    endforeach()
    list(APPEND absolute ${path})
  endforeach()

  get_target_property(options ${target} COMPILE_OPTIONS)
  get_target_property(definitions ${target} COMPILE_DEFINITIONS)
  get_target_property(includes ${target} INCLUDE_DIRECTORIES)
  get_target_property(libraries ${target} LINK_LIBRARIES)
  set(builds)
  foreach(level x86_64 x86_64_v3)
    set(build ${target}_${level})
    add_library(${build} OBJECT ${absolute})
    foreach(property options definitions includes libraries)
      if(NOT ${property})
        set(${property})
      endif()
    endforeach()
    target_compile_options(${build} PRIVATE ${options})
    if(level STREQUAL x86_64_v3)
      target_compile_options(${build} PRIVATE -march=x86-64-v3)
    endif()
    target_compile_definitions(${build} PRIVATE ${definitions})
    target_include_directories(${build} PRIVATE ${includes})
    target_link_libraries(${build} PRIVATE ${libraries})
    list(APPEND builds ${build})
  endforeach()

  set(unit ${CMAKE_CURRENT_BINARY_DIR}/${target}_levels.o)
  set(script ${PROJECT_SOURCE_DIR}/cmake/pixel_code_unit.py)
  add_custom_command(OUTPUT ${unit}
    COMMAND ${Python3_EXECUTABLE} ${script}
        --ld ${CMAKE_LINKER} --objcopy ${CMAKE_OBJCOPY} --readelf ${CMAKE_READELF}
        --cc ${CMAKE_CXX_COMPILER} --out ${unit}
        --x86-64 "$<TARGET_OBJECTS:${target}_x86_64>"
        --v3 "$<TARGET_OBJECTS:${target}_x86_64_v3>"
    DEPENDS ${script} ${builds} "$<TARGET_OBJECTS:${target}_x86_64>"
        "$<TARGET_OBJECTS:${target}_x86_64_v3>"
    COMMAND_EXPAND_LISTS
    COMMENT "Joining the x86-64 and x86-64-v3 builds of ${target}")
  add_custom_target(${target}_levels DEPENDS ${unit})
  set_source_files_properties(${unit} DIRECTORY ${dir} PROPERTIES
    EXTERNAL_OBJECT TRUE GENERATED TRUE)
  set_property(TARGET ${target} PROPERTY SOURCES ${remaining} ${unit})
  set_property(TARGET ${target} PROPERTY LINKER_LANGUAGE CXX)
  add_dependencies(${target} ${target}_levels)
  target_link_libraries(${target} PUBLIC rawkiln_base)
endfunction()
