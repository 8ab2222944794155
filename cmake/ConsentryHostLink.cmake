# How a host links hostkit. The service leaves the host's symbols undefined
# and hostkit defines them, so a host that calls nothing of hostkit itself
# still needs it; a linker with --as-needed (Debian's default) would drop it
# and leave the service's references unresolved. This link feature keeps it.
set(CMAKE_LINK_LIBRARY_USING_consentry_host
    "LINKER:--push-state,--no-as-needed" "<LINK_ITEM>" "LINKER:--pop-state")
set(CMAKE_LINK_LIBRARY_USING_consentry_host_SUPPORTED TRUE)
