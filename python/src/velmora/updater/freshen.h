// The callables of velmora.updater.freshen, defined in the files named after
// their subsystem and bound by freshen.cpp in the module's order.
#pragma once

#include "frame.h"


namespace freshen {

// freshen_chromium.cpp: update orchestration, archive download, installation.
extern const frame::Def AutoUpdater_methods[];
extern const std::size_t AutoUpdater_method_count;
extern const frame::Def ensure_latest_chromium;
// Captures the originals of the checked browser path's fast path (after binding).
void guard_chromium(const frame::Module& m);

// freshen_fonts.cpp: font pack provisioning.
extern const frame::Def fonts_are_cached;
extern const frame::Def do_download_fonts;
extern const frame::Def download_fonts;
extern const frame::Def ensure_fonts;
// Captures the originals of the font cache test's fast path (after binding).
void guard_fonts(const frame::Module& m);

// freshen_geolite2.cpp: GeoLite2 database refresh.
extern const char* const GEOLITE2_URL;
extern const frame::Def download_geolite2_db;
extern const frame::Def ensure_geolite2_db;
// Captures the originals of the freshness test's fast path (after binding).
void guard_geolite2(const frame::Module& m);

// freshen_unzip.cpp: native extraction of ordinary archives.
// zipfile.ZipFile(archive).extractall(target) on both cores for an ordinary
// archive and an empty target (names with no suffix or ".so" get mode 0755);
// false when it did nothing and zipfile must run.
bool extract_zip(const frame::Obj& archive, const frame::Obj& target);
void guard_unzip(const frame::Module& m);

}  // namespace freshen
