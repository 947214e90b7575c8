# Every outside library is Debian's package; scripts/setup installs them.
set(Boost_NO_WARN_NEW_VERSIONS ON)
find_package(Boost 1.81 REQUIRED CONFIG)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(LibArchive 3 REQUIRED)
find_package(date CONFIG REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
# The hub's page: packed with the encoder at build time, read with the decoder.
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
# The hub's window shell (hub/shell) alone links these.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(LIBNOTIFY REQUIRED IMPORTED_TARGET libnotify)
# GTK's flags export every symbol of the program, for GtkBuilder handlers
# found by name, which the hub does not use. Exported, the program's own
# (sanitized) copies of libstdc++ templates stand in for WebKit's, and WebKit,
# built without RTTI, then fails the sanitizer's type checks and stops the hub.
foreach(gui_target PkgConfig::GTK3 PkgConfig::WEBKIT PkgConfig::APPINDICATOR PkgConfig::LIBNOTIFY)
  get_target_property(gui_options ${gui_target} INTERFACE_LINK_OPTIONS)
  if(gui_options)
    list(REMOVE_ITEM gui_options "-Wl,--export-dynamic")
    set_target_properties(${gui_target} PROPERTIES INTERFACE_LINK_OPTIONS "${gui_options}")
  endif()
endforeach()
if(TESSIVAR_TESTS)
  find_package(GTest REQUIRED)
endif()
if(TESSIVAR_BENCH)
  find_package(benchmark REQUIRED)
endif()
