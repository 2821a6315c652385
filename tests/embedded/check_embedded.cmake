# Configures, builds and runs the embedding parent project, with find_package
# blocked for every package the tests and the tool use: the embedded build
# must need none of them.
#   cmake -DSOURCE=... -DWORK=... -DGENERATOR=... -DCC=... -DCXX=... -P check_embedded.cmake
file(REMOVE_RECURSE ${WORK})
set(blocked "")
foreach(pkg GTest benchmark fmt CLI11 nlohmann_json PkgConfig Threads)
  list(APPEND blocked -DCMAKE_DISABLE_FIND_PACKAGE_${pkg}=ON)
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR} -B ${WORK} -G ${GENERATOR}
                        -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX} -DKX_SOURCE=${SOURCE} ${blocked}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring the embedding project failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building the embedding project failed")
endif()
execute_process(COMMAND ${WORK}/host RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the embedding project's host failed: ${rc}")
endif()
