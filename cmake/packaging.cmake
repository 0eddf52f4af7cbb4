# What a person installs: the three programs, their manual pages and bash completions, the
# desktop entry and icons (app/), the README and the copyright file; and the Debian package
# CPack makes of it all (scripts/package.sh). Included after every folder, so all targets exist.
include(GNUInstallDirs)

set(VELMAR_PACKAGE_NAME velmar-upgrade-utility)
set(VELMAR_PACKAGE_MAINTAINER "Tarven technical support <support@tarven.invalid>"
    CACHE STRING "Maintainer field of the Debian package and its changelog")
set(velmar_docdir ${CMAKE_INSTALL_DATADIR}/doc/${VELMAR_PACKAGE_NAME})
set(velmar_man_out ${CMAKE_BINARY_DIR}/man)

# The date of the release the package carries (Apr 23, 2018, 12:00 UTC): the one date of the
# manual pages and the changelog, so a page never shows the day it happened to be built.
set(VELMAR_RELEASE_EPOCH 1524484800)
set(velmar_saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} ${VELMAR_RELEASE_EPOCH})
string(TIMESTAMP VELMAR_RELEASE_MONTH "%B %Y" UTC)
string(TIMESTAMP VELMAR_RELEASE_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${velmar_saved_epoch}")

# Pages are made from the programs' own --help at build time, so they cannot fall behind the
# options; a cross build cannot run its programs, and Windows users read --help anyway.
find_program(VELMAR_HELP2MAN help2man)
find_program(VELMAR_GZIP gzip)
if(CMAKE_CROSSCOMPILING OR NOT UNIX)
  set(velmar_man OFF)
elseif(NOT VELMAR_HELP2MAN OR NOT VELMAR_GZIP)
  message(WARNING "help2man or gzip not found: no manual pages (scripts/setup.sh installs them)")
  set(velmar_man OFF)
else()
  set(velmar_man ON)
endif()

# velmar_manpage(PROGRAM "what it does"): PROGRAM.1.gz in the build tree, installed in man1.
# The page's version is the project's: help2man would put every further line of --version
# (velmar-upgrade names its firmware there) as a stray paragraph after the last of --help.
function(velmar_manpage program summary)
  set(page ${velmar_man_out}/${program}.1)
  set(extra ${CMAKE_SOURCE_DIR}/res/man/${program}.h2m)
  add_custom_command(OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${velmar_man_out}
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${VELMAR_RELEASE_EPOCH}
            ${VELMAR_HELP2MAN} --no-info --no-discard-stderr --section=1
            --name=${summary} --include=${extra}
            "--version-string=${PROJECT_VERSION}"
            --output=${page} $<TARGET_FILE:${program}>
    COMMAND ${VELMAR_GZIP} -9nf ${page}
    DEPENDS ${program} ${extra}
    COMMENT "Manual page of ${program} from its --help"
    VERBATIM)
  add_custom_target(${program}-man ALL DEPENDS ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()

# A file gzipped as Debian wants it. The rule makes the folder it writes into: Makefiles,
# unlike Ninja, do not.
function(velmar_gzip_file source output)
  get_filename_component(folder ${output} DIRECTORY)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
    COMMAND ${VELMAR_GZIP} -9nc ${source} > ${output}
    DEPENDS ${source}
    VERBATIM)
endfunction()

if(velmar_man)
  velmar_manpage(velmar-upgrade "upgrade the firmware of a Tarven Velmar over UDP")
  velmar_manpage(velmar-sim "simulate a Tarven Velmar in bootloader mode on UDP")
  if(TARGET Tarven_Velmar_2_0_1)
    set(window_page ${velmar_man_out}/Tarven_Velmar_2_0_1.1.gz)
    set(window_page_source ${CMAKE_BINARY_DIR}/man-source/Tarven_Velmar_2_0_1.1)
    configure_file(${CMAKE_SOURCE_DIR}/res/man/Tarven_Velmar_2_0_1.1.in ${window_page_source}
                   @ONLY)
    velmar_gzip_file(${window_page_source} ${window_page})
    add_custom_target(Tarven_Velmar_2_0_1-man ALL DEPENDS ${window_page})
    install(FILES ${window_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endif()

# The completion scripts of bash, made from the programs' own options at build time so that
# they cannot fall behind them; installed where bash-completion loads them on demand.
if(UNIX AND NOT CMAKE_CROSSCOMPILING)
  set(velmar_completion_out ${CMAKE_BINARY_DIR}/completion)
  foreach(program velmar-upgrade velmar-sim)
    add_custom_command(OUTPUT ${velmar_completion_out}/${program}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${velmar_completion_out}
      COMMAND $<TARGET_FILE:${program}> --completion bash > ${velmar_completion_out}/${program}
      DEPENDS ${program}
      COMMENT "bash completion of ${program} from its options"
      VERBATIM)
    add_custom_target(${program}-completion ALL DEPENDS ${velmar_completion_out}/${program})
    install(FILES ${velmar_completion_out}/${program}
            DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
  endforeach()
endif()

# The repository's README speaks of scripts, build folders and pictures that are not
# installed; the installed programs come with their own short one.
install(FILES ${CMAKE_SOURCE_DIR}/res/copyright DESTINATION ${velmar_docdir})
if(UNIX AND NOT CMAKE_CROSSCOMPILING AND VELMAR_GZIP)
  set(installed_readme ${CMAKE_BINARY_DIR}/doc/README.gz)
  velmar_gzip_file(${CMAKE_SOURCE_DIR}/res/README.installed ${installed_readme})
  add_custom_target(velmar-readme ALL DEPENDS ${installed_readme})
  install(FILES ${installed_readme} DESTINATION ${velmar_docdir})
endif()

# Debian wants a changelog in every package; this one names the release the package carries.
if(UNIX AND NOT CMAKE_CROSSCOMPILING AND VELMAR_GZIP)
  set(changelog ${CMAKE_BINARY_DIR}/debian/changelog)
  configure_file(${CMAKE_SOURCE_DIR}/res/debian-changelog.in ${changelog} @ONLY)
  velmar_gzip_file(${changelog} ${changelog}.gz)
  add_custom_target(velmar-changelog ALL DEPENDS ${changelog}.gz)
  install(FILES ${changelog}.gz DESTINATION ${velmar_docdir})
endif()

# The Ansible collection tarven.velmar, where ansible-core looks for collections by default, so
# that a site's playbooks find the module once the package is installed. Its licence is the
# package's copyright file, its README the package's.
if(UNIX AND NOT CMAKE_CROSSCOMPILING)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/ansible/ansible_collections/tarven/velmar/
          DESTINATION ${CMAKE_INSTALL_DATADIR}/ansible/collections/ansible_collections/tarven/velmar
          PATTERN __pycache__ EXCLUDE PATTERN LICENSE EXCLUDE PATTERN README.md EXCLUDE)
  install(FILES ${CMAKE_SOURCE_DIR}/res/lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${VELMAR_PACKAGE_NAME})
endif()

# Everything the install rules above take from the build tree, so that scripts/package.sh
# builds all the package holds and nothing more (no tests, no benchmarks). A file installed
# from the build tree gets its target named here.
set(velmar_package_targets)
foreach(target velmar-upgrade velmar-sim Tarven_Velmar_2_0_1 velmar-upgrade-man velmar-sim-man
               Tarven_Velmar_2_0_1-man velmar-readme velmar-changelog velmar-upgrade-completion
               velmar-sim-completion)
  if(TARGET ${target})
    list(APPEND velmar_package_targets ${target})
  endif()
endforeach()
add_custom_target(velmar-package-files DEPENDS ${velmar_package_targets})

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The Debian package, from this build tree: cpack -G DEB --config CPackConfig.cmake
set(CPACK_PACKAGE_NAME ${VELMAR_PACKAGE_NAME})
set(CPACK_PACKAGE_VENDOR Tarven)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${VELMAR_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware upgrade utility for the Tarven Velmar")
# Debian shows the long description in 80 columns, with a space before each line.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Upgrades a networked Tarven Velmar in its bootloader mode to firmware 2.0.1\n"
    "over UDP; the firmware travels inside the programs. Tarven_Velmar_2_0_1 is the\n"
    "desktop window, velmar-upgrade does the same from the command line for\n"
    "scripts and service benches, and velmar-sim simulates a Velmar in bootloader\n"
    "mode, so an upgrade can be tried without hardware.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION non-free/electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The collection needs ansible-core; the programs do not.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS ansible-core)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)
