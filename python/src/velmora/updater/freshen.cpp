// velmora.updater.freshen: puts on disk what the murkpane browser needs.
//
// The module's names, bound in this order; the callables live in
// freshen_chromium.cpp, freshen_fonts.cpp and freshen_geolite2.cpp; the
// mechanisms they share in freshen_swap.cpp, freshen_lock.cpp and
// freshen_download.cpp; offline bundles, made and installed from, in
// freshen_bundle.cpp.
#include "freshen.h"

using namespace frame;

namespace {

// Runs in every child the process forks: the thread locks start free there
// (one held by a thread that did not come along would never be released).  A
// thread of the child that held the font lock at the fork releases the lock
// object it took, not the fresh one.
Obj after_fork_in_child() {
    freshen::forget_dir_locks();
    set_global("_fonts_thread_lock", global("threading").attr("Lock")());
    return none();
}

void exec_freshen(const Module& m) {
    m.import("os");
    m.import("sys");
    m.import("fcntl");
    m.import("shutil");
    m.import("logging");
    m.import("tempfile");
    m.import("threading");
    m.import("zipfile");
    m.import("requests");
    m.from_import("pathlib", {"Path"});
    m.from_import("typing", {"Optional"});
    m.from_import("datetime", {"datetime", "timedelta"});
    m.from_import(".buildbook", {"VersionManager"});
    m.from_import("..", {"paths"});
    m.from_import("..config", {"CDN_BASE_URL", "API_KEY"});
    m.set("logger", global("logging").attr("getLogger")(global("__name__")));
    m.set("_update_checked", py_false());
    m.set("_fonts_thread_lock", global("threading").attr("Lock")());
    m.set("_fonts_downloaded_this_process", py_false());
    m.from_import("..config", {"GEOLITE2_URL"});
    m.set("GEOLITE2_FRESHNESS_DAYS", Obj(14));
    m.set("progress_hook", none());
    m.add_class("AutoUpdater", "Handles automatic updates of the Chromium binary.",
                freshen::AutoUpdater_methods, freshen::AutoUpdater_method_count);
    m.add_function(freshen::download_geolite2_db);
    m.add_function(freshen::ensure_latest_chromium);
    m.add_function(freshen::ensure_geolite2_db);
    m.add_function(freshen::fonts_are_cached);
    m.add_function(freshen::do_download_fonts);
    m.add_function(freshen::download_fonts);
    m.add_function(freshen::ensure_fonts);
    m.add_function(freshen::mask_secrets_entry);
    m.add_function(freshen::make_bundle);
    m.add_function(freshen::mmdb_problem_entry);
    freshen::bind_downloads(m);
    freshen::guard_chromium(m);
    freshen::guard_unzip(m);
    global("os").attr("register_at_fork")(kw(
        "after_in_child", make_function(def<after_fork_in_child>("_after_fork_in_child", "()"),
                                        nullptr, m.name(), m.dict())));
}

}  // namespace

FRAME_MODULE(freshen,
             "Automatic download, extraction and installation of the latest murkpane Chromium "
             "build when a new version is detected.\n\n"
             "Also provisions the font pack (safe under many concurrent threads and\n"
             "processes) and refreshes the GeoLite2-City database when it is older than\n"
             "14 days.",
             exec_freshen)
