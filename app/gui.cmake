# The Qt window: the main dialog, the About box and their controls in velmar_gui (linked by
# the tests), and the program Tarven_Velmar_2_0_1 on top of it with the release's table.
find_package(Qt6 REQUIRED COMPONENTS Widgets)

add_library(velmar_gui STATIC
  about_dlg.cpp
  dialog_layout.cpp
  ip_address_edit.cpp
  qt_link_reporter.cpp
  qt_loader_sink.cpp
  quorlin_dlg.cpp
  ${CMAKE_SOURCE_DIR}/res/dialog_templates.cpp
  ${CMAKE_SOURCE_DIR}/res/velmar.qrc
)
set_target_properties(velmar_gui PROPERTIES AUTOMOC ON AUTORCC ON)
target_include_directories(velmar_gui PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(velmar_gui PUBLIC velmar_workflow velmar_engine Qt6::Widgets)

# The program needs the release's record table; without it the tree still configures.
if(TARGET velmar_release)
  add_executable(Tarven_Velmar_2_0_1 WIN32 main.cpp quorlin_app.cpp)
  set_target_properties(Tarven_Velmar_2_0_1 PROPERTIES AUTOMOC ON)
  target_link_libraries(Tarven_Velmar_2_0_1 PRIVATE velmar_gui velmar_release)
  if(WIN32)
    target_sources(Tarven_Velmar_2_0_1 PRIVATE ${CMAKE_SOURCE_DIR}/res/velmar.rc)
    if(MSVC)
      # velmar.rc embeds our own manifest.
      target_link_options(Tarven_Velmar_2_0_1 PRIVATE /MANIFEST:NO)
    endif()
  endif()

  include(GNUInstallDirs)
  install(TARGETS Tarven_Velmar_2_0_1 RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(UNIX AND NOT APPLE)
    install(FILES ${CMAKE_SOURCE_DIR}/res/tarven-velmar.desktop
            DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
    install(FILES ${CMAKE_SOURCE_DIR}/res/velmar16.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/16x16/apps RENAME tarven-velmar.png)
    install(FILES ${CMAKE_SOURCE_DIR}/res/velmar32.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/32x32/apps RENAME tarven-velmar.png)
  endif()
else()
  message(STATUS "velmar_release not defined yet: Tarven_Velmar_2_0_1 is not built")
endif()
