// The callables of velmora.updater.freshen, defined in the files named after
// their subsystem and bound by freshen.cpp in the module's order.
#pragma once

#include "frame.h"

#include <cerrno>

namespace freshen {

// freshen_chromium.cpp: update orchestration, archive download, installation.
extern const frame::Def AutoUpdater_methods[];
extern const std::size_t AutoUpdater_method_count;
extern const frame::Def ensure_latest_chromium;

// freshen_fonts.cpp: font pack provisioning.
extern const frame::Def fonts_are_cached;
extern const frame::Def do_download_fonts;
extern const frame::Def download_fonts;
extern const frame::Def ensure_fonts;

// Path(text).exists() without building the Path: os.stat on the text, where
// the errors Path.exists reads as "not there" (ENOENT, ENOTDIR, EBADF, ELOOP,
// and ValueError for a name the OS cannot take) give false and any other
// error travels on.  For the per-call paths, where a Path per test costs
// more than the test.
inline bool exists_at(const frame::Obj& path_text) {
    using namespace frame;
    Obj stat = global("os").attr("stat");
    try {
        stat(path_text);
        return true;
    } catch (const Error&) {
        Obj e = except(tuple({global("OSError"), global("ValueError")}));
        if (!matches(e, PyExc_OSError)) return false;
        Obj code = e.attr("errno");
        if (is_int(code)) {
            long long c = to_ll(code);
            if (c == ENOENT || c == ENOTDIR || c == EBADF || c == ELOOP) return false;
        }
        reraise(e);
    }
}

// freshen_geolite2.cpp: GeoLite2 database refresh.
extern const char* const GEOLITE2_URL;
extern const frame::Def download_geolite2_db;
extern const frame::Def ensure_geolite2_db;

}  // namespace freshen
