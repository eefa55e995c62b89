# Installs the build into a scratch prefix, then builds and runs the minimal host of
# examples/minimal_host against it as the README says: through find_package (also from a project
# that asks for C++14, which the package raises to C++17), and through pkg-config with the
# library's directory as the run-time path.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGN}\n${out}\n${err}")
  endif()
  message(STATUS "${out}")
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
# The headers sit under include/halvorn with their relative paths; the library's internal ones stay out.
foreach(header halvorn/halvorn_wrapper.h halvorn/halvorn_build_config.h model/halvorn_model.h tolvek_utils/data_file.h)
  if(NOT EXISTS ${prefix}/include/halvorn/${header})
    message(FATAL_ERROR "installed header missing: ${header}")
  endif()
endforeach()
file(GLOB_RECURSE installed RELATIVE ${prefix}/include ${prefix}/include/*)
# Of the utility library's detail headers only the method registry and the answer budget are
# installed: the servers hold a registry as a member, and the JSON-RPC protocol's batch state holds
# a budget's reservation.
foreach(header ${installed})
  if(header MATCHES "svd_kernels|svd_factors|halvorn_svd|halvorn_matrix|number_text|/detail/"
     AND NOT header MATCHES "/detail/(method_registry|answer_budget).h$")
    message(FATAL_ERROR "an internal header is installed: ${header}")
  endif()
endforeach()

# find_package, with the standard the host project asks for.
foreach(standard 17 14)
  set(build ${WORK_DIR}/cmake-cxx${standard})
  run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${build} -DCMAKE_PREFIX_PATH=${prefix}
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_CXX_STANDARD=${standard})
  run(${CMAKE_COMMAND} --build ${build})
  run(${build}/minimal_host ${WORK_DIR}/logs-cmake-cxx${standard})
endforeach()

# pkg-config: compile and link by the flags that halvorn.pc gives, the run-time path from its libdir.
file(GLOB pc_file ${prefix}/lib*/pkgconfig/halvorn.pc ${prefix}/lib/*/pkgconfig/halvorn.pc)
get_filename_component(pc_dir "${pc_file}" DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
execute_process(COMMAND pkg-config --cflags --libs halvorn RESULT_VARIABLE result OUTPUT_VARIABLE flags
                OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND pkg-config --variable=libdir halvorn OUTPUT_VARIABLE libdir OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT result EQUAL 0 OR libdir STREQUAL "")
  message(FATAL_ERROR "pkg-config does not know halvorn")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${CXX} -std=c++17 ${CONSUMER_DIR}/main.cpp -o ${WORK_DIR}/minimal_host-pc ${flags} -Wl,-rpath,${libdir})
run(${WORK_DIR}/minimal_host-pc ${WORK_DIR}/logs-pc)

# The installed halvorn-replay finds the library from bin/ and replays the minimal host's logs.
run(${prefix}/bin/halvorn-replay ${WORK_DIR}/logs-pc)

# The Python package, when built: under the prefix's site-packages, importable from there, its
# extension loading the installed library through its run path, and stepping.
if(PYTHON)
  file(GLOB python_init ${prefix}/lib/python3*/site-packages/halvorn/__init__.py
       ${prefix}/lib/*/python3*/site-packages/halvorn/__init__.py)
  list(LENGTH python_init found)
  if(NOT found EQUAL 1)
    message(FATAL_ERROR "the Python package halvorn is not installed under site-packages: ${python_init}")
  endif()
  get_filename_component(site ${python_init} DIRECTORY)
  get_filename_component(site ${site} DIRECTORY)
  run(${CMAKE_COMMAND} -E env PYTHONPATH=${site} ${PYTHON} ${CMAKE_CURRENT_LIST_DIR}/python_consumer.py ${prefix})
  # The installed halvorn-sweep finds the package in the prefix by itself: a sweep of one short run.
  file(WRITE ${WORK_DIR}/sweep.json [[{"scenario": "hold", "duration": 0.05, "grid": {"push_scale": [1.0]}}]])
  run(${prefix}/bin/halvorn-sweep ${WORK_DIR}/sweep.json --out ${WORK_DIR}/sweep --jobs 1 --no-plot)
  if(NOT EXISTS ${WORK_DIR}/sweep/results.csv)
    message(FATAL_ERROR "the installed halvorn-sweep wrote no results.csv")
  endif()
endif()
