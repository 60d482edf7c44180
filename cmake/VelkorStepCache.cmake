# A build step whose outputs are kept, as ccache keeps objects, in a cache folder outside the build tree,
# named by a hash of what the step reads: a fresh clone or a clean build copies them from there instead of
# running the step again. The build-time generators that take seconds (a compression at the highest level, a
# model made with torch, a program built by cargo) are wrapped in it by velkor_cached_step below.
#
# The key covers the step's name, its KEY text (versions of the tools it runs), the contents of its INPUTS
# (files, or folders read whole: every file's path below the folder and contents) and its command line, with
# this build's source and build folders written as placeholders so that every clone at any path finds the same
# key. The programs a step runs are not hashed (a sanitizer build's program names its own folder), so their
# sources must be among the INPUTS.
#
# Folder: VELKOR_STEP_CACHE, else ${XDG_CACHE_HOME:-$HOME/.cache}/velkor/steps; VELKOR_STEP_CACHE=off, or a
# build with ccache switched off (CCACHE_DISABLE), runs every step: a cold build stays cold. An entry is
# written aside and renamed into place, so a build beside this one never reads half of one; the entries of a
# step used longest ago beyond its newest eight go.
#
# Script mode:
#   cmake -D STEP=<name> -D OUTPUTS=<a|b> -D INPUTS=<a|b> [-D KEY=<text>] -D SOURCE_DIR=<dir> -D BINARY_DIR=<dir>
#         -P VelkorStepCache.cmake -- <command> [args...] [---then--- <command> [args...]]...
# An output ending in / is a folder, kept whole.

if(CMAKE_SCRIPT_MODE_FILE)
  set(commands "")
  set(current "")
  set(count 0)
  set(started FALSE)
  math(EXPR last "${CMAKE_ARGC} - 1")
  foreach(i RANGE 1 ${last})
    set(arg "${CMAKE_ARGV${i}}")
    if(NOT started)
      if(arg STREQUAL "--")
        set(started TRUE)
      endif()
      continue()
    endif()
    if(arg STREQUAL "---then---")
      math(EXPR count "${count} + 1")
      set(command_${count} "${current}")
      set(current "")
    else()
      list(APPEND current "${arg}")
    endif()
  endforeach()
  if(current)
    math(EXPR count "${count} + 1")
    set(command_${count} "${current}")
  endif()
  if(count EQUAL 0)
    message(FATAL_ERROR "step ${STEP}: no command after --")
  endif()
  string(REPLACE "|" ";" outputs "${OUTPUTS}")
  string(REPLACE "|" ";" inputs "${INPUTS}")

  function(run_commands)
    foreach(n RANGE 1 ${count})
      execute_process(COMMAND ${command_${n}} RESULT_VARIABLE status)
      if(NOT status EQUAL 0)
        message(FATAL_ERROR "step ${STEP}: `${command_${n}}` failed (${status})")
      endif()
    endforeach()
    foreach(output IN LISTS outputs)
      if(NOT EXISTS "${output}")
        message(FATAL_ERROR "step ${STEP}: the command did not write ${output}")
      endif()
    endforeach()
  endfunction()

  set(root "$ENV{VELKOR_STEP_CACHE}")
  if(root STREQUAL "")
    if(NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
      set(root "$ENV{XDG_CACHE_HOME}/velkor/steps")
    else()
      set(root "$ENV{HOME}/.cache/velkor/steps")
    endif()
  endif()
  set(disabled "$ENV{CCACHE_DISABLE}")
  if(root STREQUAL "off" OR (NOT disabled STREQUAL "" AND NOT disabled MATCHES "^(0|false|no)$"))
    run_commands()
    return()
  endif()

  # Placeholders for the two folders of this build, the longer first (the build folder may lie inside the
  # source tree).
  function(placeholders text out)
    string(REPLACE "${BINARY_DIR}" "<binary>" text "${text}")
    string(REPLACE "${SOURCE_DIR}" "<source>" text "${text}")
    set(${out} "${text}" PARENT_SCOPE)
  endfunction()
  set(key_text "step ${STEP}\nkey ${KEY}\n")
  foreach(n RANGE 1 ${count})
    placeholders("${command_${n}}" line)
    string(APPEND key_text "command ${line}\n")
  endforeach()
  foreach(output IN LISTS outputs)
    placeholders("${output}" line)
    string(APPEND key_text "output ${line}\n")
  endforeach()
  foreach(input IN LISTS inputs)
    placeholders("${input}" name)
    if(IS_DIRECTORY "${input}")
      file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${input}" "${input}/*")
      list(SORT files)
      string(APPEND key_text "folder ${name}\n")
      foreach(file IN LISTS files)
        file(SHA256 "${input}/${file}" hash)
        string(APPEND key_text "  ${file} ${hash}\n")
      endforeach()
    elseif(EXISTS "${input}")
      file(SHA256 "${input}" hash)
      string(APPEND key_text "file ${name} ${hash}\n")
    else()
      message(FATAL_ERROR "step ${STEP}: input ${input} is missing")
    endif()
  endforeach()
  string(SHA256 key "${key_text}")
  string(SUBSTRING "${key}" 0 32 key)
  set(entry "${root}/${STEP}-${key}")

  # An output is kept under its place in OUTPUTS, so two outputs of one name do not meet.
  if(EXISTS "${entry}/done")
    set(index 0)
    foreach(output IN LISTS outputs)
      # Copies are dated now, not when the entry was made, so the build sees them newer than their inputs.
      if(output MATCHES "/$")
        file(REMOVE_RECURSE "${output}")
        file(MAKE_DIRECTORY "${output}")
        file(COPY "${entry}/${index}/" DESTINATION "${output}")
        file(GLOB_RECURSE copied LIST_DIRECTORIES false "${output}*")
        foreach(file IN LISTS copied)
          file(TOUCH "${file}")
        endforeach()
      else()
        get_filename_component(dir "${output}" DIRECTORY)
        file(MAKE_DIRECTORY "${dir}")
        file(COPY_FILE "${entry}/${index}" "${output}")
        file(TOUCH "${output}")
      endif()
      math(EXPR index "${index} + 1")
    endforeach()
    file(TOUCH "${entry}/done")
    return()
  endif()

  run_commands()
  string(RANDOM LENGTH 12 suffix)
  set(partial "${root}/.new-${STEP}-${suffix}")
  file(MAKE_DIRECTORY "${partial}")
  set(index 0)
  foreach(output IN LISTS outputs)
    if(output MATCHES "/$")
      file(MAKE_DIRECTORY "${partial}/${index}")
      file(COPY "${output}" DESTINATION "${partial}/${index}")  # the trailing / copies what it holds
    else()
      file(COPY_FILE "${output}" "${partial}/${index}")
    endif()
    math(EXPR index "${index} + 1")
  endforeach()
  file(WRITE "${partial}/key.txt" "${key_text}")
  file(TOUCH "${partial}/done")
  file(RENAME "${partial}" "${entry}" RESULT renamed)
  if(NOT renamed STREQUAL "0")
    file(REMOVE_RECURSE "${partial}")  # a build beside this one kept the same entry first
  endif()

  file(GLOB stamps "${root}/${STEP}-*/done")
  set(dated "")
  foreach(stamp IN LISTS stamps)
    file(TIMESTAMP "${stamp}" when "%Y%m%d%H%M%S" UTC)
    list(APPEND dated "${when}|${stamp}")
  endforeach()
  list(SORT dated ORDER DESCENDING)
  list(LENGTH dated kept)
  if(kept GREATER 8)
    list(SUBLIST dated 8 -1 stale)
    foreach(item IN LISTS stale)
      string(REGEX REPLACE "^[0-9]+\\|" "" stamp "${item}")
      get_filename_component(dir "${stamp}" DIRECTORY)
      file(REMOVE_RECURSE "${dir}")
    endforeach()
  endif()
  return()
endif()

set(VELKOR_STEP_CACHE_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

# velkor_cached_step(<name> OUTPUTS <file or folder/>... INPUTS <file or folder/>... [KEY <text>]
#                    [DEPENDS ...] [BYPRODUCTS ...] [COMMENT <text>] COMMAND <args>... [COMMAND <args>...]...)
# add_custom_command for the file OUTPUTS (and the files of a folder output named in BYPRODUCTS, which the
# rule is known by) whose commands run only
# when the step cache has no entry for them. INPUTS are hashed for the key, and the files among them are
# dependencies of the rule; DEPENDS are dependencies only (the programs the commands run, the stamp of a
# folder input).
function(velkor_cached_step name)
  set(keywords OUTPUTS INPUTS KEY DEPENDS BYPRODUCTS COMMENT COMMAND)
  set(section "")
  set(command_args "")
  foreach(keyword IN LISTS keywords)
    set(arg_${keyword} "")
  endforeach()
  foreach(arg IN LISTS ARGN)
    if(arg IN_LIST keywords)
      if(arg STREQUAL "COMMAND" AND command_args)
        list(APPEND command_args ---then---)
      endif()
      set(section ${arg})
    elseif(section STREQUAL "COMMAND")
      list(APPEND command_args "${arg}")
    elseif(section)
      list(APPEND arg_${section} "${arg}")
    else()
      message(FATAL_ERROR "velkor_cached_step(${name}): unexpected ${arg}")
    endif()
  endforeach()
  if(NOT arg_OUTPUTS OR NOT command_args)
    message(FATAL_ERROR "velkor_cached_step(${name}): OUTPUTS and COMMAND are required")
  endif()
  # Folders (ending in /) are kept and hashed whole by the script; the rule names only files.
  set(rule_outputs ${arg_OUTPUTS})
  list(FILTER rule_outputs EXCLUDE REGEX "/$")
  set(file_inputs ${arg_INPUTS})
  list(FILTER file_inputs EXCLUDE REGEX "/$")
  list(JOIN arg_OUTPUTS "|" outputs)
  list(JOIN arg_INPUTS "|" inputs)
  add_custom_command(
    OUTPUT ${rule_outputs} ${arg_BYPRODUCTS}
    COMMAND ${CMAKE_COMMAND} "-DSTEP=${name}" "-DOUTPUTS=${outputs}" "-DINPUTS=${inputs}" "-DKEY=${arg_KEY}"
            "-DSOURCE_DIR=${PROJECT_SOURCE_DIR}" "-DBINARY_DIR=${PROJECT_BINARY_DIR}"
            -P ${VELKOR_STEP_CACHE_SCRIPT} -- ${command_args}
    DEPENDS ${file_inputs} ${arg_DEPENDS} ${VELKOR_STEP_CACHE_SCRIPT}
    COMMENT "${arg_COMMENT}"
    VERBATIM)
endfunction()
