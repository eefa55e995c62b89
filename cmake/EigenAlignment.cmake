# Finds the EIGEN_MAX_STATIC_ALIGN_BYTES that this build's compiler flags give Eigen, and writes it
# into a header: the records' layout depends on it, and a host must compile with the same value.
function(halvorn_record_eigen_alignment header)
  # The flags of the configuration being built take part, as they do in the library's own build.
  if(CMAKE_BUILD_TYPE)
    set(CMAKE_TRY_COMPILE_CONFIGURATION ${CMAKE_BUILD_TYPE})
  endif()
  set(probe ${CMAKE_BINARY_DIR}/CMakeFiles/halvorn_eigen_alignment.cpp)
  set(found "")
  foreach(bytes 0 16 32 64 128)
    file(WRITE ${probe}
      "#include <Eigen/Core>\n"
      "static_assert(EIGEN_MAX_STATIC_ALIGN_BYTES == ${bytes}, \"\");\n"
      "int main() { return 0; }\n")
    try_compile(matches ${CMAKE_BINARY_DIR}/CMakeFiles/halvorn_eigen_alignment_${bytes}
      SOURCES ${probe}
      LINK_LIBRARIES Eigen3::Eigen
      CXX_STANDARD 17)
    if(matches)
      set(found ${bytes})
      break()
    endif()
  endforeach()
  if(found STREQUAL "")
    message(FATAL_ERROR "Could not determine Eigen's EIGEN_MAX_STATIC_ALIGN_BYTES for this build")
  endif()
  message(STATUS "Eigen's static alignment in this build: ${found} bytes")
  set(HALVORN_EIGEN_MAX_STATIC_ALIGN_BYTES ${found})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/halvorn_build_config.h.in ${header} @ONLY)
endfunction()
