# Embeds the files of frontend/ into the executable as the "frontend" tree.
file(GLOB_RECURSE ORV_FRONTEND_FILES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/frontend/*)
set(ORV_FRONTEND_CPP ${CMAKE_BINARY_DIR}/generated/frontend_data.cpp)
add_custom_command(
  OUTPUT ${ORV_FRONTEND_CPP}
  COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR}/frontend -DOUT=${ORV_FRONTEND_CPP}
          -P ${PROJECT_SOURCE_DIR}/cmake/embed_frontend.cmake
  DEPENDS ${ORV_FRONTEND_FILES} ${PROJECT_SOURCE_DIR}/cmake/embed_frontend.cmake
  COMMENT "Embedding the front end")
add_library(orv_frontend_data STATIC ${ORV_FRONTEND_CPP})
# The generated file includes assets/embedded.h, seen through the staging folder of orv_assets.
target_include_directories(orv_frontend_data PRIVATE ${ORV_INCLUDE_STAGE}/orv_assets)

