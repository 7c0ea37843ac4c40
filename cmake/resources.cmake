# The program's picture and the Windows exe's resources, included by src/CMakeLists.txt.
#
# The picture is drawn once, as assets/orvelvpn.svg, and rendered at build time: avatar.png
# (the header's picture and the window icon) beside the program, and for Windows the
# multi-size orvelvpn.ico. Nothing rendered is kept in the source tree. Sets
#   ORVELVPN_AVATAR_PNG    the rendered avatar.png (empty when it cannot be rendered)
#   ORVELVPN_RESOURCE_RC   Windows only: the .rc of the exe (icon, manifest, version)
#   ORVELVPN_MANIFEST      Windows only: the exe's application manifest
# and the target orvelvpn_pictures, which renders them.

set(svg ${CMAKE_SOURCE_DIR}/assets/orvelvpn.svg)
# The header shows the picture at its own size: a square as high as the title and subtitle.
set(avatar_size 48)
# The sizes Windows picks from for its lists, the taskbar, Alt+Tab and Explorer's views.
set(icon_sizes 16 20 24 32 40 48 64 256)

# scripts/install-deps brings both (librsvg2-bin, icoutils). The native Windows build has
# neither as a rule and then goes without the picture and the icon.
if(MSVC)
  find_program(ORVELVPN_RSVG_CONVERT rsvg-convert)
  find_program(ORVELVPN_ICOTOOL icotool)
else()
  find_program(ORVELVPN_RSVG_CONVERT rsvg-convert REQUIRED)
  if(WIN32)
    find_program(ORVELVPN_ICOTOOL icotool REQUIRED)
  endif()
endif()

set(ORVELVPN_AVATAR_PNG "")
set(icon_ico "")
set(rendered "")
if(ORVELVPN_RSVG_CONVERT)
  set(ORVELVPN_AVATAR_PNG ${CMAKE_CURRENT_BINARY_DIR}/avatar.png)
  add_custom_command(
    OUTPUT ${ORVELVPN_AVATAR_PNG}
    COMMAND ${ORVELVPN_RSVG_CONVERT} -w ${avatar_size} -h ${avatar_size} -o ${ORVELVPN_AVATAR_PNG} ${svg}
    DEPENDS ${svg}
    COMMENT "Rendering avatar.png"
    VERBATIM)
  list(APPEND rendered ${ORVELVPN_AVATAR_PNG})
  if(WIN32 AND ORVELVPN_ICOTOOL)
    set(icon_dir ${CMAKE_CURRENT_BINARY_DIR}/icon)
    set(icon_ico ${icon_dir}/orvelvpn.ico)
    set(render_commands "")
    set(small_pngs "")
    foreach(size IN LISTS icon_sizes)
      list(APPEND render_commands COMMAND ${ORVELVPN_RSVG_CONVERT} -w ${size} -h ${size}
           -o ${icon_dir}/icon-${size}.png ${svg})
      if(NOT size EQUAL 256)
        list(APPEND small_pngs ${icon_dir}/icon-${size}.png)
      endif()
    endforeach()
    # The small sizes as bitmaps, which every Windows reads; 256 as PNG (-r), as Windows
    # itself stores it, a tenth of the size.
    add_custom_command(
      OUTPUT ${icon_ico}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${icon_dir}
      ${render_commands}
      COMMAND ${ORVELVPN_ICOTOOL} -c -o ${icon_ico} ${small_pngs} -r ${icon_dir}/icon-256.png
      DEPENDS ${svg}
      COMMENT "Rendering orvelvpn.ico"
      VERBATIM)
    list(APPEND rendered ${icon_ico})
  endif()
else()
  message(WARNING "No rsvg-convert: the program is built without its picture and icon")
endif()
add_custom_target(orvelvpn_pictures ALL DEPENDS ${rendered})

if(WIN32)
  # The one version is project()'s; Windows wants four parts.
  set(ORVELVPN_FILE_VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0)
  set(ORVELVPN_FILE_VERSION_COMMAS ${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0)
  set(ORVELVPN_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/orvelvpn.manifest)
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/app/orvelvpn.manifest.in ${ORVELVPN_MANIFEST} @ONLY)
  set(ORVELVPN_RC_ICON "")
  if(icon_ico)
    set(ORVELVPN_RC_ICON "IDI_ICON1 ICON \"${icon_ico}\"")
  endif()
  # MSVC's linker writes the manifest itself and takes ours as a source file (src/CMakeLists.txt);
  # a second one in the .rc would be a duplicate resource there.
  set(ORVELVPN_RC_MANIFEST "")
  if(NOT MSVC)
    set(ORVELVPN_RC_MANIFEST "1 24 \"${ORVELVPN_MANIFEST}\"")
  endif()
  set(ORVELVPN_RESOURCE_RC ${CMAKE_CURRENT_BINARY_DIR}/orvelvpn.rc)
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/app/orvelvpn.rc.in ${ORVELVPN_RESOURCE_RC} @ONLY)
  # The resource compiler does not say which files the .rc reads.
  set(rc_inputs ${ORVELVPN_MANIFEST} ${icon_ico})
  set_source_files_properties(${ORVELVPN_RESOURCE_RC} PROPERTIES OBJECT_DEPENDS "${rc_inputs}")
endif()
