"""The install layout, in one place for the Python side: the files under
the install directory, by their names relative to it, and the built-in
Windows paths.

The names are written once, in platform/layout.h. The build writes them to
layout.json in its binary folder, whose path the process tests get as
TARVOLIN_LAYOUT_FILE: an object with the string members

  key_file, log_file, junctions_file, proxies_file, settings_file,
  sign_key_file, public_key_file
      relative to the install directory, "/" between the parts
      (SAP/etc/tarvolin.key, ...)
  previous_suffix
      what the previous key file's name adds to the key file's (.previous)
  windows_install_dir, windows_module_key_path
      the Windows build's built-in install directory and the module's
      short-name path of the key file

Other members are left alone; a missing one is an error. Without the
variable (a script run by hand), the header itself is read, by the same
rule as the build's: each `constexpr char LAYOUT_NAME[] = "...";` line."""
import json
import os
import re
from pathlib import Path, PurePosixPath, PureWindowsPath

HEADER = Path(__file__).resolve().parents[2] / "platform" / "layout.h"
NAMES = ("key_file", "log_file", "junctions_file", "proxies_file", "settings_file", "sign_key_file",
         "public_key_file", "previous_suffix", "windows_install_dir", "windows_module_key_path")


def read_header(path=HEADER):
    """The members of layout.h, as the build writes them to layout.json."""
    found = re.findall(r'^constexpr char LAYOUT_([A-Z_]+)\[\] = "((?:[^"\\]|\\\\)*)";$', path.read_text(), re.M)
    return {name.lower(): text.replace("\\\\", "\\") for name, text in found}


def load(environ=os.environ):
    """The layout: TARVOLIN_LAYOUT_FILE's when that is set, else layout.h's."""
    name = environ.get("TARVOLIN_LAYOUT_FILE")
    data = json.loads(Path(name).read_text()) if name else read_header()
    missing = [key for key in NAMES if not isinstance(data.get(key), str)]
    if missing:
        raise KeyError(f"layout {name or HEADER} lacks the text members {missing}")
    return {key: data[key] for key in NAMES}


LAYOUT = load()
KEY_FILE = PurePosixPath(LAYOUT["key_file"])
LOG_FILE = PurePosixPath(LAYOUT["log_file"])
JUNCTION_LIST = PurePosixPath(LAYOUT["junctions_file"])
PROXY_LIST = PurePosixPath(LAYOUT["proxies_file"])
SETTINGS_FILE = PurePosixPath(LAYOUT["settings_file"])
PREVIOUS_KEY_FILE = KEY_FILE.with_name(KEY_FILE.name + LAYOUT["previous_suffix"])
SIGN_KEY_FILE = PurePosixPath(LAYOUT["sign_key_file"])
PUBLIC_KEY_FILE = PurePosixPath(LAYOUT["public_key_file"])
PREVIOUS_PUBLIC_KEY_FILE = PUBLIC_KEY_FILE.with_name(PUBLIC_KEY_FILE.name + LAYOUT["previous_suffix"])
ETC = KEY_FILE.parent
LOG = LOG_FILE.parent
WINDOWS_INSTALL_DIR = LAYOUT["windows_install_dir"]
WINDOWS_MODULE_KEY_PATH = LAYOUT["windows_module_key_path"]


def windows_name(relative):
    """A file under the install directory as a Windows program names it."""
    return str(PureWindowsPath(WINDOWS_INSTALL_DIR, *PurePosixPath(relative).parts))


def prefix_install_dir(prefix):
    """The Windows install directory inside the wine prefix `prefix`, as
    this machine sees it."""
    path = PureWindowsPath(WINDOWS_INSTALL_DIR)
    return Path(prefix) / ("drive_" + path.drive[0].lower()) / Path(*path.parts[1:])


def program_name(root, relative, windows):
    """How the programs name a file of the install directory `root`: the
    built-in Windows path, or the path here."""
    return windows_name(relative) if windows else str(Path(root) / relative)


def make_prefix_paths(prefix):
    """The Windows install directory in the wine prefix `prefix`, with links
    for the 8.3 short names of its folders that the module's key path uses
    (wine gives folders no such names)."""
    root = prefix_install_dir(prefix)
    root.mkdir(parents=True, exist_ok=True)
    long = PureWindowsPath(WINDOWS_INSTALL_DIR).parts[1:]
    short = PureWindowsPath(WINDOWS_MODULE_KEY_PATH).parts[1:len(long) + 1]
    folder = root.parents[len(long) - 1]
    for long_name, short_name in zip(long, short):
        link = folder / short_name
        if short_name.lower() != long_name.lower():
            if link.is_symlink():
                link.unlink()
            link.symlink_to(long_name)
        folder = folder / long_name
