# Installs the build into PREFIX and checks what a user gets there: the
# programs run from the prefix and find their runtime and plug-in, the
# headers and the pkg-config file are in place, and the manual is installed.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
foreach(f bin/fsdeploy bin/fsarchive ${LIBDIR}/libfsengine.so ${LIBDIR}/libfsobjects.so
          ${LIBDIR}/pkgconfig/fsengine.pc include/fsdeploy/engine/files/env.h
          share/man/man1/fsdeploy.1)
  if(NOT EXISTS "${PREFIX}/${f}")
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
# Run the installed program with nothing of the build tree around it.
execute_process(COMMAND "${PREFIX}/bin/fsdeploy" --version
                OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT out MATCHES "fsdeploy ${VERSION}")
  message(FATAL_ERROR "installed fsdeploy --version: ${rc} ${out}")
endif()
execute_process(COMMAND "${PREFIX}/bin/fsdeploy" example
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT out MATCHES "example passed")
  message(FATAL_ERROR "installed fsdeploy example: ${rc}\n${out}\n${err}")
endif()
file(REMOVE_RECURSE "${PREFIX}")
