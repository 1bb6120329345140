// Update orchestration, archive download and archive installation.
#include "freshen.h"

using namespace frame;

namespace freshen {

namespace {

Obj AutoUpdater_init(Obj self, Obj install_dir) {
    Obj buildbook = global("VersionManager")(install_dir);
    self.set_attr("buildbook", buildbook);
    self.set_attr("install_dir", buildbook.attr("install_dir"));
    self.set_attr("chromium_dir", buildbook.attr("chromium_dir"));
    return none();
}

Obj ensure_latest_chromium_body(Obj install_dir, Obj force) {
    (void)force;
    Obj updater = global("AutoUpdater")(install_dir);
    return updater.call_method("get_chromium_path");
}

}  // namespace

const Def AutoUpdater_methods[] = {
    def<AutoUpdater_init>("__init__", "(self, install_dir: Optional[Path] = None)",
        "Initialize the auto-updater."),
};
const std::size_t AutoUpdater_method_count = sizeof(AutoUpdater_methods) / sizeof(Def);

const Def ensure_latest_chromium = def<ensure_latest_chromium_body>(
    "ensure_latest_chromium",
    "(install_dir: Optional[Path] = None, force: bool = False) -> Path",
    "Ensure the latest Chromium binary is installed.");

}  // namespace freshen
