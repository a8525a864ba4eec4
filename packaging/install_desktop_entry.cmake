# Runs at install time. The desktop entry names the program by its absolute path under the
# install prefix, since ~/.local/bin is often not on the desktop session's PATH; the tree an
# update package is made from keeps the bare name instead, and the updater writes the installing
# user's path into it (BIRCH_PACKAGE_TREE set). An autostart copy only when BIRCH_AUTOSTART is set.
set(program "${CMAKE_INSTALL_PREFIX}/bin/birch_run")
file(READ "${BIRCH_ENTRY_TEMPLATE}" entry)
if(NOT DEFINED ENV{BIRCH_PACKAGE_TREE} OR "$ENV{BIRCH_PACKAGE_TREE}" STREQUAL "")
  set(exec "${program}")
  if(program MATCHES "[ \t\"'\\\\$`%]")
    string(REPLACE "\\" "\\\\\\\\" exec "${exec}")
    string(REPLACE "\"" "\\\\\"" exec "${exec}")
    string(REPLACE "$" "\\\\$" exec "${exec}")
    string(REPLACE "`" "\\\\`" exec "${exec}")
    string(REPLACE "%" "%%" exec "${exec}")
    set(exec "\"${exec}\"")
  endif()
  string(REPLACE "\nExec=birch_run\n" "\nExec=${exec}\n" entry "${entry}")
  string(REPLACE "\nTryExec=birch_run\n" "\nTryExec=${program}\n" entry "${entry}")
endif()

set(rendered "${BIRCH_ENTRY_WORK_DIR}/${BIRCH_APP_IDENTIFIER}.desktop")
file(WRITE "${rendered}" "${entry}")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE FILES "${rendered}")

if(DEFINED ENV{BIRCH_AUTOSTART} AND NOT "$ENV{BIRCH_AUTOSTART}" MATCHES "^(|0|OFF|off|no)$")
  if(DEFINED ENV{XDG_CONFIG_HOME} AND NOT "$ENV{XDG_CONFIG_HOME}" STREQUAL "")
    set(autostart "$ENV{XDG_CONFIG_HOME}/autostart")
  else()
    set(autostart "$ENV{HOME}/.config/autostart")
  endif()
  set(rendered "${BIRCH_ENTRY_WORK_DIR}/autostart/${BIRCH_APP_IDENTIFIER}.desktop")
  file(WRITE "${rendered}" "${entry}X-GNOME-Autostart-enabled=true\n")
  file(INSTALL DESTINATION "${autostart}" TYPE FILE FILES "${rendered}")
endif()
