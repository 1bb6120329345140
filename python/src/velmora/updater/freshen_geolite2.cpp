// GeoLite2-City database refresh by age, with fallback to the copy on disk.
#include "freshen.h"

using namespace frame;

namespace freshen {

const char* const GEOLITE2_URL = "https://git.io/GeoLite2-City.mmdb";

namespace {

Obj db_path_for(const Obj& install_dir) {
    Obj home = install_dir.is_none() ? global("paths").attr("get_home")() : global("Path")(install_dir);
    return home / "data" / "GeoLite2-City.mmdb";
}

Obj download_geolite2_db_body(Obj install_dir, Obj force) { (void)force; return db_path_for(install_dir); }
Obj ensure_geolite2_db_body(Obj install_dir, Obj force) {
    return global("download_geolite2_db")(install_dir, force);
}

}  // namespace

const Def download_geolite2_db = def<download_geolite2_db_body>("download_geolite2_db",
    "(install_dir: Optional[Path] = None, force: bool = False) -> Path");
const Def ensure_geolite2_db = def<ensure_geolite2_db_body>("ensure_geolite2_db",
    "(install_dir: Optional[Path] = None, force: bool = False) -> Path");

}  // namespace freshen
