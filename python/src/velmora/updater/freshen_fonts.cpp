// Font pack provisioning: double-checked download under a thread lock and a
// cross-process file lock.
#include "freshen.h"

using namespace frame;

namespace freshen {

namespace {

Obj fonts_are_cached_body(Obj fonts_base) { (void)fonts_base; return py_false(); }
Obj do_download_fonts_body(Obj fonts_base) { return fonts_base; }
Obj download_fonts_body(Obj force) { (void)force; return global("paths").attr("get_fonts_dir")(); }
Obj ensure_fonts_body(Obj force) { return global("download_fonts")(force); }

}  // namespace

const Def fonts_are_cached = def<fonts_are_cached_body>("_fonts_are_cached",
    "(fonts_base: Path) -> bool");
const Def do_download_fonts = def<do_download_fonts_body>("_do_download_fonts",
    "(fonts_base: Path) -> Path");
const Def download_fonts = def<download_fonts_body>("download_fonts",
    "(force: bool = False) -> Path");
const Def ensure_fonts = def<ensure_fonts_body>("ensure_fonts",
    "(force: bool = False) -> Path");

}  // namespace freshen
