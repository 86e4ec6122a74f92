# Installs the build into a fresh prefix, then configures, builds and runs a consumer project
# that finds the library with find_package(Nearfield), and the README's "Using it" program built
# the same way; the installed example host must start from the prefix without help.
file(REMOVE_RECURSE "${WORK_DIR}")
function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "failed: ${ARGN}\n${output}")
    endif()
endfunction()

# The first C++ block of the README's "Using it" section, byte for byte.
file(READ "${README}" readme)
string(FIND "${readme}" "\n## Using it\n" section)
if(section EQUAL -1)
    message(FATAL_ERROR "no \"Using it\" section in ${README}")
endif()
string(SUBSTRING "${readme}" ${section} -1 readme)
string(FIND "${readme}" "```cpp\n" open)
string(FIND "${readme}" "\n```\n" close)
if(open EQUAL -1 OR close LESS open)
    message(FATAL_ERROR "no C++ block in the \"Using it\" section of ${README}")
endif()
math(EXPR begin "${open} + 7")
math(EXPR length "${close} + 1 - ${begin}")
string(SUBSTRING "${readme}" ${begin} ${length} example)
file(WRITE "${WORK_DIR}/readme/using_it.cpp" "${example}")

run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${WORK_DIR}/prefix")
run(${CMAKE_COMMAND} -S "${SOURCE_DIR}/consumer" -B "${WORK_DIR}/build" "-DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix"
    "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}" "-DREADME_EXAMPLE=${WORK_DIR}/readme/using_it.cpp")
run(${CMAKE_COMMAND} --build "${WORK_DIR}/build")
file(GLOB libdirs "${WORK_DIR}/prefix/lib*")
string(REPLACE ";" ":" libpath "${libdirs}")
run(${CMAKE_COMMAND} -E env "LD_LIBRARY_PATH=${libpath}" "${WORK_DIR}/build/consumer")
# The README's program talks to itself over loopback with a token and key made for the run.
string(RANDOM LENGTH 16 token)
string(RANDOM LENGTH 32 secret)
run(${CMAKE_COMMAND} -E env "LD_LIBRARY_PATH=${libpath}" "HOME=${WORK_DIR}" "NEARFIELD_LOCAL_TOKEN=${token}"
    "NEARFIELD_LOCAL_SECRET_KEY=${secret}" "${WORK_DIR}/build/using_it")
# Started as a user starts it: no library path but its own.
if(EXISTS "${WORK_DIR}/prefix/bin/nearfield-host")
    run(${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH "${WORK_DIR}/prefix/bin/nearfield-host" --version)
endif()
