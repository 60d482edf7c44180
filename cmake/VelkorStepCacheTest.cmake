# The step cache (VelkorStepCache.cmake) on its own cases, in a folder of its own: two clones of one tree at
# different paths share an entry; a changed input, a changed tool version or CCACHE_DISABLE runs the step;
# a folder output comes back whole and every copy is newer than the step's inputs.
#
# cmake -D WORK=<empty folder> -P VelkorStepCacheTest.cmake

set(script ${CMAKE_CURRENT_LIST_DIR}/VelkorStepCache.cmake)
file(REMOVE_RECURSE ${WORK})
set(ENV{VELKOR_STEP_CACHE} ${WORK}/cache)
unset(ENV{CCACHE_DISABLE})
set(failures 0)

# check(<condition> <what>): <condition> is the text of an if() condition.
function(check condition what)
  cmake_language(EVAL CODE "if(${condition})\n set(ok TRUE)\nelse()\n set(ok FALSE)\nendif()")
  if(NOT ok)
    message(SEND_ERROR "step cache: ${what}")
    math(EXPR failures "${failures} + 1")
    set(failures ${failures} PARENT_SCOPE)
  endif()
endfunction()

# A clone at <root>: its source holds in.txt and its build folder receives out.txt and the folder pack/.
# The step copies the input twice and leaves ran.txt in the source folder, which tells whether it ran.
function(make_clone root text)
  file(MAKE_DIRECTORY ${root}/src ${root}/src/build)
  file(WRITE ${root}/src/in.txt "${text}")
endfunction()

function(run_step root key)
  file(REMOVE ${root}/src/ran.txt)
  set(source ${root}/src)
  set(binary ${root}/src/build)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DSTEP=copy "-DOUTPUTS=${binary}/out.txt|${binary}/pack/" "-DINPUTS=${source}/in.txt"
            "-DKEY=${key}" -DSOURCE_DIR=${source} -DBINARY_DIR=${binary} -P ${script} --
            ${CMAKE_COMMAND} -E copy ${source}/in.txt ${binary}/out.txt
            ---then--- ${CMAKE_COMMAND} -E make_directory ${binary}/pack/inner
            ---then--- ${CMAKE_COMMAND} -E copy ${source}/in.txt ${binary}/pack/inner/copy.txt
            ---then--- ${CMAKE_COMMAND} -E touch ${root}/src/ran.txt
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "step cache: the step failed (${status})")
  endif()
endfunction()

function(ran root out)
  if(EXISTS ${root}/src/ran.txt)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

make_clone(${WORK}/first "one")
run_step(${WORK}/first "tool 1")
ran(${WORK}/first first_ran)
check(first_ran "an empty cache runs the step")

# The second clone's input is written after the entry was made: its copies must still come out newer.
execute_process(COMMAND ${CMAKE_COMMAND} -E sleep 1.1)
make_clone(${WORK}/second/deeper "one")
run_step(${WORK}/second/deeper "tool 1")
ran(${WORK}/second/deeper second_ran)
check("NOT second_ran" "a clone at another path takes the entry")
file(READ ${WORK}/second/deeper/src/build/out.txt out)
file(READ ${WORK}/second/deeper/src/build/pack/inner/copy.txt copy)
check("out STREQUAL \"one\" AND copy STREQUAL \"one\"" "the entry gives back the file and the folder (${out}, ${copy})")
foreach(file out.txt pack/inner/copy.txt)
  set(copied ${WORK}/second/deeper/src/build/${file})
  check("${copied} IS_NEWER_THAN ${WORK}/second/deeper/src/in.txt" "${file} is dated when it was copied")
endforeach()

make_clone(${WORK}/third "two")
run_step(${WORK}/third "tool 1")
ran(${WORK}/third third_ran)
file(READ ${WORK}/third/src/build/out.txt out)
check("third_ran AND out STREQUAL \"two\"" "another input's contents run the step")

make_clone(${WORK}/fourth "one")
run_step(${WORK}/fourth "tool 2")
ran(${WORK}/fourth fourth_ran)
check(fourth_ran "another tool version runs the step")

set(ENV{CCACHE_DISABLE} 1)
make_clone(${WORK}/fifth "one")
run_step(${WORK}/fifth "tool 1")
ran(${WORK}/fifth fifth_ran)
check(fifth_ran "a build with ccache off runs the step")
unset(ENV{CCACHE_DISABLE})

file(GLOB partial ${WORK}/cache/.new-*)
check("NOT partial" "no half-written entry is left (${partial})")
if(failures GREATER 0)
  message(FATAL_ERROR "step cache: ${failures} cases failed")
endif()
file(REMOVE_RECURSE ${WORK})
