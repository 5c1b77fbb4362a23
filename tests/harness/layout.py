"""The install layout, in one place for the Python side: the files under
the install directory, by their names relative to it, and the built-in
Windows paths.

When TARVOLIN_LAYOUT_FILE is set, the layout comes from that JSON file (the
build writes it from the C++ side's own layout): an object with the string
members

  key_file, log_file, junction_list, proxy_list, settings_file
      relative to the install directory, "/" between the parts
      (SAP/etc/tarvolin.key, ...)
  previous_suffix
      what the previous key file's name adds to the key file's (.previous)
  windows_install_dir, windows_module_key_path
      the Windows build's built-in install directory and the module's
      short-name path of the key file

Other members are left alone; a missing one is an error. Without the
variable, the table below holds."""
import json
import os
from pathlib import Path, PurePosixPath, PureWindowsPath

BUILT_IN = {
    "key_file": "SAP/etc/tarvolin.key",
    "log_file": "SAP/log/tarvolin.log",
    "junction_list": "SAP/etc/tarvolin.junctions",
    "proxy_list": "SAP/etc/tarvolin.proxies",
    "settings_file": "SAP/etc/tarvolin.conf",
    "previous_suffix": ".previous",
    "windows_install_dir": "c:\\Program Files\\Marlux\\Kelvandrix",
    "windows_module_key_path": "c:\\progra~1\\Marlux\\Kelvan~1\\SAP\\etc\\tarvolin.key",
}


def load(environ=os.environ):
    """The layout: TARVOLIN_LAYOUT_FILE's when that is set, else BUILT_IN."""
    name = environ.get("TARVOLIN_LAYOUT_FILE")
    if not name:
        return dict(BUILT_IN)
    data = json.loads(Path(name).read_text())
    missing = [key for key in BUILT_IN if not isinstance(data.get(key), str)]
    if missing:
        raise KeyError(f"layout file {name} lacks the text members {missing}")
    return {key: data[key] for key in BUILT_IN}


LAYOUT = load()
KEY_FILE = PurePosixPath(LAYOUT["key_file"])
LOG_FILE = PurePosixPath(LAYOUT["log_file"])
JUNCTION_LIST = PurePosixPath(LAYOUT["junction_list"])
PROXY_LIST = PurePosixPath(LAYOUT["proxy_list"])
SETTINGS_FILE = PurePosixPath(LAYOUT["settings_file"])
PREVIOUS_KEY_FILE = KEY_FILE.with_name(KEY_FILE.name + LAYOUT["previous_suffix"])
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
