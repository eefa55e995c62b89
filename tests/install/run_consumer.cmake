# Installs the build into a scratch prefix, then builds and runs the consumer against it twice:
# once through find_package, once through pkg-config.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGN}\n${out}\n${err}")
  endif()
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
# The headers sit under include/halvorn with their relative paths; the library's internal ones stay out.
foreach(header halvorn/halvorn_wrapper.h halvorn/halvorn_build_config.h model/halvorn_model.h tolvek_utils/data_file.h)
  if(NOT EXISTS ${prefix}/include/halvorn/${header})
    message(FATAL_ERROR "installed header missing: ${header}")
  endif()
endforeach()
file(GLOB_RECURSE installed RELATIVE ${prefix}/include ${prefix}/include/*)
foreach(header ${installed})
  if(header MATCHES "svd_kernels|svd_factors|halvorn_svd|halvorn_matrix|/detail/")
    message(FATAL_ERROR "an internal header is installed: ${header}")
  endif()
endforeach()

run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/cmake-build -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=${CXX})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
file(MAKE_DIRECTORY ${WORK_DIR}/logs-cmake)
run(${WORK_DIR}/cmake-build/consumer ${WORK_DIR}/logs-cmake)
if(NOT EXISTS ${WORK_DIR}/logs-cmake/log_halvorn_u.txt)
  message(FATAL_ERROR "the consumer wrote no input log")
endif()

# pkg-config: compile and link by the flags that halvorn.pc gives.
file(GLOB pc_file ${prefix}/lib*/pkgconfig/halvorn.pc ${prefix}/lib/*/pkgconfig/halvorn.pc)
get_filename_component(pc_dir "${pc_file}" DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
execute_process(COMMAND pkg-config --cflags --libs halvorn RESULT_VARIABLE result OUTPUT_VARIABLE flags
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "pkg-config does not know halvorn")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${CXX} -std=c++17 ${CONSUMER_DIR}/main.cpp -o ${WORK_DIR}/consumer-pc ${flags})
file(MAKE_DIRECTORY ${WORK_DIR}/logs-pc)
get_filename_component(lib_dir "${pc_dir}" DIRECTORY)
run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${lib_dir} ${WORK_DIR}/consumer-pc ${WORK_DIR}/logs-pc)
