# The desktop shell. Its logic (orv_desktop: the bridge, notifications, pet, updates, start-up
# rules) needs no GUI library and is tested headless; the GTK 3 and WebKitGTK 4.1 front
# (src/desktop/gtk, the executable orvane-desktop) builds when those libraries are installed.
configure_file(${PROJECT_SOURCE_DIR}/cmake/desktop_settings.h.in ${CMAKE_BINARY_DIR}/generated/desktop_settings.h @ONLY)
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
orv_library(orv_desktop DIRS src/desktop USES orv_app orv_process orv_httpclient orv_crypto LIBS PkgConfig::PNG)

option(ORV_DESKTOP "build orvane-desktop when GTK 3 and WebKitGTK 4.1 are installed" ON)
if(ORV_DESKTOP)
  pkg_check_modules(DESKTOP_GUI IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 ayatana-appindicator3-0.1
                    libnotify libcanberra-gtk3 xtst x11)
endif()
# DESKTOP_GUI_FOUND stays in the cache from a build that had ORV_DESKTOP on: the option decides.
set(ORV_DESKTOP_BUILT OFF)
if(ORV_DESKTOP AND DESKTOP_GUI_FOUND)
  # The libraries' headers as system headers: their own warnings are not ours to fix.
  get_target_property(gui_includes PkgConfig::DESKTOP_GUI INTERFACE_INCLUDE_DIRECTORIES)
  set_target_properties(PkgConfig::DESKTOP_GUI PROPERTIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${gui_includes}")
  file(GLOB desktop_gui_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/desktop/gtk/*.cpp)
  add_executable(orvane-desktop ${desktop_gui_sources})
  target_link_libraries(orvane-desktop PRIVATE orv_desktop PkgConfig::DESKTOP_GUI)
  orv_order_start_functions(orvane-desktop)
  # X11 headers define words like Status and Bool as macros: each file is compiled on its own.
  set_target_properties(orvane-desktop PROPERTIES UNITY_BUILD OFF)
  set(ORV_DESKTOP_BUILT ON)
  # The same shell with a test's script in its pages, for the bridge sweep (tests/desktop).
  add_executable(orvane-desktop-sweep ${desktop_gui_sources})
  target_link_libraries(orvane-desktop-sweep PRIVATE orv_desktop PkgConfig::DESKTOP_GUI)
  target_compile_definitions(orvane-desktop-sweep PRIVATE ORV_DESKTOP_PAGE_SCRIPT)
  orv_order_start_functions(orvane-desktop-sweep)
  set_target_properties(orvane-desktop-sweep PROPERTIES UNITY_BUILD OFF)
elseif(ORV_DESKTOP)
  message(STATUS "orvane-desktop is not built: GTK 3, WebKitGTK 4.1, Ayatana AppIndicator, libnotify, "
                 "libcanberra-gtk3 or XTest development files are missing (scripts/setup installs them)")
endif()
orv_check_as(orvane-desktop DIRS src/desktop/gtk USES orv_desktop)
