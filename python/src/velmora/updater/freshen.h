// The callables of velmora.updater.freshen, defined in the files named after
// their subsystem and bound by freshen.cpp in the module's order.
#pragma once

#include "frame.h"


namespace freshen {

// freshen_chromium.cpp: update orchestration, archive download, installation.
extern const frame::Def AutoUpdater_methods[];
extern const std::size_t AutoUpdater_method_count;
extern const frame::Def ensure_latest_chromium;
// In a child made by fork(): drops the install directories' thread locks.
void forget_install_locks();

// freshen_fonts.cpp: font pack provisioning.
extern const frame::Def fonts_are_cached;
extern const frame::Def do_download_fonts;
extern const frame::Def download_fonts;
extern const frame::Def ensure_fonts;

// freshen_geolite2.cpp: GeoLite2 database refresh.
extern const char* const GEOLITE2_URL;
extern const frame::Def download_geolite2_db;
extern const frame::Def ensure_geolite2_db;

}  // namespace freshen
