# The include check of the library's layers.  Every file of the library
# belongs to one layer (the source lists of the top CMakeLists.txt, bottom
# to top); a file may include headers of its own layer and of the layers
# below.  The only includes allowed upwards are those the internals README
# names, one a line:
#   - `FILE` includes `HEADER`: why
# A named exception that the code no longer has fails too, so the list
# stays true.
#
# Run at configuration and by the build (target check_layers):
#   cmake -DZYL_LAYERS_FILE=<file that sets ZYL_LAYERS and the lists> \
#         -DZYL_LAYERS_README=<README.md> -P cmake/ZylLayers.cmake

cmake_policy(VERSION 3.20)

function(zyl_check_layers readme)
  # Rank of every header by the layer of its file: a source's header is
  # the one of the same name beside it.
  set(rank 0)
  set(files "")
  foreach(layer ${ARGN})
    math(EXPR rank "${rank} + 1")
    foreach(f ${${layer}})
      get_filename_component(dir "${f}" DIRECTORY)
      get_filename_component(stem "${f}" NAME_WE)
      set(unit "${f}")
      if(f MATCHES "\\.cpp$" AND EXISTS "${dir}/${stem}.h")
        list(APPEND unit "${dir}/${stem}.h")
      endif()
      foreach(u ${unit})
        get_filename_component(name "${u}" NAME)
        set(rank_${name} ${rank})
        set(layer_${name} ${layer})
        list(APPEND files "${u}")
      endforeach()
    endforeach()
  endforeach()

  file(STRINGS "${readme}" named REGEX "^- `[^`]+` includes `[^`]+`")
  set(allowed "")
  foreach(line ${named})
    string(REGEX REPLACE "^- `([^`]+)` includes `([^`]+)`.*" "\\1>\\2" pair "${line}")
    list(APPEND allowed "${pair}")
  endforeach()

  set(errors "")
  set(used "")
  foreach(f ${files})
    get_filename_component(from "${f}" NAME)
    file(STRINGS "${f}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line ${includes})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" path "${line}")
      get_filename_component(to "${path}" NAME)
      if(NOT DEFINED rank_${to})
        # Headers outside the library (the public ones, the toolkit's codes)
        # are no layer's; a header of the library must be in a list.
        get_filename_component(dir "${f}" DIRECTORY)
        if(EXISTS "${dir}/${path}" AND NOT path MATCHES "^\\.\\./")
          list(APPEND errors "${path} (included by ${from}) is in no layer")
        endif()
        continue()
      endif()
      if(rank_${to} GREATER rank_${from})
        if("${from}>${to}" IN_LIST allowed)
          list(APPEND used "${from}>${to}")
        else()
          list(APPEND errors
               "${from} (${layer_${from}}) includes ${to} of the higher layer ${layer_${to}}")
        endif()
      endif()
    endforeach()
  endforeach()
  foreach(pair ${allowed})
    if(NOT pair IN_LIST used)
      string(REPLACE ">" " includes " text "${pair}")
      list(APPEND errors "named in ${readme} but no longer an upward include: ${text} (take the line out)")
    endif()
  endforeach()
  if(errors)
    list(JOIN errors "\n  " text)
    message(FATAL_ERROR "layer check failed:\n  ${text}\n"
            "Move the code to the layer it belongs to, or name the include, with its reason, "
            "under \"Includes against the order\" in ${readme}.")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  include("${ZYL_LAYERS_FILE}")
  zyl_check_layers("${ZYL_LAYERS_README}" ${ZYL_LAYERS})
  file(TOUCH "${ZYL_LAYERS_STAMP}")
endif()
