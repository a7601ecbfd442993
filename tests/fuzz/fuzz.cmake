# Fuzz targets of the readers that take outside input: the HTTP request parser, JSON,
# multipart forms, cron schedules, the settings file and a server's WebSocket frames. They
# need clang with libFuzzer, so they are a small build of their own (tests/fuzz/CMakeLists.txt)
# made with clang beside the main one; without a usable clang they are simply not built. Each
# runs for a few seconds on its seed corpus as a test labelled "fuzz" (ctest -L fuzz).
option(ORV_FUZZ "build the fuzz targets when a usable clang is present" ON)
set(ORV_FUZZ_SECONDS 3 CACHE STRING "seconds each fuzz test runs")
set(ORV_FUZZ_JOBS 2 CACHE STRING "parallel compile jobs of the fuzz build")

function(orv_fuzz_targets)
  if(NOT ORV_FUZZ)
    return()
  endif()
  find_program(ORV_FUZZ_CXX NAMES clang++-19 clang++-18 clang++-17 clang++-16 clang++-15 clang++ clang++-14)
  if(NOT ORV_FUZZ_CXX)
    message(STATUS "fuzz targets: not built (no clang)")
    return()
  endif()
  # libstdc++ 12 offers std::expected only where the compiler announces C++20 concepts in full;
  # clang implements what <expected> needs from version 16 on but announces it only from 19.
  set(flags "-Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L")
  set(probe ${CMAKE_BINARY_DIR}/fuzz-probe)
  file(WRITE ${probe}/probe.cpp
    "#include <cstddef>\n#include <cstdint>\n#include <expected>\n#include <string>\n"
    "extern \"C\" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {\n"
    "  std::expected<std::string, int> e = std::string(reinterpret_cast<const char*>(d), n);\n"
    "  return e ? 0 : 1;\n}\n")
  separate_arguments(flag_list UNIX_COMMAND "${flags}")
  execute_process(COMMAND ${ORV_FUZZ_CXX} -std=c++2b ${flag_list} -fsanitize=fuzzer,address probe.cpp -o probe
                  WORKING_DIRECTORY ${probe} RESULT_VARIABLE failed OUTPUT_QUIET ERROR_QUIET)
  if(failed)
    message(STATUS "fuzz targets: not built (${ORV_FUZZ_CXX} cannot build a C++23 libFuzzer target here)")
    return()
  endif()
  message(STATUS "fuzz targets: built with ${ORV_FUZZ_CXX}")

  include(ExternalProject)
  set(fuzz_build ${CMAKE_BINARY_DIR}/fuzz)
  set(launcher "")
  if(ORV_CCACHE)
    set(launcher -DCMAKE_CXX_COMPILER_LAUNCHER=${ORV_CCACHE})
  endif()
  ExternalProject_Add(orv_fuzz
    SOURCE_DIR ${PROJECT_SOURCE_DIR}/tests/fuzz
    BINARY_DIR ${fuzz_build}
    CMAKE_GENERATOR ${CMAKE_GENERATOR}
    CMAKE_ARGS -DCMAKE_CXX_COMPILER=${ORV_FUZZ_CXX} -DCMAKE_BUILD_TYPE=RelWithDebInfo ${launcher}
               -DORV_SOURCE_DIR=${PROJECT_SOURCE_DIR} -DORV_GENERATED_DIR=${CMAKE_BINARY_DIR}/generated
               "-DORV_FUZZ_FLAGS=${flags}"
    BUILD_COMMAND ${CMAKE_COMMAND} --build ${fuzz_build} -j ${ORV_FUZZ_JOBS}
    BUILD_ALWAYS ON
    INSTALL_COMMAND "")

  # The platform's readers; the Word export's (their seeds include the deep and the never-closed
  # HTML); the module readers: Feishu document blocks and frames, speech frames and recordings,
  # mDNS.
  foreach(reader http_request json multipart cron settings ws_frame
                 word_html omml_splice docx_blocks feishu_frame speech_frame wav mdns)
    add_test(NAME fuzz_${reader}
             COMMAND ${fuzz_build}/fuzz_${reader} -max_total_time=${ORV_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=1024
                     -print_final_stats=1 ${fuzz_build}/corpus/${reader} ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus/${reader}
             WORKING_DIRECTORY ${fuzz_build})
    set_tests_properties(fuzz_${reader} PROPERTIES LABELS fuzz TIMEOUT 120)
  endforeach()
endfunction()

orv_fuzz_targets()
