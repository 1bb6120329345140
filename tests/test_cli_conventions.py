"""The conventions people bring from other installers: a configuration file,
shell completion, --json for every command, examples in --help, imports
that a command does not use left out -- driven as a user drives them."""

from __future__ import annotations

import json
import subprocess
from pathlib import Path

import pytest

from cli_release import KEY, SRC, CliRelease, cli_env, command, error_lines, run_cli

SETTINGS = {"cdn_base_url": "VELMORA_CDN_BASE_URL", "spaces_base_url": "VELMORA_SPACES_BASE_URL",
            "manifest_url": "VELMORA_MANIFEST_URL", "api_key": "VELMORA_API_KEY",
            "geolite2_url": "VELMORA_GEOLITE2_URL"}


@pytest.fixture
def release(cdn, tmp_path):
    return CliRelease(cdn, tmp_path)


def file_only(release: CliRelease, tmp_path: Path, extra: str = "") -> dict:
    """A configuration file in ~/.velmora with the release's settings and
    another package home; the environment names none of them."""
    env = release.env(tmp_path / "pkg")
    lines = [f'home = "{tmp_path / "pkg"}"', "stall_timeout = 45"]
    lines += [f'{key} = "{env[variable]}"' for key, variable in SETTINGS.items()]
    (tmp_path / "user" / ".velmora").mkdir(parents=True)
    (tmp_path / "user" / ".velmora" / "config.toml").write_text("\n".join(lines) + "\n" + extra)
    return {"HOME": str(tmp_path / "user")}


@pytest.mark.process
def test_a_configuration_file_alone_configures_setup_status_and_the_library(release, tmp_path):
    env = file_only(release, tmp_path)
    setup = run_cli("setup", env=env, cwd=tmp_path)
    assert setup.returncode == 0, setup.stderr
    home = tmp_path / "pkg"
    assert f"Browser:  {home / 'chromium' / 'chrome'}  (installed v1.0.0 build 1)" in setup.stdout
    status = json.loads(run_cli("status", "--json", env=env, cwd=tmp_path).stdout)
    assert status["install_dir"] == str(home) and status["items"]["browser"]["state"] == "current"
    # A library call in a program of its own reads the same file.
    program = ("import os; from velmora import config; from velmora.updater import freshen; "
               "print(freshen.ensure_geolite2_db(force=True), config.API_KEY == os.environ.get('K'), "
               "os.environ['VELMORA_STALL_TIMEOUT'])")
    done = subprocess.run([*command()[:1], "-c", program], env=dict(cli_env(env), K=KEY), cwd=tmp_path,
                          capture_output=True, text=True, timeout=300)
    assert done.stdout.splitlines()[-1].split() == [str(home / "data" / "GeoLite2-City.mmdb"), "True", "45"], done.stderr

    shown = json.loads(run_cli("config", "--json", env=env, cwd=tmp_path).stdout)
    assert shown["file"] == str(tmp_path / "user" / ".velmora" / "config.toml")
    assert {k: s["source"] for k, s in shown["settings"].items()} == dict.fromkeys(shown["settings"], "file")
    assert shown["settings"]["api_key"]["value"] == "***" and KEY not in json.dumps(shown)
    # The environment wins over the file, and says so.
    moved = run_cli("config", "--json", env=dict(env, VELMORA_HOME=str(tmp_path / "other")), cwd=tmp_path)
    home_setting = json.loads(moved.stdout)["settings"]["home"]
    assert home_setting == {"value": str(tmp_path / "other"), "source": "environment", "variable": "VELMORA_HOME"}


@pytest.mark.process
@pytest.mark.parametrize("extra, says", [
    ('cdn_url = "x"\n', "unknown key 'cdn_url'"),
    ('[cdn]\n', "unknown key 'cdn'"),
], ids=["unknown-key", "unknown-table"])
def test_a_configuration_file_that_cannot_be_used_is_one_line_naming_it_and_the_key(release, tmp_path, extra, says):
    env = file_only(release, tmp_path, extra)
    path = tmp_path / "user" / ".velmora" / "config.toml"
    for args in (["status"], ["setup"], ["config"]):
        result = run_cli(*args, env=env, cwd=tmp_path)
        assert result.returncode == 1
        assert result.stderr.splitlines() == [f"velmora: error: {path}: {says} "
                                              "(known: home, cdn_base_url, api_key, spaces_base_url, "
                                              "manifest_url, geolite2_url, stall_timeout)"], result.stderr


@pytest.mark.process
@pytest.mark.parametrize("text, says", [
    ("stall_timeout = \"60\"\n", "key 'stall_timeout' must be a whole number of seconds above 0, not '60'"),
    ("api_key = 7\n", "key 'api_key' must be a string, not 7"),
    ("api_key = \n", "not valid TOML: "),
], ids=["quoted-number", "number-for-text", "no-toml"])
def test_a_value_of_the_wrong_type_is_named(tmp_path, text, says):
    path = tmp_path / "fleet.toml"
    path.write_text(text)
    result = run_cli("config", env={"VELMORA_CONFIG": str(path)}, cwd=tmp_path)
    assert result.returncode == 1
    [line] = error_lines(result.stderr)
    assert line.startswith(f"velmora: error: {path}: {says}"), line


# ---------------------------------------------------------------------------
# completion
# ---------------------------------------------------------------------------

def complete(script: str, words: list) -> list:
    """What bash offers after `words` (the last one being completed)."""
    import shlex

    program = f"{script}\nCOMP_WORDS=({shlex.join(words)}); COMP_CWORD={len(words) - 1}; "
    program += "_velmora; printf '%s\\n' \"${COMPREPLY[@]}\""
    done = subprocess.run(["bash", "--norc", "-c", program], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout.split()


@pytest.mark.process
def test_bash_completes_commands_actions_options_and_values(tmp_path):
    script = run_cli("completion", "bash", env={}, cwd=tmp_path).stdout
    assert complete(script, ["velmora", "se"]) == ["setup"]
    assert complete(script, ["velmora", "-v", "mitm", "st"]) == ["start", "stop", "status"]
    assert "--upstream-auth-file" in complete(script, ["velmora", "mitm", "start", "--"])
    assert complete(script, ["velmora", "--log-format", ""]) == ["text", "json"]
    assert complete(script, ["velmora", "install-deps", "--d"]) == ["--dry-run"]
    assert complete(script, ["velmora", "completion", "f"]) == ["fish"]
    # --install-dir completes directories
    (tmp_path / "homes").mkdir()
    script_here = f"cd {tmp_path}\n{script}"
    assert complete(script_here, ["velmora", "setup", "--install-dir", "hom"]) == ["homes"]


@pytest.mark.process
@pytest.mark.parametrize("shell", ["zsh", "fish"])
def test_zsh_and_fish_scripts_name_every_command_and_option(tmp_path, shell):
    from velmora._cli.completion import places

    script = run_cli("completion", shell, env={}, cwd=tmp_path).stdout
    for place in places():
        for word, _ in place.words:
            assert word in script, word
        for option in place.options:
            assert all(name.lstrip("-") in script for name in option.names), option
    if shell == "zsh":
        assert script.startswith("#compdef velmora\n") and "complete -o default -F _velmora velmora" in script


# ---------------------------------------------------------------------------
# --json everywhere, examples, streams
# ---------------------------------------------------------------------------

@pytest.mark.process
@pytest.mark.parametrize("args, ok", [
    (["mitm", "status", "--json"], True),
    (["mitm", "stop", "--json"], True),
    (["mitm", "args", "--json"], False),  # no CA yet: the failure in the one shape
    (["install-deps", "--json"], False),  # no browser
    (["install-deps", "--dry-run", "--json"], False),
    (["clean", "--yes", "--json"], True),
    (["config", "--json"], True),
])
def test_every_command_answers_json_in_one_shape(tmp_path, args, ok):
    env = {"VELMORA_HOME": str(tmp_path / "home"), "VELMORA_MITM_PID_FILE": str(tmp_path / "mitm.pid")}
    result = run_cli(*args, env=env, cwd=tmp_path)
    doc = json.loads(result.stdout)  # nothing else on stdout
    assert doc["command"] == " ".join(a for a in args if not a.startswith("-"))
    assert doc["ok"] is ok and (result.returncode == 0) is ok
    assert isinstance(doc["errors"], list) and bool(doc["errors"]) is not ok
    for e in doc["errors"]:
        assert set(e) == {"item", "code", "error"} and error_lines(result.stderr) == [f"velmora: error: {e['error']}"]


@pytest.mark.process
def test_install_deps_dry_run_says_the_command_and_installs_nothing(release, tmp_path):
    env = release.env(tmp_path / "home")
    assert run_cli("setup", env=env, cwd=tmp_path).returncode == 0
    result = run_cli("install-deps", "--dry-run", "--json", env=env, cwd=tmp_path)
    doc = json.loads(result.stdout)
    assert doc["ok"] and doc["dry_run"] and doc["deps"]["state"] == "present"  # the stand-in needs nothing
    text = run_cli("install-deps", "--dry-run", env=env, cwd=tmp_path)
    assert text.stdout.startswith("System libraries: ") and text.returncode == 0


@pytest.mark.process
@pytest.mark.parametrize("args", [["setup"], ["status"], ["clean"], ["install-deps"], ["doctor"], ["config"],
                                  ["completion"], ["mitm", "start"], ["mitm", "args"]])
def test_each_help_shows_examples(tmp_path, args):
    result = run_cli(*args, "--help", env={}, cwd=tmp_path)
    assert result.returncode == 0
    examples = result.stdout.split("\nExamples:\n", 1)[1].splitlines()
    assert examples and all(line.startswith("  velmora ") or "velmora " in line for line in examples)


def imported(args: list, env: dict, cwd: Path) -> set:
    done = subprocess.run([*command()[:1], "-X", "importtime", *command()[1:], *args], env=cli_env(env),
                          cwd=cwd, capture_output=True, text=True, timeout=120)
    return {line.rsplit("|", 1)[1].strip() for line in done.stderr.splitlines() if line.startswith("import time:")}


@pytest.mark.process
@pytest.mark.parametrize("args", [["status"], ["status", "--json"], ["--help"], ["setup", "--help"]])
def test_status_and_help_load_no_http_library(tmp_path, args):
    modules = imported(args, {"VELMORA_HOME": str(tmp_path / "home")}, tmp_path)
    assert "velmora" in modules
    assert not {m for m in modules if m.split(".")[0] in ("requests", "urllib3", "http")}, sorted(modules)


def test_installed_at_carries_its_utc_offset():
    from datetime import datetime

    from velmora._cli.items import item_doc

    doc = item_doc(installed_at="2026-12-13T09:34:40.466000")
    assert datetime.fromisoformat(doc["installed_at"]).utcoffset() is not None
    assert item_doc(installed_at="2026-12-13T09:34:40+01:00")["installed_at"] == "2026-12-13T09:34:40+01:00"


@pytest.mark.parametrize("n, text", [
    (0, "0 B"), (1023, "1023 B"), (1024, "1.0 kB"), (2623, "2.5 kB"), (102399, "99.9 kB"), (102400, "100 kB"),
    (3 << 20, "3.0 MB"), (int(144.6 * 1048576), "144 MB"), (int(1.25 * (1 << 30)), "1.2 GB"),
])
def test_sizes_people_read(n, text):
    from velmora._cli.items import size

    assert size(n) == text


del SRC
