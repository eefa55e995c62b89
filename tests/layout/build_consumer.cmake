# Compiles tests/layout/consumer.cpp against the build tree with the flags of one case and checks
# the outcome: EXPECT "run" (it compiles and computes the right torques), "fail" (it does not
# compile, and the compiler names MESSAGE) or "either" (one of the two, for flags whose effect
# depends on the machine, as -march=native). LIBRARY_ALIGNMENT, when set, stands for a library
# built with other flags: its recorded alignment comes first on the include path.
file(MAKE_DIRECTORY ${WORK_DIR})
separate_arguments(flags UNIX_COMMAND "${FLAGS}")
separate_arguments(includes NATIVE_COMMAND "${INCLUDES}")
set(include_flags "")
if(LIBRARY_ALIGNMENT)
  file(WRITE ${WORK_DIR}/include/halvorn/halvorn_build_config.h
    "#define HALVORN_EIGEN_MAX_STATIC_ALIGN_BYTES ${LIBRARY_ALIGNMENT}\n")
  list(APPEND include_flags -I${WORK_DIR}/include)
endif()
foreach(dir ${includes})
  list(APPEND include_flags -I${dir})
endforeach()
get_filename_component(lib_dir ${LIBRARY} DIRECTORY)
execute_process(
  COMMAND ${CXX} -std=c++17 ${flags} ${include_flags} ${SOURCE} -o ${WORK_DIR}/consumer
          ${LIBRARY} -Wl,-rpath,${lib_dir}
  RESULT_VARIABLE compiled OUTPUT_VARIABLE out ERROR_VARIABLE err)

if(NOT compiled EQUAL 0)
  if(EXPECT STREQUAL "run")
    message(FATAL_ERROR "the consumer built with '${FLAGS}' does not compile:\n${err}")
  endif()
  string(FIND "${err}" "${MESSAGE}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the consumer built with '${FLAGS}' fails without naming the mismatch:\n${err}")
  endif()
  message(STATUS "refused at compile time, as it must be: '${FLAGS}'")
  return()
endif()

if(EXPECT STREQUAL "fail")
  message(FATAL_ERROR "the consumer built with '${FLAGS}' compiles, but its records do not match the library's")
endif()
execute_process(COMMAND ${WORK_DIR}/consumer RESULT_VARIABLE ran OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT ran EQUAL 0)
  message(FATAL_ERROR "the consumer built with '${FLAGS}' computes wrong torques (${ran}):\n${out}${err}")
endif()
message(STATUS "compiles and computes the right torques: '${FLAGS}'")
