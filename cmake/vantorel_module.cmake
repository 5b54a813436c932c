# vantorel_add_module(<dotted.module.name> <source folder> [PROGRAMS <sub-folder>...])
#
# Builds every .cpp in the folder and in its sub-folders into one extension
# module and installs it at the place in the package that its dotted name says,
# e.g. vantorel.collection.geo becomes vantorel/collection/geo.<abi>.so. A
# sub-folder that holds a program of its own (with its own main) is named under
# PROGRAMS and left out; no other source can be left out unnoticed.
function(vantorel_add_module dotted_name source_dir)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "PROGRAMS")
  string(REPLACE "." ";" parts "${dotted_name}")
  list(GET parts -1 leaf)                 # must match the name given to NB_MODULE
  list(REMOVE_AT parts -1)
  string(REPLACE ";" "/" destination "${parts}")
  string(REPLACE "." "_" target "${dotted_name}")   # targets must be unique and dot-free

  set(folder "${CMAKE_CURRENT_SOURCE_DIR}/${source_dir}")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${folder}/*.cpp")
  foreach(program IN LISTS arg_PROGRAMS)
    if(NOT IS_DIRECTORY "${folder}/${program}")
      message(FATAL_ERROR "${dotted_name}: the program folder ${source_dir}/${program} does not exist")
    endif()
    list(FILTER sources EXCLUDE REGEX "^${folder}/${program}/")
  endforeach()
  # NOMINSIZE: nanobind builds modules for size (-Os) unless told otherwise;
  # these modules hold hot loops, so they get the build type's full optimisation.
  nanobind_add_module(${target} NB_STATIC NOMINSIZE ${sources})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME "${leaf}")
  target_link_libraries(${target} PRIVATE vantorel_common)
  target_compile_options(${target} PRIVATE ${VANTOREL_WARNINGS})
  install(TARGETS ${target} LIBRARY DESTINATION "${destination}")
endfunction()
