# The files of the Windows package, as this build has them, included by src/CMakeLists.txt
# for the MinGW build of the window. The build writes package-files.txt: one line per file,
# its place in the package, a tab, and where it is. scripts/package-windows ships what it
# names; the DLLs in it are what the exes and plugins import, and what those import in turn
# (cmake/package_dlls.cmake), so a new import needs no second list.

# The Qt plugins the window loads: the platform, the native style, .ico images. Each goes into
# the folder of its type, where Qt looks beside the exe.
set(qt_plugins Qt6::QWindowsIntegrationPlugin Qt6::QWindowsVistaStylePlugin Qt6::QICOPlugin)
# What Windows itself has: Wine's copies of its DLLs name them.
set(ORVELVPN_WINDOWS_DLL_DIR /usr/lib/x86_64-linux-gnu/wine/x86_64-windows CACHE PATH
    "A folder of Windows' own DLLs (Wine's); imports found there are not shipped")

set(entries "OrvelVPN.exe\t$<TARGET_FILE:orvelvpn>" "orvelvpn-tunnel.exe\t$<TARGET_FILE:orvelvpn_tunnel>")
if(ORVELVPN_AVATAR_PNG)
  list(APPEND entries "avatar.png\t${ORVELVPN_AVATAR_PNG}")
endif()
set(plugin_files "")
foreach(plugin IN LISTS qt_plugins)
  get_target_property(type ${plugin} QT_PLUGIN_TYPE)
  list(APPEND entries "${type}/$<TARGET_FILE_NAME:${plugin}>\t$<TARGET_FILE:${plugin}>")
  list(APPEND plugin_files $<TARGET_FILE:${plugin}>)
endforeach()
# Read, not linked: Qt's own texts in Russian (Debian's qt6-translations-l10n) and the CA
# bundle that the access import and the updater verify with.
list(APPEND entries "translations/qtbase_ru.qm\t/usr/share/qt6/translations/qtbase_ru.qm"
     "cacert.pem\t/etc/ssl/certs/ca-certificates.crt")
list(JOIN entries "\n" content)
set(named ${CMAKE_BINARY_DIR}/package-files.in)
file(GENERATE OUTPUT ${named} CONTENT "${content}\n")

# Where the imports may come from, in this order: the build, Qt, the other dependency
# prefixes, and the compiler's runtime.
get_target_property(qt_core Qt6::Core IMPORTED_LOCATION_RELEASE)
get_filename_component(qt_bin ${qt_core} DIRECTORY)
set(search $<TARGET_FILE_DIR:orvelvpn> ${qt_bin})
foreach(root IN LISTS CMAKE_FIND_ROOT_PATH)
  if(IS_DIRECTORY ${root}/bin)
    list(APPEND search ${root}/bin)
  endif()
endforeach()
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-search-dirs OUTPUT_VARIABLE dirs)
string(REGEX MATCH "\nlibraries: =([^\n]*)" dirs "\n${dirs}")
string(REPLACE ":" ";" dirs "${CMAKE_MATCH_1}")
foreach(dir IN LISTS dirs)
  if(IS_DIRECTORY ${dir})
    file(REAL_PATH ${dir} dir)
    list(APPEND search ${dir})
  endif()
endforeach()
list(REMOVE_DUPLICATES search)

set(ORVELVPN_PACKAGE_FILES ${CMAKE_BINARY_DIR}/package-files.txt)
add_custom_command(
  OUTPUT ${ORVELVPN_PACKAGE_FILES}
  COMMAND ${CMAKE_COMMAND} -DNAMED=${named} -DOUT=${ORVELVPN_PACKAGE_FILES} "-DSEARCH=${search}"
          -DOBJDUMP=${CMAKE_OBJDUMP} -DWINDOWS_DLLS=${ORVELVPN_WINDOWS_DLL_DIR}
          -P ${CMAKE_SOURCE_DIR}/cmake/package_dlls.cmake
  DEPENDS ${named} orvelvpn orvelvpn_tunnel ${plugin_files} ${CMAKE_SOURCE_DIR}/cmake/package_dlls.cmake
  COMMENT "Listing the package's files"
  VERBATIM)
add_custom_target(orvelvpn_package_files ALL DEPENDS ${ORVELVPN_PACKAGE_FILES})
