# Install-time half of the rules for the parts whose place or text depends on the prefix chosen then
# (cmake --install --prefix, cpack): QUELTO_PART names the part, the other variables come from the build.

function(quelto_strip file)
    # Copied by hand rather than by install(TARGETS), so they are stripped here when asked.
    if(CMAKE_INSTALL_DO_STRIP)
        execute_process(COMMAND "${QUELTO_STRIP}" --strip-unneeded --remove-section=.comment --remove-section=.note "${file}"
                        COMMAND_ERROR_IS_FATAL ANY)
    endif()
endfunction()

if(QUELTO_PART STREQUAL "plugin")
    # Hosts look for one user's plug-ins in ~/.vst3, outside any prefix, so a user install names that
    # folder; otherwise the bundle goes where hosts look system-wide, lib/vst3 under the prefix.
    if(DEFINED ENV{QUELTO_VST3_DIR})
        set(vst3_dir "$ENV{QUELTO_VST3_DIR}")
    else()
        set(vst3_dir "${CMAKE_INSTALL_PREFIX}/lib/vst3")
    endif()
    get_filename_component(bundle_name "${QUELTO_BUNDLE}" NAME)
    file(INSTALL DESTINATION "${vst3_dir}" TYPE DIRECTORY FILES "${QUELTO_BUNDLE}")
    file(GLOB_RECURSE libraries "$ENV{DESTDIR}${vst3_dir}/${bundle_name}/Contents/*.so")
    foreach(library ${libraries})
        quelto_strip("${library}")
    endforeach()
elseif(QUELTO_PART STREQUAL "app")
    quelto_strip("$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/bin/quelto")
    # The entry names the program by its full path: a user's ~/.local/bin is often not on the
    # desktop's search path until the next login.
    file(READ "${QUELTO_DESKTOP_IN}" entry)
    string(REPLACE "@QUELTO_EXEC@" "${CMAKE_INSTALL_PREFIX}/bin/quelto" entry "${entry}")
    string(RANDOM LENGTH 12 tag)
    set(scratch "${QUELTO_SCRATCH}/desktop-${tag}")
    file(WRITE "${scratch}/quelto.desktop" "${entry}")
    file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE FILES "${scratch}/quelto.desktop")
    file(REMOVE_RECURSE "${scratch}")
endif()
