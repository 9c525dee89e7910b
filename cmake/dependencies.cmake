# The Debian libraries that the programs call, each an imported target named like the library, so
# that a cross build links the device's copies from its sysroot and a native build the host's.
function(gateway_dependency name header)
  find_library(${name}_LIBRARY ${name} REQUIRED)
  find_path(${name}_INCLUDE_DIR ${header} REQUIRED)
  add_library(${name} UNKNOWN IMPORTED)
  set_target_properties(${name} PROPERTIES IMPORTED_LOCATION "${${name}_LIBRARY}"
                                           INTERFACE_INCLUDE_DIRECTORIES "${${name}_INCLUDE_DIR}")
endfunction()

gateway_dependency(osip2 osip2/osip.h)
gateway_dependency(osipparser2 osipparser2/osip_parser.h)
gateway_dependency(cares ares.h)
gateway_dependency(md md5.h)
gateway_dependency(gsm gsm.h)
