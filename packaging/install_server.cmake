# Installs the server's systemd unit and configuration for the prefix being installed to: the
# unit's ExecStart names <prefix>/bin/clx-server, the configuration's bundle directory is
# <prefix>/share/calyxa/bundles. Run by `cmake --install` and by CPack with the variables that
# packaging/CMakeLists.txt sets before it.
file(READ "${CLX_UNIT_SOURCE}" unit)
set(program "${CMAKE_INSTALL_PREFIX}/${CLX_BINDIR}/clx-server")
string(REGEX REPLACE "ExecStart=[^ \n]*clx-server" "ExecStart=${program}" unit "${unit}")
file(READ "${CLX_CONFIG_SOURCE}" config)
set(bundles "${CMAKE_INSTALL_PREFIX}/${CLX_DATADIR}/calyxa/bundles")
string(REGEX REPLACE "\nbundles=[^\n]*" "\nbundles=${bundles}" config "${config}")
file(MAKE_DIRECTORY "${CLX_STAGE}")
file(WRITE "${CLX_STAGE}/clx-server.service" "${unit}")
file(WRITE "${CLX_STAGE}/clx-server.cfg" "${config}")
file(INSTALL "${CLX_STAGE}/clx-server.service"
     DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# An operator's configuration stays as it is.
if(EXISTS "$ENV{DESTDIR}${CLX_CONFIG_DIR}/clx-server.cfg")
  message(STATUS "Keeping: $ENV{DESTDIR}${CLX_CONFIG_DIR}/clx-server.cfg")
else()
  file(INSTALL "${CLX_STAGE}/clx-server.cfg" DESTINATION "${CLX_CONFIG_DIR}"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()
